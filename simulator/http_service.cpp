// `corvane-sim serve --http PORT`: the simulator folder served over HTTP on
// 127.0.0.1, so the factory side fetches its image as on a production line.
// Faults are asked for per request with a query: `?fault=html` (an HTML page
// instead of the file), `?fault=500` (status 500), `?fault=cut` (the
// connection closes after half the body, the length announced whole).

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "commands.h"
#include "serve.h"

namespace corvane::sim {
namespace {

// Checked before each read, so a request can end up to one 4096-byte buffer above this.
constexpr std::size_t request_limit = 16 * 1024;
// Bounds a single recv or send, not a whole request. Clients are served one after another, so a
// silent one occupies the thread for this long.
constexpr int io_timeout_ms = 5000;

// Refusing a leading dot covers `.`, `..` and hidden files. A percent sign is refused too, as
// names are not decoded.
bool plain_name(std::string_view part) {
    if (part.empty() || part.front() == '.') return false;
    for (char c : part) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                        c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

// The file below `dir` that a request path names: plain names joined by "/",
// nothing that could leave the folder.
std::optional<std::filesystem::path> served_path(const std::filesystem::path& dir, std::string_view path) {
    if (!path.starts_with('/')) return std::nullopt;
    path.remove_prefix(1);
    std::filesystem::path result = dir;
    // Each round takes one part up to the next slash: `/a/b.up` becomes a/b.up below the folder,
    // while `/`, `/a/` and `/a//b` contain an empty part and give no path.
    while (true) {
        const auto slash = path.find('/');
        const std::string_view part = path.substr(0, slash);
        if (!plain_name(part)) return std::nullopt;
        result /= std::string(part);
        if (slash == std::string_view::npos) break;
        path.remove_prefix(slash + 1);
    }
    return result;
}

// send() may take only part of the data, so the loop sends the rest. MSG_NOSIGNAL turns a closed
// connection into an error return; without it SIGPIPE would by default end the process.
bool send_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t sent = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
}

// `announced` is separate from the body's size so that a cut answer can promise more than it
// sends.
void answer(int fd, int status, const char* reason, const std::string& type, std::string_view body,
            std::size_t announced) {
    const std::string head = fmt::format(
        "HTTP/1.1 {} {}\r\nContent-Type: {}\r\nContent-Length: {}\r\nConnection: close\r\n\r\n", status, reason,
        type, announced);
    if (send_all(fd, head)) send_all(fd, body);
}

// One thread accepts and answers clients in turn; a pipe wakes it from its unlimited poll when the
// service stops.
class http_service : public sim_service {
public:
    http_service(serve_context& context, int port) : context_(context), port_(port) {}
    ~http_service() override { stop(); }

    // The socket is already listening when the address is published, so a client that reads it
    // from the registry can connect at once.
    bool start(std::string& error) override {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int one = 1;
        ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port_));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener_, 16) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0 || ::pipe2(wake_, O_CLOEXEC) != 0) {
            error = fmt::format("cannot serve HTTP on 127.0.0.1:{}: {}", port_, std::strerror(errno));
            return false;
        }
        // For port 0 the system picks a port, so the number read back by getsockname replaces the
        // requested one.
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { serve(); });
        context_.registry.publish("http", {{"port", port_}, {"url", fmt::format("http://127.0.0.1:{}/", port_)}});
        return true;
    }

    // Also cleans up after a start() that failed halfway, and may run twice because closed
    // descriptors become -1. The closes wait for the join, since serve() polls these descriptors
    // until it returns.
    void stop() override {
        if (wake_[1] >= 0) {
            [[maybe_unused]] auto written = ::write(wake_[1], "x", 1);
        }
        if (thread_.joinable()) thread_.join();
        for (int& fd : {std::ref(listener_), std::ref(wake_[0]), std::ref(wake_[1])}) {
            if (fd >= 0) ::close(fd);
            fd = -1;
        }
    }

