// A whole factory run through the factory burn manager: a 1 MB image burned
// into 1 and into 8 slots of a simulated fixture with --timing real at
// 1 500 000 bit/s (RF check and gyroscope off), from start_bron to the run's
// total finish, each finished device answered at once as good.
//
// The alternative is the floor of that run: the fixed pauses of the sequence
// (500 ms after READY) and of the preparation (200 ms after the loader's
// start, 100 ms after the bit-rate switch), plus for the slowest slot the
// chip erase (2.5 s per MB of flash), the image's wire time at 150 000 B/s and
// the device's byte sum (50 µs per KB). Goals: one slot at most 1.15 times
// its floor (`of_floor`), eight slots at most 1.15 times one slot
// (`vs_one_slot`).

#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>

#include "burn_service/factory_burn_manager.h"
#include "runtime/blocking_queue.h"
#include "runtime/config_json_file.h"
#include "runtime/layout.h"
#include "support/sim_process.h"

namespace corvane {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr int slots = 8;
constexpr int rate = 1500000;
constexpr double wire_bytes_per_second = rate / 10.0;
constexpr double image_bytes = 1024 * 1024;
constexpr double flash_mib = 1;
constexpr double floor_pauses = 0.5 + 0.2 + 0.1;
constexpr double erase_seconds = 2.5 * flash_mib;
constexpr double checksum_seconds = 50e-6 * image_bytes / 1024;

struct rig {
    testing::sim_process sim{"--fixture 8 --fixture-chip tz4101 --timing real"};
    blocking_queue<json> responses;
    std::unique_ptr<factory::burn_manager> manager;
    double one_slot_seconds = 0;

    rig() {
        const fs::path image = sim.make_image("bench.up", "--chip tz4101 --flash-kb 1024 --seed 3");
        fs::copy_file(image, layout::UP_FILE_SAVED_PATH(), fs::copy_options::overwrite_existing);
        // Before the manager: its loader numbers the usable slots by bron_slot.
        fac_config().set_values(json{{"bron_slot", slots}, {"rf_check", false}, {"gyroscope_check", false},
                                     {"bron_uart_bitrate", rate}});
        manager = std::make_unique<factory::burn_manager>([this](const std::string& t) { responses.put(json::parse(t)); },
                                                          [](const std::string&) {}, "bench");
    }

    void ask(const std::string& name, json payload) {
        manager->request(json{{"request", name}, {"payload", std::move(payload)}}.dump());
    }

    // One run; false when a slot failed or the run did not end.
    bool run(int count) {
        json list = json::array();
        for (int slot = 0; slot < count; ++slot) list.push_back(slot);
        while (responses.get_for(0s)) {
        }
        ask("start_bron", json{{"control_com", "Corvane Control Board (fixture-board)"}, {"slot_list", list},
                               {"is_rebron", false}});
        int good = 0;
        while (auto response = responses.get_for(120s)) {
            if ((*response)["response"] != "start_bron") continue;
            const json& payload = (*response)["payload"];
            if (payload.value("total_finish", false)) return good == count && payload.value("error_code", 0) == 0;
            const json& item = payload["item"];
            if (!item.value("is_finish", false)) continue;
            if (item.value("is_success", false)) ++good;
            ask("finish_bron", json{{"index", item["index"]}, {"is_success", true}});
        }
        return false;
    }
};

rig& the_rig() {
    static rig instance;
    return instance;
}

void factory_run_1mb(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    auto& r = the_rig();
    double seconds = 0;
    for (auto _ : state) {
        const auto began = std::chrono::steady_clock::now();
        if (!r.run(count)) state.SkipWithError("the run failed");
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    }
    seconds /= static_cast<double>(state.iterations());
    const double floor = floor_pauses + erase_seconds + image_bytes / wire_bytes_per_second + checksum_seconds;
    state.counters["floor_s"] = floor;
    state.counters["run_s"] = seconds;
    state.counters["of_floor"] = seconds / floor;
    if (count == 1) r.one_slot_seconds = seconds;
    if (count > 1 && r.one_slot_seconds > 0) state.counters["vs_one_slot"] = seconds / r.one_slot_seconds;
}
BENCHMARK(factory_run_1mb)->Arg(1)->Arg(slots)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

}  // namespace
}  // namespace corvane

BENCHMARK_MAIN();
