/*
 * Plays a slow web server on the loopback address, so that a test can watch a client wait or give
 * up. The constructor opens the listening socket and then starts one thread in serve(), which
 * hands each connection to answer() and takes the next only when that returns. The counters and
 * the stop flag are atomic because the owner uses them while that thread runs.
 */
#include "support/slow_http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

namespace corvane::testing {

slow_http_server::slow_http_server(std::vector<std::uint8_t> body, std::chrono::milliseconds delay, std::size_t piece,
                                   std::chrono::milliseconds interval)
    : body_(std::move(body)), delay_(delay), interval_(interval), piece_(std::max<std::size_t>(piece, 1)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port was left at 0, so bind picks a free one and getsockname reads it back.
    socklen_t length = sizeof address;
    if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listen_fd_, 8) != 0 || ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        throw std::runtime_error("slow_http_server: cannot listen on 127.0.0.1");
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
}

slow_http_server::~slow_http_server() {
    // The flag comes before the join, or serve() would never return; the socket is closed last
    // because the thread still polls it.
    stopping_.store(true);
    thread_.join();
    ::close(listen_fd_);
}

std::string slow_http_server::url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/" + path;
}

void slow_http_server::serve() {
    while (!stopping_.load()) {
        pollfd waiting{listen_fd_, POLLIN, 0};
        if (::poll(&waiting, 1, 50) <= 0) continue;
        const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        answer(fd);
        ::close(fd);
    }
}

void slow_http_server::answer(int fd) {
    // The request head, up to its empty line.
    std::string head;
    char buffer[1024];
    while (head.find("\r\n\r\n") == std::string::npos) {
        pollfd readable{fd, POLLIN, 0};
        if (::poll(&readable, 1, 2000) <= 0) return;
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got <= 0) return;
        head.append(buffer, static_cast<std::size_t>(got));
    }
    requests_.fetch_add(1);
    // True once the client has hung up (a read that ends, or a failed send).
    auto gone = [fd] {
        pollfd peer{fd, POLLIN, 0};
        // Nothing to read means the client is still there; the peek below leaves pending bytes in
        // place.
        if (::poll(&peer, 1, 0) <= 0) return false;
        char byte;
        return ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) <= 0;
    };
    auto pause = [&](std::chrono::milliseconds span) {
        const auto end = std::chrono::steady_clock::now() + span;
        while (std::chrono::steady_clock::now() < end) {
            if (stopping_.load() || gone()) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    };
    const std::string status = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                               std::to_string(body_.size()) + "\r\nConnection: close\r\n\r\n";
    if (!pause(delay_) || ::send(fd, status.data(), status.size(), MSG_NOSIGNAL) < 0) {
        abandoned_.fetch_add(1);
        return;
    }
    // A body of 10 bytes with pieces of 4 goes out as 4, 4 and 2.
    for (std::size_t at = 0; at < body_.size(); at += piece_) {
        if (at > 0 && !pause(interval_)) {
            abandoned_.fetch_add(1);
            return;
        }
        const std::size_t length = std::min(piece_, body_.size() - at);
        if (::send(fd, body_.data() + at, length, MSG_NOSIGNAL) < 0) {
            abandoned_.fetch_add(1);
            return;
        }
    }
    // Counts bytes handed to the kernel, which the client may not have read yet.
    completed_.fetch_add(1);
}

}  // namespace corvane::testing
