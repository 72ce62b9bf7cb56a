#pragma once
// A local HTTP server for image fetches that take their time: it answers
// every GET on 127.0.0.1 (a port of its own) with `body`, after `delay`,
// in pieces of `piece` bytes `interval` apart. It notes whether the last
// answer was sent whole or the client hung up first.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace corvane::testing {

class slow_http_server {
public:
    slow_http_server(std::vector<std::uint8_t> body, std::chrono::milliseconds delay, std::size_t piece,
                     std::chrono::milliseconds interval);
    ~slow_http_server();
    slow_http_server(const slow_http_server&) = delete;
    slow_http_server& operator=(const slow_http_server&) = delete;

    // "http://127.0.0.1:PORT/" + path.
    std::string url(const std::string& path) const;
    // Requests taken so far.
    int requests() const { return requests_.load(); }
    // Answers sent whole, and answers the client left before their end.
    int completed() const { return completed_.load(); }
    int abandoned() const { return abandoned_.load(); }

private:
    void serve();
    void answer(int fd);

    std::vector<std::uint8_t> body_;
    std::chrono::milliseconds delay_, interval_;
    std::size_t piece_;
    int listen_fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<int> requests_{0}, completed_{0}, abandoned_{0};
    std::thread thread_;
};

}  // namespace corvane::testing
