// corvane-sim's USB commands: the USB service of `serve`, plug, unplug, list
// and make-ram-programs.

#include <cstdio>
#include <memory>

#include <fmt/format.h>

#include "commands.h"
#include "serve.h"
#include "sim_dir.h"
#include "usb/ram_programs.h"
#include "usb/usb_control.h"
#include "usb/usb_service.h"

namespace corvane::sim {
namespace {

// Runs a control request and returns its answer; ends the process on failure.
nlohmann::json control_or_exit(const std::string& dir, const nlohmann::ordered_json& request) {
    // send_usb_control fails when nobody answers at the socket. A simulator that answers but
    // refuses is handled further down.
    std::string error;
    const auto reply = send_usb_control(resolve_sim_dir(dir), request, error);
    if (!reply) {
        fmt::print(stderr, "{}\n", error);
        // Errors go to stderr, so a script reading stdout gets results alone. RuntimeError carries
        // exit code 1 out through CLI11's parse.
        throw CLI::RuntimeError(1);
    }
    // A reply without an "ok" field counts as a refusal, and one without an "error" text is
    // reported as "refused".
    if (!reply->value("ok", false)) {
        fmt::print(stderr, "{}\n", reply->value("error", std::string("refused")));
        throw CLI::RuntimeError(1);
    }
    return *reply;
}

// Hands add_serve_service two callbacks: the first binds the options, the second builds the USB
// service from the parsed values. Both share one serve_values object.
void add_serve_options(CLI::App& app) {
    struct serve_values {
        usb_serve_options options;
        std::string timing = "fast";
    };
    // CLI11 writes into these fields while parsing, after this function has returned, so they live
    // on the heap and are kept alive by the lambdas that capture the pointer. A local variable
    // would dangle. The other commands here do the same.
    auto values = std::make_shared<serve_values>();
    add_serve_service(
        app,
        [values](CLI::App& serve) {
            serve.add_option("--usb", values->options.count, "USB devices plugged at start")
                ->check(CLI::Range(0, 1000));
            serve.add_option("--chip", values->options.chip, "chip of those devices")
                ->check(CLI::IsMember({"tz4101", "tz4106", "mixed"}));
            serve.add_option("--flash-kb", values->options.flash_kb, "flash size of those devices in KB")
                ->check(CLI::IsMember({64, 128, 256, 512, 1024, 2048, 4096}));
            serve.add_flag("--gadget", values->options.gadget,
                           "present the devices as real USB devices through the kernel's USB gadget framework "
                           "(Linux, root, one USB device controller each)");
            serve.add_option("--timing", values->timing, "fast: no waits; real: plausible USB and flash latencies")
                ->check(CLI::IsMember({"fast", "real"}));
        },
        [values](serve_context& context) -> std::unique_ptr<sim_service> {
            // Works on a copy, because the timing arrives as text and has to be converted before
            // the service gets the options.
            usb_serve_options options = values->options;
            options.timing = parse_timing(values->timing).value_or(sim_timing::fast);
            return std::make_unique<usb_service>(context, options);
        });
}

// Collects the flags as text and numbers, turns them into usb_device_options in the callback, and
// sends them to the simulator serving the directory. The defaults below are sent too when a flag
// is left out.
void add_plug_command(CLI::App& app) {
    struct plug_values {
        std::string dir;
        std::string chip = "tz4101";
        std::uint32_t flash_kb = 1024;
        std::string rf = "ok";
        usb_faults faults;
        // 0 stands for "not given". It cannot clash with user input, since PositiveNumber rejects
        // an explicit 0.
        std::uint32_t unplug_after = 0;
    };
    auto values = std::make_shared<plug_values>();
    CLI::App* plug = app.add_subcommand("plug", "plug in a simulated USB device; prints its volume name");
    add_dir_option(*plug, values->dir);
    plug->add_option("--chip", values->chip, "chip by USB serial number")
        ->check(CLI::IsMember({"tz4101", "tz4106", "none"}));
    plug->add_option("--flash-kb", values->flash_kb, "flash size in KB")->check(CLI::IsMember({64, 128, 256, 512, 1024, 2048, 4096}));
    plug->add_option("--rf", values->rf, "RF check: ok, fail, or busy for ever")
        ->check(CLI::IsMember({"ok", "fail", "busy"}));
    plug->add_option("--fail-erase", values->faults.fail_erase, "the next N erase commands fail");
    plug->add_option("--fail-write", values->faults.fail_write, "the next N flash write commands fail");
    plug->add_option("--bad-crc", values->faults.bad_crc, "the next N CRC answers are wrong");
    plug->add_option("--unplug-after", values->unplug_after, "the device leaves after N commands")
        ->check(CLI::PositiveNumber);
    plug->callback([values] {
        usb_device_options options;
        // IsMember has already limited the text to known names, so value_or is a fallback for a
        // name that the check accepts but the parser does not.
        options.chip = parse_chip(values->chip).value_or(sim_chip::tz4101);
        options.flash_kb = values->flash_kb;
        options.rf = parse_rf(values->rf).value_or(rf_behaviour::ok);
        options.faults = values->faults;
        // The optional stays empty without the flag, and plug_request then leaves the key out of
        // the request.
        if (values->unplug_after != 0) {
            options.faults.unplug_after = values->unplug_after;
        }
        const nlohmann::json reply = control_or_exit(values->dir, plug_request(options));
        // The volume name alone on stdout can be passed straight on to unplug or replug.
        fmt::print("{}\n", reply.value("volume", std::string()));
    });
}

// `unplug VOLUME` and `replug VOLUME`: one control request about one device.
void add_volume_command(CLI::App& app, const char* name, const char* description,
                        nlohmann::ordered_json (*request)(const std::string&)) {
    struct volume_values {
        std::string dir;
        std::string volume;
    };
    // Each call makes its own values, so unplug and replug do not share a directory or a volume.
    auto values = std::make_shared<volume_values>();
    CLI::App* command = app.add_subcommand(name, description);
    add_dir_option(*command, values->dir);
    command->add_option("VOLUME", values->volume, "volume name printed by plug or list")->required();
    // The reply is dropped: success prints nothing, and a refusal has already ended the command
    // inside control_or_exit.
    command->callback([values, request] { control_or_exit(values->dir, request(values->volume)); });
}

// Asks the serving process for its devices, since this process holds none itself.
void add_list_command(CLI::App& app) {
    auto dir = std::make_shared<std::string>();
    CLI::App* list = app.add_subcommand("list", "list the plugged simulated USB devices, one line each");
    add_dir_option(*list, *dir);
    list->callback([dir] {
        const nlohmann::json reply = control_or_exit(*dir, list_request());
        // Missing fields print as empty text or 0, so a line keeps its layout; without a "devices"
        // array nothing is printed and the command still succeeds.
        for (const auto& device : reply.value("devices", nlohmann::json::array())) {
            fmt::print("{} {} serial={} flash_kb={} rf={} flash={}\n", device.value("volume", ""),
                       device.value("chip", ""), device.value("serial", ""), device.value("flash_kb", 0),
                       device.value("rf", ""), device.value("flash", ""));
        }
    });
}

// Works without a running simulator: the files are written directly by write_ram_programs, not
// requested over the socket.
void add_make_ram_programs_command(CLI::App& app) {
    auto dir = std::make_shared<std::string>();
    CLI::App* make = app.add_subcommand("make-ram-programs", "write the RAM-run programs the simulated devices accept");
    make->add_option("DIR", *dir, "output folder (the engine's ram_run_bin)")->required();
    make->callback([dir] {
        std::string error;
        if (!write_ram_programs(*dir, error)) {
            fmt::print(stderr, "{}\n", error);
            throw CLI::RuntimeError(1);
        }
    });
}

}  // namespace

// Registers the commands and runs none of them; the callbacks fire when CLI11 parses the command
// line. unplug and replug differ just in name, help text and the function that builds their
// request.
void add_usb_commands(CLI::App& app) {
    add_serve_options(app);
    add_plug_command(app);
    add_volume_command(app, "unplug", "unplug a simulated USB device", unplug_request);
    add_volume_command(app, "replug", "unplug a simulated USB device and plug it in again at once", replug_request);
    add_list_command(app);
    add_make_ram_programs_command(app);
}

}  // namespace corvane::sim
