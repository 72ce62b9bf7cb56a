#pragma once
// A small, blocking WebSocket client (RFC 6455) for end-to-end tests of the
// burn service: it writes the handshake and the frames itself, so a test can
// send what a browser or a faulty client sends (an Origin header, binary or
// oversized frames) and see exactly what the server answers.

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::testing {

class ws_test_client {
public:
    // Connects to 127.0.0.1:`port` and performs the opening handshake, with
    // an Origin header when `origin` is not empty.
    explicit ws_test_client(std::uint16_t port, const std::string& origin = "");
    ~ws_test_client();
    ws_test_client(const ws_test_client&) = delete;
    ws_test_client& operator=(const ws_test_client&) = delete;

    // The handshake answer's status line ("HTTP/1.1 101 Switching Protocols").
    const std::string& status() const { return status_; }
    // True after a successful upgrade, until a close.
    bool open() const { return fd_ >= 0 && upgraded_ && !closed_; }

    void send_text(std::string_view text);
    void send_binary(std::string_view data);
    void send_request(const std::string& name,
                      const nlohmann::ordered_json& payload = nlohmann::ordered_json::object());

    // The next text message within `limit` (pings are answered on the way);
    // nullopt on silence or when the server closed the connection.
    std::optional<std::string> receive(std::chrono::milliseconds limit);
    // The next response named `name` within `limit`, others skipped.
    std::optional<nlohmann::ordered_json> wait_for(const std::string& name,
                                                   std::chrono::milliseconds limit);
    // True when the server sent a close frame or ended the connection.
    bool closed() const { return closed_; }
    // The status code of the server's close frame (0 when none came).
    int close_code() const { return close_code_; }

    // Sends a close frame and ends the connection.
    void close();

    // One frame exactly as asked: `fin`, `opcode` (0 continuation, 1 text,
    // 2 binary), masked as a client must or, for a faulty client, not.
    void send_frame(bool fin, std::uint8_t opcode, std::string_view payload, bool masked = true);

private:
    void send_frame(std::uint8_t opcode, std::string_view payload) { send_frame(true, opcode, payload); }
    bool read_exact(char* out, std::size_t size, std::chrono::steady_clock::time_point deadline);

    int fd_ = -1;
    bool upgraded_ = false;
    bool closed_ = false;
    int close_code_ = 0;
    std::string status_;
    std::string pending_;  // bytes read past the handshake
};

}  // namespace corvane::testing
