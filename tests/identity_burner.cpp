// corvane-identity-burner VOLUME... : burns the image named by bron_up_file_url
// of the data directory's developer store into the given simulated devices,
// all at once, with the engine alone (no burn service, so several of these
// may share one data directory), and prints "VOLUME ADDRESS ERROR_CODE" per
// device. The end-to-end tests run two at once to show that processes sharing
// a store never hand out one address twice.

#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "corvane/flash_usb.h"
#include "corvane/mass_storage_dll_loader.h"
#include "dev_msg.h"
#include "runtime/config_json_file.h"
#include "runtime/protocol.h"
#include "runtime/utility.h"

using namespace corvane;

int main(int argc, char** argv) {
    std::set<std::string> wanted(argv + 1, argv + argc);
    if (wanted.empty()) {
        std::fprintf(stderr, "usage: corvane-identity-burner VOLUME...\n");
        return 2;
    }
    const auto& bridge = mass_storage_dll_loader::instance();
    bridge.set_working_mode(u"engineer");
    config_json_file& config = dev_config();
    const json url = config.read({"bron_up_file_url"});
    const std::string image = url.is_string() ? url.get<std::string>() : "";

    std::mutex mutex;
    std::map<std::string, json> finals;
    data_notifyer bus;
    std::vector<std::unique_ptr<flash_usb>> jobs;
    bus.register_writer(event_type::start_bron_update, [&](notify_event& event) {
        if (!event.second.value("is_finish", false)) return;
        std::lock_guard lock(mutex);
        const int index = event.second.value("index", -1);
        if (index >= 0 && index < static_cast<int>(jobs.size()))
            finals[jobs[static_cast<std::size_t>(index)]->volume()] = event.second;
    });

    // Every client of the simulator hears of every attached device.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (jobs.size() < wanted.size() && std::chrono::steady_clock::now() < deadline) {
        DevMsg msg{};
        if (bridge.size(1) == 0 || !bridge.get(1, msg)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        const std::string volume = dev_msg_text(msg.volume);
        if (!wanted.count(volume)) continue;
        std::lock_guard lock(mutex);
        auto job = std::make_unique<flash_usb>(
            bus, config, bridge, static_cast<int>(jobs.size()), dev_msg_text(msg.pid),
            dev_msg_text(msg.vid), dev_msg_text(msg.path), volume, dev_msg_serial(msg));
        job->set_attrib(dev_msg_text(msg.pid), dev_msg_text(msg.vid), dev_msg_text(msg.path),
                        volume, true);
        jobs.push_back(std::move(job));
    }
    if (jobs.size() < wanted.size()) {
        std::fprintf(stderr, "only %zu of %zu devices arrived\n", jobs.size(), wanted.size());
        return 1;
    }
    std::vector<std::thread> workers;
    for (auto& job : jobs) workers.emplace_back([&job, &image] { job->download_only(image); });
    for (auto& worker : workers) worker.join();
    for (const auto& [volume, final] : finals)
        std::printf("%s %s %d\n", volume.c_str(), final.value("bt_addr_with_colon", "").c_str(),
                    final.value("error_code", -1));
    return finals.size() == wanted.size() ? 0 : 1;
}
