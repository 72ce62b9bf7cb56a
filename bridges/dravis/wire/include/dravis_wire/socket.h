#pragma once
// Local (Unix domain) stream sockets between the bridge's simulator back end
// and corvane-sim.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

namespace corvane::sim_wire {

// Owns one file descriptor.
class unique_fd {
public:
    unique_fd() = default;
    explicit unique_fd(int fd) : fd_(fd) {}
    ~unique_fd() { reset(); }
    unique_fd(unique_fd&& other) noexcept : fd_(other.release()) {}
    unique_fd& operator=(unique_fd&& other) noexcept {
        if (this != &other) {
            reset(other.release());
        }
        return *this;
    }
    unique_fd(const unique_fd&) = delete;
    unique_fd& operator=(const unique_fd&) = delete;

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1);

private:
    int fd_ = -1;
};

// The socket of the USB service inside a simulator folder.
std::filesystem::path usb_socket_path(const std::filesystem::path& sim_dir);

// Connects to a listening socket; invalid on failure with `error` set.
unique_fd connect_local(const std::filesystem::path& path, std::string& error);
// Binds and listens (an old socket file left by a dead server is replaced).
unique_fd listen_local(const std::filesystem::path& path, std::string& error);

// Whole-buffer transfers; false when the peer is gone or an error occurs.
bool read_exact(int fd, std::span<std::uint8_t> buffer);
bool write_all(int fd, std::span<const std::uint8_t> buffer);
// The parts one after the other, gathered by the kernel: no joined copy.
bool write_all(int fd, std::span<const std::span<const std::uint8_t>> parts);

}  // namespace corvane::sim_wire
