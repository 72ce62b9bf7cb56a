#pragma once
// One simulator for a whole GoogleTest program. The engine's bridge binds to
// one simulator folder per process (CORVANE_SIM), so the programs that drive
// the engine start corvane-sim once, before their first test, and stop it
// after their last one.

#include <functional>
#include <memory>
#include <string>

#include "support/sim_process.h"

namespace corvane::testing {

class shared_simulator {
public:
    // Registers the start and stop with GoogleTest; declare it at namespace
    // scope. `serve_args` go to `corvane-sim serve`; `set_up` runs once the
    // simulator is ready (the program's own stores, images or first look at
    // the bridge) and a throw from it fails the program.
    explicit shared_simulator(std::string serve_args = "",
                              std::function<void(sim_process&)> set_up = {});
    shared_simulator(const shared_simulator&) = delete;
    shared_simulator& operator=(const shared_simulator&) = delete;

    // The running simulator; only between the start and the stop.
    sim_process& operator*() const;
    sim_process* operator->() const { return &**this; }

private:
    class environment;
    environment* environment_;  // owned by GoogleTest
};

}  // namespace corvane::testing
