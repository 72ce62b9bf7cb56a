// What a station operator waits for and what a station holds, measured on
// whole processes against corvane-sim:
//
// 1. Discovery: eight devices plugged at once into a running corvane-service
//    (developer mode, devices with real timings) until the service has
//    reported all eight slots. Goal: at most 1.5 s.
// 2. End to end: `corvane-cli burn` of a 1 MB image, the whole process, into
//    eight devices against into one (real timings), in interleaved pairs; the
//    ratio of each pair. Goal: at most 1.15.
// 3. Memory: a 4 MB image burned into 8 and into 32 devices (fast timings),
//    by `corvane-cli burn` (its peak resident size, the kernel's high-water
//    mark of the finished process) and by corvane-service (VmHWM of the
//    running service, and its resident size idle before and after the burns).
//    Goal: at most 64 MB each, and the service back near idle afterwards.
//
// Rounds: BENCH_ROUNDS (default 5). Every figure is given as min / median /
// max over the rounds, with the machine's load before and after.
//
// Yardstick: the burn phase itself is at the protocol's floor (bench_usb_burn),
// so one device's end-to-end burn is the time an eight-device burn can reach;
// the memory floor is one copy of the image plus what one process of the
// service needs idle.

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/service_process.h"
#include "support/sim_process.h"
#include "support/ws_test_client.h"

extern char** environ;

namespace corvane {
namespace {

using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;
using testing::program_path;
using testing::service_process;
using testing::sim_process;
using testing::ws_test_client;

int rounds() {
    const char* text = std::getenv("BENCH_ROUNDS");
    const int n = text ? std::atoi(text) : 5;
    return std::clamp(n, 1, 100);
}

double seconds_since(clock_type::time_point start) {
    return std::chrono::duration<double>(clock_type::now() - start).count();
}

struct spread {
    double min = 0, median = 0, max = 0;
};

spread spread_of(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    const double median = n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
    return {values.front(), median, values.back()};
}

std::string text_of(const spread& s, int decimals = 2) {
    char line[96];
    std::snprintf(line, sizeof line, "min %.*f  median %.*f  max %.*f", decimals, s.min, decimals,
                  s.median, decimals, s.max);
    return line;
}

std::string load_text() {
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen + " (load average over 1, 5, 15 min; " +
           std::to_string(std::thread::hardware_concurrency()) + " processors)";
}

// A finished process: its exit status, wall time and peak resident size.
struct finished {
    int status = -1;
    double seconds = 0;
    double peak_mb = 0;
};

// Runs bin/`program` with `arguments` against the simulator `sim` (its
// folders as CORVANE_SIM and CORVANE_HOME), output dropped.
finished run_against(const sim_process& sim, const std::string& program,
                     const std::vector<std::string>& arguments) {
    const std::string path = program_path(program).string();
    std::vector<std::string> words = {path};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);

    std::vector<std::string> env_texts = {"CORVANE_SIM=" + sim.dir().string(),
                                          "CORVANE_HOME=" + sim.home().string()};
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        if (entry.rfind("CORVANE_SIM=", 0) != 0 && entry.rfind("CORVANE_HOME=", 0) != 0)
            env_texts.push_back(entry);
    }
    std::vector<char*> envp;
    for (auto& entry : env_texts) envp.push_back(entry.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    ::posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    finished out;
    const auto start = clock_type::now();
    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), envp.data());
    ::posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return out;
    int status = 0;
    rusage usage{};
    ::wait4(pid, &status, 0, &usage);
    out.seconds = seconds_since(start);
    out.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    out.peak_mb = static_cast<double>(usage.ru_maxrss) / 1024.0;  // KB
    return out;
}

void must(bool ok, const std::string& what) {
    if (ok) return;
    std::cerr << "bench_station: " << what << std::endl;
    std::exit(1);
}

// A field of /proc/PID/status in MB ("VmRSS", "VmHWM").
double status_mb(int pid, const std::string& field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(field + ":", 0) != 0) continue;
        std::istringstream fields(line.substr(field.size() + 1));
        double kb = 0;
        fields >> kb;
        return kb / 1024.0;
    }
    return 0;
}

