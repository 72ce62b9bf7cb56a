/*
 * Gathers service factories in one shared command and runs them when that command is parsed. Each
 * registration adds its options at once and its factory to a list; after parsing, run_serve
 * creates and starts the services in registration order, prints the ready line, waits for a signal
 * and stops them in reverse.
 */
#include "serve.h"

#include <signal.h>

#include <cstdio>
#include <vector>

#include <fmt/format.h>

#include "sim_dir.h"

namespace corvane::sim {
namespace {

struct serve_command {
    std::string dir;
    std::vector<serve_factory_fn> factories;
};

void stop_all(std::vector<std::unique_ptr<sim_service>>& services) {
    for (auto it = services.rbegin(); it != services.rend(); ++it) {
        (*it)->stop();
    }
    services.clear();
}

void run_serve(const serve_command& command) {
    const std::filesystem::path dir = resolve_sim_dir(command.dir);
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) {
        fmt::print(stderr, "cannot create {}: {}\n", dir.string(), ec.message());
        throw CLI::RuntimeError(1);
    }
    // Blocked before any service thread exists, so every thread inherits the
    // mask and only sigwait below sees the signals.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    // Declared before the services, which can reach it through the context, so it is destroyed
    // after them.
    sim_registry registry(dir);
    serve_context context{dir, registry};
    std::vector<std::unique_ptr<sim_service>> services;
    for (const serve_factory_fn& make : command.factories) {
        auto service = make(context);
        if (!service) {
            continue;
        }
        std::string error;
        if (!service->start(error)) {
            fmt::print(stderr, "{}\n", error);
            // The service that failed is not in the list yet; this stops the ones started before
            // it.
            stop_all(services);
            throw CLI::RuntimeError(1);
        }
        services.push_back(std::move(service));
    }
    fmt::print("ready {}\n", dir.string());
    // A piped stdout is buffered, so without the flush a waiting parent would not see the line
    // until exit.
    std::fflush(stdout);

    int received = 0;
    sigwait(&signals, &received);
    stop_all(services);
}

}  // namespace

void add_serve_service(CLI::App& app, const serve_options_fn& add_options, serve_factory_fn make) {
    // Static because the parser writes into dir and the callback reads the factories after this
    // call has returned.
    static auto command = std::make_shared<serve_command>();
    CLI::App* serve = nullptr;
    try {
        serve = app.get_subcommand("serve");
    } catch (const CLI::OptionNotFound&) {
        serve = app.add_subcommand("serve", "serve simulated devices until SIGINT or SIGTERM; prints \"ready DIR\"");
        add_dir_option(*serve, command->dir);
        serve->callback([] { run_serve(*command); });
    }
    add_options(*serve);
    command->factories.push_back(std::move(make));
}

}  // namespace corvane::sim
