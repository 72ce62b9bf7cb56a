#pragma once
// The UART fixture service of `corvane-sim serve --fixture N`: a control
// board and N slots with their devices, and the fault requests of
// `corvane-sim fixture-fault` on DIR/fixture.sock.

#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "dravis_wire/socket.h"
#include "serve.h"
#include "uart/control_board.h"
#include "gadget/fixture_gadgets.h"
#include "uart/fixture_slot.h"

namespace corvane::sim {

std::filesystem::path fixture_socket_path(const std::filesystem::path& dir);

class fixture_service final : public sim_service {
public:
    fixture_service(serve_context& context, fixture_options options, std::vector<fixture_fault> faults);
    ~fixture_service() override;

    bool start(std::string& error) override;
    void stop() override;

    // Applies a fault; false with `error` set when its slot is not in the fixture.
    bool apply(const fixture_fault& fault, std::string& error);

private:
    void accept_loop();
    void serve_request(int fd);
    void publish();
    bool present_as_usb(std::string& error);

    serve_context& context_;
    const fixture_options options_;
    const std::vector<fixture_fault> initial_faults_;
    std::vector<std::unique_ptr<fixture_slot>> slots_;
    std::unique_ptr<control_board> board_;
    // With --fixture-gadget: one quad UART per bank of four slots, and the board's port.
    std::vector<std::unique_ptr<usb_gadget>> quad_uarts_;
    std::unique_ptr<acm_port> board_port_;
    sim_wire::unique_fd listener_;
    std::thread acceptor_;
};

}  // namespace corvane::sim