// A developer-mode corvane-service for the simulator made last, and its client.
struct station {
    service_process service;
    ws_test_client client;
    explicit station(const std::filesystem::path& log)
        : service({"--port", "0", "--mode", "dev"}, log), client(service.port()) {
        must(client.open(), "no connection to corvane-service: " + client.status());
        must(client.wait_for("connection", 10s).has_value(), "corvane-service did not accept");
    }

    // Follows slot_polling responses until `on` volumes came and `off` left.
    bool follow_slots(std::size_t on, std::size_t off, std::chrono::seconds limit) {
        std::set<std::string> came, left;
        const auto deadline = clock_type::now() + limit;
        while (came.size() < on || left.size() < off) {
            const auto rest = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_type::now());
            if (rest <= 0ms) return false;
            auto answer = client.wait_for("slot_polling", rest);
            if (!answer) return false;
            const auto& payload = (*answer)["payload"];
            if (!payload.contains("slot")) continue;
            (payload.value("slot_on", false) ? came : left).insert(payload["slot"].get<std::string>());
        }
        return true;
    }

    // Burns slots 0..count-1 and waits for their final reports.
    bool burn(int count, std::chrono::seconds limit) {
        nlohmann::ordered_json slots = nlohmann::ordered_json::array();
        for (int i = 0; i < count; ++i) slots.push_back(i);
        client.send_request("start_bron", {{"slot_list", slots}, {"is_upload", false}});
        std::set<int> done;
        const auto deadline = clock_type::now() + limit;
        while (done.size() < static_cast<std::size_t>(count)) {
            const auto rest = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_type::now());
            if (rest <= 0ms) return false;
            auto answer = client.wait_for("start_bron", rest);
            if (!answer) return false;
            const auto& item = (*answer)["payload"]["item"];
            if (item.value("is_finish", false)) {
                if (item.value("error_code", -1) != 0) return false;
                done.insert(item.value("index", -1));
            }
        }
        return true;
    }

    bool set(const std::string& key, nlohmann::ordered_json value) {
        client.send_request("set_config", {{key, std::move(value)}});
        auto answer = client.wait_for("set_config", 10s);
        return answer && (*answer)["payload"].value("error_code", -1) == 0;
    }
};

void discovery(int n) {
    sim_process sim("--timing real");
    station s(sim.home() / "service.log");
    std::vector<double> times;
    // The service looks for devices once a second when none is pending: a
    // pause of random length before each round plugs at a random point of
    // that second, not always right after the last removals were taken.
    std::mt19937 random(40);
    std::uniform_int_distribution<int> pause_ms(0, 999);
    for (int round = 0; round < n; ++round) {
        std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms(random)));
        const auto start = clock_type::now();
        std::vector<std::string> volumes(8);
        std::vector<std::thread> plugs;
        for (auto& volume : volumes) plugs.emplace_back([&] { volume = sim.plug(); });
        must(s.follow_slots(8, 0, 30s), "the eight devices were not all reported");
        times.push_back(seconds_since(start));
        for (auto& plug : plugs) plug.join();
        for (const auto& volume : volumes) sim.unplug(volume);
        must(s.follow_slots(0, 8, 30s), "the eight removals were not all reported");
    }
    std::cout << "discovery: 8 devices plugged at once -> all 8 slots known, seconds (goal <= 1.5)\n  "
              << text_of(spread_of(times)) << "\n";
}

void end_to_end(int n) {
    sim_process one("--timing real --usb 1");
    sim_process eight("--timing real --usb 8");
    const auto image = one.make_image("e2e.up", "--chip tz4101 --flash-kb 1024 --psm-text bt_name=Bench");
    auto burn = [&](const sim_process& sim, int devices) {
        const finished f = run_against(sim, "corvane-cli", {"burn", "--image", image.string(), "--wait-devices",
                                                            std::to_string(devices), "--quiet"});
        must(f.status == 0, "corvane-cli burn into " + std::to_string(devices) + " device(s) failed");
        return f.seconds;
    };
    burn(one, 1);  // warm-up: first start of each data folder
    burn(eight, 8);
    std::vector<double> ratios, t1, t8;
    for (int round = 0; round < n; ++round) {
        // Alternating which goes first evens out a drifting machine.
        double a, b;
        if (round % 2 == 0) {
            a = burn(one, 1);
            b = burn(eight, 8);
        } else {
            b = burn(eight, 8);
            a = burn(one, 1);
        }
        t1.push_back(a);
        t8.push_back(b);
        ratios.push_back(b / a);
    }
    std::cout << "end to end: corvane-cli burn, 1 MB image, whole process, seconds\n"
              << "  1 device:  " << text_of(spread_of(t1)) << "\n"
              << "  8 devices: " << text_of(spread_of(t8)) << "\n"
              << "  ratio 8 / 1 per pair (goal <= 1.15): " << text_of(spread_of(ratios), 3) << "\n";
}

