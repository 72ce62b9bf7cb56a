/*
 * Runs the simulated UART fixture as one service of the serve command: device slots, the control
 * board that switches their power, and a local socket that accepts fault requests. Starting builds
 * the slots, then the board, then optional USB gadgets over their ptys, and opens the socket last;
 * stopping goes the other way. A fault, whether given at start or sent by the fixture-fault
 * command, is parsed from the same text form and routed to the board or to one slot. The accept
 * thread reads the slot list without a lock, which holds because the list changes only before that
 * thread starts and after it is joined.
 */
#include "uart/fixture_service.h"

#include <sys/socket.h>

#include <fmt/format.h>

#include "commands.h"
#include "dravis_wire/frame.h"
#include "sim_dir.h"

namespace corvane::sim {

std::filesystem::path fixture_socket_path(const std::filesystem::path& dir) { return dir / "fixture.sock"; }

fixture_service::fixture_service(serve_context& context, fixture_options options, std::vector<fixture_fault> faults)
    : context_(context), options_(options), initial_faults_(std::move(faults)) {}

fixture_service::~fixture_service() { stop(); }

// A false return leaves the parts already started in place; the destructor clears them through
// stop.
bool fixture_service::start(std::string& error) {
    for (int slot = 0; slot < options_.slots; ++slot) {
        slots_.push_back(std::make_unique<fixture_slot>(slot, options_, context_.dir));
        if (!slots_.back()->start(error)) return false;
    }
    // The slots exist before the board, whose callback indexes them. The index is not checked
    // here: the board is told the number of slots and has to stay within 0 to slots - 1.
    board_ = std::make_unique<control_board>(context_.dir, options_.slots, [this](int slot, bool on) {
        slots_[static_cast<std::size_t>(slot)]->set_power(on);
    });
    if (!board_->start(error)) return false;
    if (options_.gadget && !present_as_usb(error)) return false;
    // Initial faults are in force before the socket opens and before the registry lists the
    // fixture, so a client that finds it there meets them from its first command.
    for (const fixture_fault& fault : initial_faults_) {
        if (!apply(fault, error)) return false;
    }
    listener_ = sim_wire::listen_local(fixture_socket_path(context_.dir), error);
    if (!listener_.valid()) return false;
    acceptor_ = std::thread([this] { accept_loop(); });
    publish();
    return true;
}

void fixture_service::stop() {
    // Also the guard for a second call or a start that failed early: without a listener there is
    // no accept thread to end and no socket file to remove.
    if (listener_.valid()) {
        // Wakes the blocked accept (Linux answers it with EINVAL).
        ::shutdown(listener_.get(), SHUT_RDWR);
        if (acceptor_.joinable()) acceptor_.join();
        listener_.reset();
        std::error_code ignored;
        std::filesystem::remove(fixture_socket_path(context_.dir), ignored);
    }
    // The USB side first, then the board: it switches the slots' power.
    board_port_.reset();
    quad_uarts_.clear();
    board_.reset();
    slots_.clear();
}

bool fixture_service::apply(const fixture_fault& fault, std::string& error) {
    if (!fault.slot) {
        board_->add_faults(fault.board);
        return true;
    }
    // Slots count from 0, so a fixture of 4 refuses slot 4. This can only be checked here, since
    // the fault parser does not know the size of the fixture.
    if (*fault.slot >= static_cast<int>(slots_.size())) {
        error = fmt::format("no slot {} in a fixture of {}", *fault.slot, slots_.size());
        return false;
    }
    slots_[static_cast<std::size_t>(*fault.slot)]->add_faults(fault.device);
    return true;
}

void fixture_service::publish() {
    nlohmann::ordered_json slots = nlohmann::ordered_json::array();
    for (const auto& slot : slots_) slots.push_back(slot->describe());
    context_.registry.publish("fixture", {{"socket", fixture_socket_path(context_.dir).string()},
                                          {"chip", chip_text(options_.chip)},
                                          {"board", board_->describe()},
                                          {"slots", std::move(slots)}});
}

void fixture_service::accept_loop() {
    for (;;) {
        const int fd = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR) continue;
            // Any other error ends the thread, including the EINVAL that stop provokes with its
            // shutdown.
            return;
        }
        // One short request per connection, answered at once.
        serve_request(fd);
        ::close(fd);
    }
}

