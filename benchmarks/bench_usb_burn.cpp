// USB burning against simulated devices (--timing fast, so only the job's own
// fixed pauses cost time): a 1 MB image into one device and into eight at
// once, and a 1 MB read-back.
//
// Yardstick: the floor of the fixed pauses the device protocol prescribes
// (2 ms before each paused vendor command, 100 ms after each 8 KB read-back),
// the fastest any burn over this protocol can be: devices burning together
// pause in parallel, so the floor is the same for one device and for eight.
// Each benchmark reports the floor (floor_ms) and its time as a multiple of
// it (times_floor).

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <thread>

#include "dev_msg.h"
#include "corvane/flash_usb.h"
#include "corvane/mass_storage_dll_loader.h"
#include "support/sim_process.h"

namespace corvane {
namespace {

constexpr int devices = 8;
constexpr double pause_ms = 2;
constexpr double read_back_pause_ms = 100;
// A 1 MB download without calibration: init and flash id, the read-back of
// the 8 KB PSM area (init, flash id, one read), 16 blocks of erase, write, CRC.
constexpr double download_floor_ms = (2 + 2 + 16 * 3) * pause_ms + 1 * read_back_pause_ms;
// A 1 MB read-back: init and flash id, then 128 reads of 8 KB.
constexpr double read_back_floor_ms = 2 * pause_ms + 128 * read_back_pause_ms;

struct bench_rig {
    testing::sim_process sim{"--timing fast"};
    std::filesystem::path image;
    std::unique_ptr<config_json_file> config;
    data_notifyer bus;
    std::vector<std::unique_ptr<flash_usb>> jobs;

    bench_rig() {
        // Images in use carry variables: the burn merges them with the device's own.
        image = sim.make_image("bench.up", "--chip tz4101 --flash-kb 1024 --psm-text bt_name=Bench");
        json table = dev_config_defaults();
        config = std::make_unique<config_json_file>(sim.home() / "dev_config.json", table);
        const auto& bridge = mass_storage_dll_loader::instance();
        for (int i = 0; i < devices; ++i) {
            std::string volume = sim.plug("--chip tz4101 --flash-kb 1024");
            DevMsg msg{};
            while (!bridge.get(1, msg)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
            jobs.push_back(std::make_unique<flash_usb>(
                bus, *config, bridge, i, dev_msg_text(msg.pid), dev_msg_text(msg.vid),
                dev_msg_text(msg.path), dev_msg_text(msg.volume), dev_msg_serial(msg)));
        }
    }
};

void report_floor(benchmark::State& state, std::chrono::steady_clock::time_point start, double floor_ms) {
    const std::chrono::duration<double, std::milli> spent = std::chrono::steady_clock::now() - start;
    state.counters["floor_ms"] = floor_ms;
    state.counters["times_floor"] = spent.count() / static_cast<double>(state.iterations()) / floor_ms;
}

bench_rig& rig() {
    static bench_rig instance;
    return instance;
}

void burn(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    auto& r = rig();
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        std::vector<std::thread> threads;
        for (int i = 0; i < count; ++i)
            threads.emplace_back([&, i] { r.jobs[static_cast<size_t>(i)]->download_only(r.image.string()); });
        for (auto& t : threads) t.join();
    }
    report_floor(state, start, download_floor_ms);
}
BENCHMARK(burn)->Arg(1)->Arg(devices)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void read_back(benchmark::State& state) {
    auto& r = rig();
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) benchmark::DoNotOptimize(r.jobs[0]->_upload_only(0, 1024 * 1024));
    report_floor(state, start, read_back_floor_ms);
}
BENCHMARK(read_back)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace
}  // namespace corvane

BENCHMARK_MAIN();