// Plugs `count` devices at once; their volumes.
std::vector<std::string> plug_all(const sim_process& sim, int count, const std::string& args) {
    std::vector<std::string> volumes(static_cast<std::size_t>(count));
    std::vector<std::thread> plugs;
    for (auto& volume : volumes) plugs.emplace_back([&] { volume = sim.plug(args); });
    for (auto& plug : plugs) plug.join();
    return volumes;
}

void memory(int n) {
    sim_process sim;
    const std::string device_args = "--flash-kb 4096";
    const auto image = sim.make_image("mem.up", "--chip tz4101 --flash-kb 4096 --psm-text bt_name=Bench");
    const auto image_mb = static_cast<double>(std::filesystem::file_size(image)) / (1024.0 * 1024.0);
    must(run_against(sim, "corvane-cli", {"config", "set", "bron_slot", "32"}).status == 0, "bron_slot not set");
    std::printf("memory: %.1f MB image, MB (goal <= 64)\n", image_mb);

    // The service: plugged while its client listens, so every device is seen
    // reported; unplugged again at the end of each round.
    for (int devices : {8, 32}) {
        std::vector<double> idle, peak, after;
        for (int round = 0; round < n; ++round) {
            station s(sim.home() / "service.log");
            must(s.set("bron_up_file_url", image.string()), "the image was not taken");
            const auto volumes = plug_all(sim, 32, device_args);
            must(s.follow_slots(32, 0, 120s), "the service did not report the 32 devices");
            std::this_thread::sleep_for(500ms);
            idle.push_back(status_mb(s.service.pid(), "VmRSS"));
            must(s.burn(devices, 120s), "the service's burn into " + std::to_string(devices) + " devices failed");
            peak.push_back(status_mb(s.service.pid(), "VmHWM"));
            std::this_thread::sleep_for(1s);
            after.push_back(status_mb(s.service.pid(), "VmRSS"));
            for (const auto& volume : volumes) sim.unplug(volume);
            must(s.follow_slots(0, 32, 120s), "the service did not report the 32 removals");
            s.client.close();
        }
        std::cout << "  corvane-service, " << devices << " devices: idle resident " << text_of(spread_of(idle), 1)
                  << "\n    peak resident (VmHWM)  " << text_of(spread_of(peak), 1)
                  << "\n    resident 1 s after     " << text_of(spread_of(after), 1) << "\n";
    }

    plug_all(sim, 32, device_args);
    std::vector<double> cli8, cli32;
    for (int round = 0; round < n; ++round) {
        for (int devices : {8, 32}) {
            const finished f = run_against(
                sim, "corvane-cli",
                {"burn", "--image", image.string(), "--wait-devices", std::to_string(devices), "--slots",
                 devices == 8 ? "0,1,2,3,4,5,6,7" : "all", "--quiet", "--timeout", "120"});
            must(f.status == 0, "corvane-cli burn into " + std::to_string(devices) + " devices failed");
            (devices == 8 ? cli8 : cli32).push_back(f.peak_mb);
        }
    }
    std::cout << "  corvane-cli burn, peak resident,  8 devices: " << text_of(spread_of(cli8), 1) << "\n"
              << "  corvane-cli burn, peak resident, 32 devices: " << text_of(spread_of(cli32), 1) << "\n";
}

}  // namespace
}  // namespace corvane

int main(int argc, char** argv) {
    const int n = corvane::rounds();
    const std::string only = argc > 1 ? argv[1] : "";
    std::cout << "bench_station: " << n << " rounds; load " << corvane::load_text() << std::endl;
    if (only.empty() || only == "discovery") corvane::discovery(n);
    if (only.empty() || only == "end-to-end") corvane::end_to_end(n);
    if (only.empty() || only == "memory") corvane::memory(n);
    std::cout << "bench_station: load after " << corvane::load_text() << std::endl;
    return 0;
}
