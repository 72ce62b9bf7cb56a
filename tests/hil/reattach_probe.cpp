// hil_reattach_probe: the real back end holding a device across a re-attach
// faster than its poll. Waits for one device, talks to it, says "ready" and
// waits for a line on standard input (meanwhile the device is unbound and
// bound again); then scans once and expects the device to have left and
// arrived again, and to answer. Exit status 0 when it did.

#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>

#include "dev_msg.h"
#include "real_backend.h"
#include "usb_commands.h"

using namespace corvane;
using namespace std::chrono_literals;

namespace {

bool answers(dravis::backend& backend, const std::string& volume) {
    auto init = set_init();
    auto id = set_read_id();
    std::uint8_t flash_id[usb_flash_id_length] = {};
    return backend.transfer(volume, init, sim_wire::data_direction::none, {}) &&
           backend.transfer(volume, id, sim_wire::data_direction::in, flash_id) && flash_id[0] != 0;
}

}  // namespace

int main() {
    dravis::real_backend_options options;
    options.interval = 1h;  // no scan of its own between the two below
    dravis::real_backend backend({}, "QELVARO", "DEVICE", options);
    for (int i = 0; i < 200 && backend.size(mass_storage_arrival) == 0; ++i) {
        std::this_thread::sleep_for(100ms);
        backend.rescan();
    }
    DevMsg msg{};
    if (!backend.get(mass_storage_arrival, msg)) {
        std::puts("no device arrived");
        return 1;
    }
    const std::string volume = dev_msg_text(msg.volume);
    std::printf("arrived %s, answers: %s\nready\n", volume.c_str(), answers(backend, volume) ? "yes" : "no");
    std::fflush(stdout);
    std::string line;
    std::getline(std::cin, line);
    backend.rescan();
    const bool removed = backend.get(mass_storage_removal, msg) && dev_msg_text(msg.volume) == volume;
    const bool arrived = backend.get(mass_storage_arrival, msg) && dev_msg_text(msg.volume) == volume;
    const bool answered = answers(backend, volume);
    std::printf("left: %s, arrived again: %s, answers: %s\n", removed ? "yes" : "no", arrived ? "yes" : "no",
                answered ? "yes" : "no");
    return removed && arrived && answered ? 0 : 1;
}
