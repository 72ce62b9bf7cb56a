/*
 * Opens Unix domain stream sockets and moves whole buffers over them. Connecting and listening
 * share the helpers for address and socket, and report failure as an invalid descriptor plus a
 * text; listening first tries to connect, to learn whether the path is still served. The transfer
 * functions loop until everything has gone through. When they return false, part of the data may
 * already have been moved, so the stream position is unknown.
 */
#include "dravis_wire/socket.h"

#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

namespace corvane::sim_wire {
namespace {

bool make_address(const std::filesystem::path& path, sockaddr_un& address, std::string& error) {
    const std::string text = path.string();
    address = {};
    address.sun_family = AF_UNIX;
    // A length equal to the array size is refused too, which keeps room for the terminating zero
    // that the clearing above has put there. With the 108 bytes of Linux, 107 are usable.
    if (text.empty() || text.size() >= sizeof(address.sun_path)) {
        error = "socket path is empty or longer than " + std::to_string(sizeof(address.sun_path) - 1) +
                " bytes: " + text;
        return false;
    }
    std::memcpy(address.sun_path, text.data(), text.size());
    return true;
}

unique_fd new_socket(std::string& error) {
    // SOCK_CLOEXEC keeps the descriptor out of programs this process starts with exec.
    unique_fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.valid()) {
        error = std::string("socket: ") + std::strerror(errno);
    }
    return fd;
}

}  // namespace

// The old descriptor is closed before the new one is stored, so passing the one already held would
// leave a closed number in the object.
void unique_fd::reset(int fd) {
    if (fd_ >= 0) {
        ::close(fd_);
    }
    fd_ = fd;
}

std::filesystem::path usb_socket_path(const std::filesystem::path& sim_dir) { return sim_dir / "usb.sock"; }

unique_fd connect_local(const std::filesystem::path& path, std::string& error) {
    sockaddr_un address;
    if (!make_address(path, address, error)) {
        return {};
    }
    unique_fd fd = new_socket(error);
    if (!fd.valid()) {
        return {};
    }
    int rc;
    do {
        rc = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address));
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        error = "connect " + path.string() + ": " + std::strerror(errno);
        return {};
    }
    return fd;
}

unique_fd listen_local(const std::filesystem::path& path, std::string& error) {
    sockaddr_un address;
    if (!make_address(path, address, error)) {
        return {};
    }
    // A live server still answers on the old socket: never steal it.
    std::string ignored;
    // The probe is a temporary that closes at once: a live server sees a client connect and leave
    // without sending anything. Its error text is dropped because failing to connect is the normal
    // case here.
    if (connect_local(path, ignored).valid()) {
        error = "another simulator already serves " + path.string();
        return {};
    }
    ::unlink(path.c_str());
    unique_fd fd = new_socket(error);
    if (!fd.valid()) {
        return {};
    }
    // bind creates the socket file and fails when the path exists, hence the unlink before it.
    // Closing the descriptor does not remove the file; the next call for the same path does.
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(fd.get(), 64) != 0) {
        error = "listen " + path.string() + ": " + std::strerror(errno);
        return {};
    }
    return fd;
}

bool read_exact(int fd, std::span<std::uint8_t> buffer) {
    std::size_t done = 0;
    // An empty buffer succeeds without touching the socket, which lets a frame without a body be
    // read. A zero-length recv would return 0 and look like a closed peer.
    while (done < buffer.size()) {
        const ssize_t n = ::recv(fd, buffer.data() + done, buffer.size() - done, 0);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        } else if (n == 0 || errno != EINTR) {
            // 0 means the peer has closed. errno is set only for negative results, so 0 has to be
            // tested first.
            return false;
        }
    }
    return true;
}

bool write_all(int fd, std::span<const std::span<const std::uint8_t>> parts) {
    constexpr std::size_t most_parts = 8;
    // The fixed array limits the number of parts; more are refused before any byte is sent.
    if (parts.size() > most_parts) {
        return false;
    }
    std::array<iovec, most_parts> vectors{};
    std::size_t count = 0;
    for (const auto& part : parts) {
        // Empty parts are left out, so when all are empty there is nothing to send and the call
        // succeeds.
        if (!part.empty()) {
            vectors[count++] = iovec{const_cast<std::uint8_t*>(part.data()), part.size()};
        }
    }
    std::size_t first = 0;
    while (first < count) {
        msghdr message{};
        message.msg_iov = vectors.data() + first;
        message.msg_iovlen = count - first;
        // MSG_NOSIGNAL: a vanished peer is an error result, not a SIGPIPE.
        const ssize_t n = ::sendmsg(fd, &message, MSG_NOSIGNAL);
        if (n <= 0) {
            if (n < 0 && errno == EINTR) {
                continue;
            }
            return false;
        }
        // Skips what went out: whole parts, then the front of a partly sent one.
        auto sent = static_cast<std::size_t>(n);
        // With parts of 5, 21 and 1000 bytes and 30 sent, the first two are skipped, 4 remain, and
        // the third then starts 4 bytes in with 996 to go.
        while (first < count && sent >= vectors[first].iov_len) {
            sent -= vectors[first++].iov_len;
        }
        if (first < count) {
            vectors[first].iov_base = static_cast<std::uint8_t*>(vectors[first].iov_base) + sent;
            vectors[first].iov_len -= sent;
        }
    }
    return true;
}

bool write_all(int fd, std::span<const std::uint8_t> buffer) {
    return write_all(fd, std::span<const std::span<const std::uint8_t>>(&buffer, 1));
}

}  // namespace corvane::sim_wire