void fixture_service::serve_request(int fd) {
    auto request = sim_wire::read_frame(fd);
    // A broken frame or another kind gets no reply at all; the caller closes the connection, and
    // the client sees that as a missing answer.
    if (!request || request->kind != sim_wire::frame_kind::control) return;
    nlohmann::ordered_json reply{{"ok", false}};
    // Parsing is told not to throw. Malformed text yields a value that is not an object, so the
    // usage text below stays in error and is sent back.
    const auto body = nlohmann::json::parse(request->text(), nullptr, false);
    std::string error = "a request is {\"op\":\"fault\",\"fault\":TARGET:FAULT[=N]}";
    if (body.is_object() && body.value("op", "") == "fault" && body.contains("fault") && body["fault"].is_string()) {
        // Both calls replace the usage text with their own reason when they refuse, so the reply
        // names the actual problem.
        if (auto fault = parse_fixture_fault(body["fault"].get<std::string>(), error); fault && apply(*fault, error)) {
            reply = {{"ok", true}};
        }
    }
    if (!reply["ok"].get<bool>()) reply["error"] = error;
    sim_wire::write_frame(fd, sim_wire::frame_kind::control_reply, reply.dump());
}

bool fixture_service::present_as_usb(std::string& error) {
    const std::filesystem::path mount_dir = context_.dir / "gadget";
    // Four slots share one adapter, and a last bank that is not full is padded with empty lines.
    // Six slots give two banks, the second holding slots 4 and 5 and two empty strings.
    for (std::size_t bank = 0; bank * 4 < slots_.size(); ++bank) {
        std::vector<std::string> lines;
        for (std::size_t slot = bank * 4; slot < bank * 4 + 4; ++slot) {
            lines.push_back(slot < slots_.size() ? slots_[slot]->describe()["device"].get<std::string>() : "");
        }
        // A device that vanishes takes its adapter off the bus, as a cable pulled would.
        auto self = std::make_shared<usb_gadget*>(nullptr);
        // The callback has to be passed in before the gadget exists, so it reaches the gadget
        // through a shared holder that is filled in afterwards; until then it does nothing. Bank 1
        // is named ftdi1 with serial number TZ0001. The controller is looked up anew for each
        // bank, because the previous gadget now occupies its own.
        auto gadget = present_quad_uart(
            fmt::format("ftdi{}", bank), fmt::format("TZ{:04}", bank), lines, free_usb_device_controller(), mount_dir,
            [self] {
                if (*self != nullptr) (*self)->unbind();
            },
            error);
        if (!gadget) return false;
        *self = gadget.get();
        quad_uarts_.push_back(std::move(gadget));
    }
    const gadget_identity board{0x3c4d, 0x0b01, 0x0100, "Corvane", "Corvane Control Board", "BOARD0001"};
    board_port_ = acm_port::start("board", board, board_->describe()["device"].get<std::string>(),
                                  free_usb_device_controller(), error);
    return board_port_ != nullptr;
}

