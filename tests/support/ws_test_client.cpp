/*
 * Speaks the client side of WebSocket over one blocking loopback socket. The constructor connects
 * and asks for the upgrade; after that send_frame() builds each outgoing frame, and receive() puts
 * messages together from what read_exact() delivers. pending_ holds bytes that arrived but were
 * not yet asked for, and closed_ is set from both directions and ends receive(). A failed connect
 * or a refused upgrade does not throw, so a caller looks at open() or status().
 */
#include "support/ws_test_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

namespace corvane::testing {

using std::chrono::steady_clock;

ws_test_client::ws_test_client(std::uint16_t port, const std::string& origin) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw std::runtime_error("socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd_);
        // Keeps the destructor from closing the descriptor again and makes send_frame() do
        // nothing.
        fd_ = -1;
        closed_ = true;
        return;
    }
    std::string request =
        "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
        "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n";
    if (!origin.empty()) request += "Origin: " + origin + "\r\n";
    request += "\r\n";
    if (::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(request.size())) {
        closed_ = true;
        return;
    }
    // The answer's head, up to the empty line.
    std::string head;
    // The ten seconds cover the whole head, not each byte.
    const auto deadline = steady_clock::now() + std::chrono::seconds(10);
    while (head.find("\r\n\r\n") == std::string::npos) {
        char c;
        if (!read_exact(&c, 1, deadline)) break;
        head.push_back(c);
    }
    // If the head was cut short without a line end, status_ takes whatever arrived.
    status_ = head.substr(0, head.find("\r\n"));
    upgraded_ = status_.find(" 101 ") != std::string::npos;
    closed_ = !upgraded_;
}

ws_test_client::~ws_test_client() {
    if (fd_ >= 0) ::close(fd_);
}

// Fills `out` from pending_ first and reads the socket only when that is empty. A timeout leaves
// closed_ alone, while an ended connection sets it, so callers can tell silence from a hang-up.
bool ws_test_client::read_exact(char* out, std::size_t size, steady_clock::time_point deadline) {
    while (size > 0) {
        if (!pending_.empty()) {
            const std::size_t n = std::min(size, pending_.size());
            std::memcpy(out, pending_.data(), n);
            pending_.erase(0, n);
            out += n;
            size -= n;
            continue;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady_clock::now());
        // Also keeps a negative timeout from poll, which would then wait without end.
        if (left.count() <= 0) return false;
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
        char buffer[65536];
        const ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
        if (got <= 0) {
            closed_ = true;
            return false;
        }
        pending_.append(buffer, static_cast<std::size_t>(got));
    }
    return true;
}

void ws_test_client::send_frame(bool fin, std::uint8_t opcode, std::string_view payload, bool masked) {
    if (fd_ < 0) return;
    std::string frame;
    // The top bit marks the last fragment: a whole text message starts with 0x81.
    frame.push_back(static_cast<char>((fin ? 0x80 : 0x00) | opcode));
    const std::uint64_t size = payload.size();
    const char mask_bit = masked ? static_cast<char>(0x80) : 0;
    // Up to 125 the length fits the second byte. 126 is sent as 126, 0x00, 0x7E, and 65536 as 127
    // followed by eight bytes, highest first.
    if (size < 126) {
        frame.push_back(static_cast<char>(mask_bit | size));
    } else if (size <= 0xFFFF) {
        frame.push_back(static_cast<char>(mask_bit | 126));
        frame.push_back(static_cast<char>(size >> 8));
        frame.push_back(static_cast<char>(size & 0xFF));
    } else {
        frame.push_back(static_cast<char>(mask_bit | 127));
        for (int shift = 56; shift >= 0; shift -= 8)
            frame.push_back(static_cast<char>((size >> shift) & 0xFF));
    }
    // A fixed mask makes the bytes on the wire repeatable: a leading 'a' (0x61) goes out as 0x61 ^
    // 0x12 = 0x73.
    const unsigned char mask[4] = {0x12, 0x34, 0x56, 0x78};
    if (masked) {
        frame.append(reinterpret_cast<const char*>(mask), 4);
        for (std::size_t i = 0; i < payload.size(); ++i)
            frame.push_back(static_cast<char>(static_cast<unsigned char>(payload[i]) ^ mask[i % 4]));
    } else {
        frame.append(payload);
    }
    std::size_t sent = 0;
    // send may take only a part of the frame, so the loop goes on from where it stopped.
    while (sent < frame.size()) {
        const ssize_t n = ::send(fd_, frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) {
            closed_ = true;
            return;
        }
        sent += static_cast<std::size_t>(n);
    }
}

void ws_test_client::send_text(std::string_view text) {
    send_frame(0x1, text);
}
void ws_test_client::send_binary(std::string_view data) {
    send_frame(0x2, data);
}

void ws_test_client::send_request(const std::string& name, const nlohmann::ordered_json& payload) {
    send_text(nlohmann::ordered_json{{"request", name}, {"payload", payload}}.dump());
}

std::optional<std::string> ws_test_client::receive(std::chrono::milliseconds limit) {
    // One deadline covers the whole message, with all its fragments and any pings in between.
    const auto deadline = steady_clock::now() + limit;
    std::string message;
    while (!closed_ && fd_ >= 0) {
        unsigned char head[2];
        if (!read_exact(reinterpret_cast<char*>(head), 2, deadline)) return std::nullopt;
        std::uint64_t size = head[1] & 0x7F;
        if (size >= 126) {
            unsigned char extended[8];
            const std::size_t width = size == 126 ? 2 : 8;
            if (!read_exact(reinterpret_cast<char*>(extended), width, deadline))
                return std::nullopt;
            size = 0;
            // Highest byte first: 0x01, 0x00 gives 256.
            for (std::size_t i = 0; i < width; ++i) size = size << 8 | extended[i];
        }
        std::string payload(size, '\0');
        if (size > 0 && !read_exact(payload.data(), size, deadline)) return std::nullopt;
        const int opcode = head[0] & 0x0F;
        if (opcode == 0x8) {
            // The bytes 0x03, 0xE8 give 1000. A close frame without a code leaves close_code_ as
            // it was.
            if (payload.size() >= 2)
                close_code_ = static_cast<unsigned char>(payload[0]) << 8 |
                              static_cast<unsigned char>(payload[1]);
            closed_ = true;
            return std::nullopt;
        }
        if (opcode == 0x9) {
            send_frame(0xA, payload);
            continue;
        }
        if (opcode == 0xA) continue;
        // Control frames were handled above, so they may arrive between fragments without ending
        // up in the message. Binary frames are returned just like text.
        message += payload;
        if (head[0] & 0x80) return message;
    }
    return std::nullopt;
}

std::optional<nlohmann::ordered_json> ws_test_client::wait_for(const std::string& name,
                                                               std::chrono::milliseconds limit) {
    const auto deadline = steady_clock::now() + limit;
    while (steady_clock::now() < deadline) {
        auto text = receive(
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady_clock::now()));
        if (!text) return std::nullopt;
        // Parsing without exceptions turns bad JSON into a value that is no object, which is then
        // skipped.
        auto message = nlohmann::ordered_json::parse(*text, nullptr, false);
        if (message.is_object() && message.value("response", "") == name) return message;
    }
    return std::nullopt;
}

void ws_test_client::close() {
    if (fd_ < 0) return;
    // The two bytes are 1000, the code for a normal end. The server's answer is not awaited.
    if (open()) send_frame(0x8, std::string_view("\x03\xe8", 2));
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    fd_ = -1;
    closed_ = true;
}

}  // namespace corvane::testing