private:
    void serve() {
        while (true) {
            // Set up anew on each pass, so revents is zero when a signal interrupts poll() and the
            // loop simply goes round again.
            pollfd watched[2] = {{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
            if (::poll(watched, 2, -1) < 0 && errno != EINTR) return;
            if (watched[1].revents & POLLIN) return;
            if (!(watched[0].revents & POLLIN)) continue;
            const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) continue;
            const timeval timeout{io_timeout_ms / 1000, 0};
            ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
            ::setsockopt(client, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
            handle(client);
            ::close(client);
        }
    }

    void handle(int fd) {
        std::string request;
        char buffer[4096];
        // Reads up to the blank line that ends the headers. If the limit is reached first, the
        // request line is taken from what has arrived.
        while (request.find("\r\n\r\n") == std::string::npos && request.size() < request_limit) {
            const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) return;
            request.append(buffer, static_cast<std::size_t>(got));
        }
        const auto line_end = request.find("\r\n");
        const std::string line = request.substr(0, line_end);
        const auto first = line.find(' ');
        // Splits `GET /a.up HTTP/1.1` at its two spaces. Without any space, first + 1 wraps to 0
        // and this search finds nothing either.
        const auto second = line.find(' ', first + 1);
        if (first == std::string::npos || second == std::string::npos || line.substr(0, first) != "GET") {
            answer(fd, 400, "Bad Request", "text/plain", "bad request\n", 12);
            return;
        }
        std::string target = line.substr(first + 1, second - first - 1);
        std::string fault;
        if (const auto query = target.find('?'); query != std::string::npos) {
            const std::string parameters = target.substr(query + 1);
            target.resize(query);
            // Everything after `fault=` counts, so `fault=cut&x=1` names the fault `cut&x=1`,
            // which matches none and gets the normal answer.
            if (parameters.starts_with("fault=")) fault = parameters.substr(6);
        }
        // This fault and the HTML one are answered before the path is looked at, so they work for
        // names that do not exist.
        if (fault == "500") {
            const std::string body = "internal error\n";
            answer(fd, 500, "Internal Server Error", "text/plain", body, body.size());
            return;
        }
        if (fault == "html") {
            const std::string body = "<!DOCTYPE html>\n<html><head><title>Sign in</title></head>"
                                     "<body><p>Please sign in.</p></body></html>\n";
            answer(fd, 200, "OK", "text/html", body, body.size());
            return;
        }
        const auto path = served_path(context_.dir, target);
        struct stat info {};
        // lstat does not follow a link in the last part, so a symbolic link there gets a 404, as
        // does a folder.
        if (!path || ::lstat(path->c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
            answer(fd, 404, "Not Found", "text/plain", "not found\n", 10);
            return;
        }
        std::ifstream in(*path, std::ios::binary);
        const std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (fault == "cut") {
            // A 1001-byte file is sent as 500 bytes under a Content-Length of 1001.
            answer(fd, 200, "OK", "application/octet-stream", std::string_view(body).substr(0, body.size() / 2),
                   body.size());
            return;
        }
        answer(fd, 200, "OK", "application/octet-stream", body, body.size());
    }

    serve_context& context_;
    int port_;
    int listener_ = -1;
    int wake_[2] = {-1, -1};
    std::thread thread_;
};

}  // namespace

void add_http_commands(CLI::App& app) {
    // -1 stands for no --http option, because 0 is a valid request for a free port.
    auto port = std::make_shared<int>(-1);
    add_serve_service(
        app,
        [port](CLI::App& serve) {
            serve.add_option("--http", *port, "serve the folder over HTTP on 127.0.0.1:PORT (0: any free port)")
                ->check(CLI::Range(0, 65535));
        },
        [port](serve_context& context) -> std::unique_ptr<sim_service> {
            if (*port < 0) return nullptr;
            return std::make_unique<http_service>(context, *port);
        });
}

}  // namespace corvane::sim