void add_fixture_commands(CLI::App& app) {
    struct serve_values {
        fixture_options options;
        std::string chip = "tz4101";
        std::vector<std::string> faults;
        CLI::App* serve = nullptr;
    };
    // Shared ownership, because the option bindings and both lambdas use these values while the
    // command line is parsed, long after this function has returned.
    auto values = std::make_shared<serve_values>();
    add_serve_service(
        app,
        [values](CLI::App& serve) {
            values->serve = &serve;
            serve.add_option("--fixture", values->options.slots, "UART fixture: a control board and N slots")
                ->check(CLI::Range(0, 32));
            serve.add_option("--fixture-chip", values->chip, "chip of the fixture's devices")
                ->check(CLI::IsMember({"tz4101", "tz4106"}));
            serve.add_option("--fixture-flash-kb", values->options.flash_kb, "flash size of the fixture's devices in KB")
                ->check(CLI::IsMember({1024, 2048, 4096}));
            serve.add_flag("--fixture-gadget", values->options.gadget,
                           "present the burn ports as FT4232H quad UARTs and the control board as a USB ACM port "
                           "through the kernel's USB gadget framework (Linux, root, one USB device controller each)");
            serve.add_option("--fixture-fault", values->faults, "a fault from the start: TARGET:FAULT[=N] (repeatable)");
        },
        [values](serve_context& context) -> std::unique_ptr<sim_service> {
            // Zero is allowed by the range check and means that serve runs without a fixture.
            if (values->options.slots == 0) return nullptr;
            fixture_options options = values->options;
            options.chip = parse_chip(values->chip).value_or(sim_chip::tz4101);
            // `--timing` belongs to the whole serve command.
            const CLI::Option* timing = values->serve->get_option_no_throw("--timing");
            // The lookup gives null when no service registered the option, and a count of zero
            // when the user did not give it; in both cases the timing already in the options
            // stays.
            if (timing != nullptr && timing->count() > 0) {
                options.timing = parse_timing(timing->as<std::string>()).value_or(sim_timing::fast);
            }
            std::vector<fixture_fault> faults;
            for (const std::string& text : values->faults) {
                std::string error;
                auto fault = parse_fixture_fault(text, error);
                if (!fault) {
                    fmt::print(stderr, "{}\n", error);
                    // The exception carries only the exit status, so the message is printed first.
                    throw CLI::RuntimeError(1);
                }
                faults.push_back(*fault);
            }
            return std::make_unique<fixture_service>(context, options, std::move(faults));
        });

    struct fault_values {
        std::string dir;
        std::vector<std::string> texts;
    };
    auto faults = std::make_shared<fault_values>();
    CLI::App* command = app.add_subcommand("fixture-fault", "inject faults into the running UART fixture");
    add_dir_option(*command, faults->dir);
    command->add_option("FAULT", faults->texts, "TARGET:FAULT[=N], TARGET = board or a slot")->required();
    command->callback([faults] {
        const auto dir = resolve_sim_dir(faults->dir);
        for (const std::string& text : faults->texts) {
            std::string error;
            // Checked locally before connecting, so a misspelt fault is reported as such even when
            // no fixture is running.
            if (!parse_fixture_fault(text, error)) {
                fmt::print(stderr, "{}\n", error);
                throw CLI::RuntimeError(1);
            }
            // Each fault needs a connection of its own, since the service answers one request and
            // closes. Faults are sent in order and the first refusal stops the command: if the
            // second of three is refused, the first stays in force and the third is never sent.
            sim_wire::unique_fd fd = sim_wire::connect_local(fixture_socket_path(dir), error);
            const nlohmann::json request{{"op", "fault"}, {"fault", text}};
            std::optional<sim_wire::frame> reply;
            if (fd.valid() && sim_wire::write_frame(fd.get(), sim_wire::frame_kind::control, request.dump())) {
                reply = sim_wire::read_frame(fd.get());
            }
            // Covers a failed connection, a failed write and a connection closed without an
            // answer.
            if (!reply) {
                fmt::print(stderr, "no fixture serves {}{}\n", dir.string(), error.empty() ? "" : ": " + error);
                throw CLI::RuntimeError(1);
            }
            const auto answer = nlohmann::json::parse(reply->text(), nullptr, false);
            if (!answer.is_object() || !answer.value("ok", false)) {
                fmt::print(stderr, "{}\n", answer.is_object() ? answer.value("error", "refused") : "refused");
                throw CLI::RuntimeError(1);
            }
        }
    });
}

}  // namespace corvane::sim
