/*
 * Runs one burn inside the test process and checks whether a device was written to. The burn waits
 * for the device, listens on its own event bus and returns the finishing event as its result.
 */
#include "support/engine_burn.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "corvane/flash_usb.h"
#include "corvane/mass_storage_dll_loader.h"
#include "dev_msg.h"
#include "runtime/protocol.h"

namespace corvane::testing {

json burn_in_process(config_json_file& config, const std::string& volume, const std::filesystem::path& image) {
    const auto& bridge = mass_storage_dll_loader::instance();
    DevMsg msg{};
    // Polls up to 500 times, 10 ms apart, so about five seconds at most.
    for (int i = 0; i < 500 && !(bridge.get(1, msg) && dev_msg_text(msg.volume) == volume); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The loop also ends by running out of tries, with `msg` possibly describing another device.
    if (dev_msg_text(msg.volume) != volume) return json{{"error", "device " + volume + " did not arrive"}};
    data_notifyer bus;
    json final_report;
    bus.register_writer(event_type::start_bron_update, [&](notify_event& e) {
        // Without a finishing event the result stays null.
        if (e.second.value("is_finish", false)) final_report = e.second;
    });
    flash_usb job(bus, config, bridge, 0, dev_msg_text(msg.pid), dev_msg_text(msg.vid), dev_msg_text(msg.path),
                  volume, dev_msg_serial(msg));
    job.set_attrib(dev_msg_text(msg.pid), dev_msg_text(msg.vid), dev_msg_text(msg.path), volume, true);
    job.download_only(image.string());
    return final_report;
}

std::string touched(const sim_process& sim, const std::string& volume) {
    const auto flash = sim.flash_of(volume);
    // Erased flash reads 0xFF, so the log is searched too: an erase alone would leave no other
    // trace.
    if (!std::all_of(flash.begin(), flash.end(), [](std::uint8_t b) { return b == 0xFF; }))
        return "its flash holds bytes other than 0xFF";
    for (const auto& line : sim.command_log(volume))
        if (line.find("cmd=erase") != std::string::npos || line.find("cmd=write_page") != std::string::npos)
            return line;
    return "";
}

}  // namespace corvane::testing
