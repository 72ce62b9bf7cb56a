// hil_reattach_probe VOLUME: the real back end holding a device across a
// re-attach faster than its poll. Waits for the device VOLUME ("sda"), talks to it, says "ready" and
// waits for a line on standard input (meanwhile the device is unbound and
// bound again); then expects its next scan to find the device gone, a later
// one to find it arrived again, and the device to answer. Exit status 0
// when it did.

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

// Takes the pending events of `kind` and tells whether one was for `volume`.
bool took(dravis::backend& backend, int kind, const std::string& volume) {
    bool found = false;
    for (DevMsg msg{}; backend.get(kind, msg);) found = found || dev_msg_text(msg.volume) == volume;
    return found;
}

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fputs("usage: hil_reattach_probe VOLUME\n", stderr);
        return 2;
    }
    const std::string volume = argv[1];
    dravis::real_backend_options options;
    options.interval = 1h;  // no scan of its own between the two below
    options.log = [](const std::string& line) { std::printf("bridge: %s\n", line.c_str()); };
    dravis::real_backend backend({}, "QELVARO", "DEVICE", options);
    bool attached = took(backend, mass_storage_arrival, volume);
    for (int i = 0; i < 200 && !attached; ++i) {
        std::this_thread::sleep_for(100ms);
        backend.rescan();
        attached = took(backend, mass_storage_arrival, volume);
    }
    if (!attached) {
        std::printf("%s did not arrive\n", volume.c_str());
        return 1;
    }
    std::printf("arrived %s, answers: %s\nready\n", volume.c_str(), answers(backend, volume) ? "yes" : "no");
    std::fflush(stdout);
    std::string line;
    std::getline(std::cin, line);
    // The first scan after the re-attach must see the device gone; the new
    // one is taken once its node opens (udev may still be at it).
    backend.rescan();
    std::printf("after the re-attach: %d removal(s), %d arrival(s)\n", backend.size(mass_storage_removal),
                backend.size(mass_storage_arrival));
    const bool removed = took(backend, mass_storage_removal, volume);
    bool arrived = took(backend, mass_storage_arrival, volume);
    for (int i = 0; i < 50 && !arrived; ++i) {
        std::this_thread::sleep_for(100ms);
        backend.rescan();
        arrived = took(backend, mass_storage_arrival, volume);
    }
    const bool answered = answers(backend, volume);
    std::printf("left: %s, arrived again: %s, answers: %s\n", removed ? "yes" : "no", arrived ? "yes" : "no",
                answered ? "yes" : "no");
    return removed && arrived && answered ? 0 : 1;
}
