#pragma once
// `corvane-sim serve`: one process that runs a set of services (simulated USB
// devices, console ports, a UART fixture, ...) until SIGINT or SIGTERM. Each
// service adds its own options to the command and decides from them whether
// it runs.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include <CLI/CLI.hpp>

#include "registry.h"

namespace corvane::sim {

class sim_service {
public:
    virtual ~sim_service() = default;
    // Begins serving (threads of its own); false with `error` set when it cannot.
    virtual bool start(std::string& error) = 0;
    // Stops serving and joins its threads.
    virtual void stop() = 0;
};

struct serve_context {
    std::filesystem::path dir;  // the simulator folder, created before any service starts
    sim_registry& registry;
};

using serve_options_fn = std::function<void(CLI::App& serve)>;
// Null when the options ask for nothing from this service.
using serve_factory_fn = std::function<std::unique_ptr<sim_service>(serve_context& context)>;

// Adds a service to `serve` (the subcommand is created on first use).
void add_serve_service(CLI::App& app, const serve_options_fn& add_options, serve_factory_fn make);

}  // namespace corvane::sim
