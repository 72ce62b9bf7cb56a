#pragma once
// The WebSocket burn service: one burn manager offered to one line client at
// a time over a WebSocket on 127.0.0.1, with the burn protocol's JSON texts
// (one request or response per text message). A second client is refused with
// a `connection` response and ignored; the service ends five seconds after its
// last connection has gone, or about a second after an `exit` request.
//
// Threads: the server's Qt event loop (handshakes, reading and writing every
// socket), one worker per connection that hands that connection's requests to
// the manager in order (a slow request never holds up the event loop), the
// monitor (1 s tick, the exit countdown), and the manager's own threads.
// The process needs a QCoreApplication (see event_loop_thread.h).

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "burn_service/manager_base.h"
#include "runtime/service_lock.h"

namespace corvane {

class event_loop_thread;

// Whoever started the service, told once the server has stopped.
class burns_owner {
public:
    virtual ~burns_owner() = default;
    virtual void exit() = 0;
};

struct burns_settings {
    // 0 picks a free port (see burns::port()).
    std::uint16_t port = 5005;
    // "fac" serves the factory manager, anything else the developer manager.
    std::string mode = "fac";
    // Origins a browser may connect from. A handshake that carries an Origin
    // header is refused (HTTP 403) unless its origin is listed here, exactly
    // as the browser sends it ("http://localhost:8080"); line clients send
    // none and are not affected.
    std::vector<std::string> allowed_origins;
};

// The largest message taken. A longer one is never read: its connection is
// closed with code 1009 (message too big) and a console line; binary messages
// are dropped with a console line.
inline constexpr std::size_t burns_max_message = 1024 * 1024;

// A refused connection (another client is served) is closed after its
// refusal text with this code (1013, try again later), and cut off when it
// does not close its side within `burns_refused_grace`. So refused
// connections never pile up and use up the process's descriptors.
inline constexpr int burns_refused_close_code = 1013;
inline constexpr std::chrono::milliseconds burns_refused_grace{2000};
// What one connection may have waiting: requests not yet handled, and bytes
// of responses it has not taken yet (a client that sends and never reads).
// Past either, the connection is closed with 1008 (policy violated) and the
// reason, its waiting requests are dropped, and it is cut off when it does
// not close its side within `burns_overflow_grace`; runs go on.
inline constexpr std::size_t burns_max_waiting_requests = 256;
inline constexpr std::int64_t burns_max_unread_bytes = 4 * 1024 * 1024;
inline constexpr int burns_overflow_close_code = 1008;
inline constexpr std::chrono::milliseconds burns_overflow_grace{5000};
// Connections open at once; a newcomer beyond them is cut off at once, with a
// console line and no text.
inline constexpr std::size_t burns_max_connections = 32;

// The two fixed texts a new connection receives first.
inline constexpr const char* connection_refused_text =
    "{\"response\": \"connection\",\"payload\": {\"error_message\": "
    "\"\xe8\xbf\x9e\xe6\x8e\xa5\xe8\xa2\xab"
    "\xe6\x8b\x92\xe7\xbb\x9d\",\"error_code\": 1020}}";
inline constexpr const char* connection_accepted_text =
    "{\"response\": \"connection\",\"payload\": {\"error_message\": "
    "\"\xe8\xbf\x9e\xe6\x8e\xa5\xe5\xb7\xb2"
    "\xe6\x8e\xa5\xe5\x8f\x97\",\"error_code\": 0}}";

class burns {
public:
    // Takes the data directory's service lock, starts the server thread
    // (listen, then build the manager) and the monitor thread, and returns
    // once the server listens or has failed to (see failure()).
    explicit burns(burns_settings settings, burns_owner* gui = nullptr);
    // Stops the service (as `exit` does) and waits for its threads, the
    // connections' workers included.
    ~burns();
    burns(const burns&) = delete;
    burns& operator=(const burns&) = delete;

    // Why the service does not serve (another burn service holds the data
    // directory, the port is taken); nullopt while it serves.
    const std::optional<std::string>& failure() const { return failure_; }
    // The port it listens on.
    std::uint16_t port() const { return port_; }
    // True once the service has stopped (`exit`, or the countdown ran out).
    bool stopped() const { return stopped_.load(); }

private:
    struct connection;

    // On the server thread.
    void start_server();
    void stop_server();
    void on_new_connection();
    void new_client(const std::shared_ptr<connection>& client);
    void client_left(const std::shared_ptr<connection>& client);
    void message(const std::shared_ptr<connection>& client, const std::string& text);
    void deliver(const std::shared_ptr<connection>& client, const std::string& text);
    // Closes a connection that has more waiting than it may; `why` goes to the client and the console.
    void close_overflowing(const std::shared_ptr<connection>& client, const std::string& why);
    // Drops the requests a connection left waiting, with one console line.
    static void drop_waiting(connection& client, const std::string& why);
    void reap_workers(bool all);

    // From any thread.
    void send(const std::string& text);
    void callback(const std::string& word);
    void set_exit();
    void monitor();

    burns_settings settings_;
    burns_owner* gui_;
    std::optional<service_lock> instance_;
    std::optional<std::string> failure_;
    std::uint16_t port_ = 0;

    std::atomic<manager_base*> mgr_{nullptr};
    std::unique_ptr<manager_base> mgr_owned_;

    // Held while the manager handles a request: requests of two connections never overlap.
    std::mutex request_mutex_;
    std::mutex client_lock_;
    std::shared_ptr<connection> client_;

    std::mutex exit_mutex_;
    std::condition_variable exit_changed_;
    bool exit_ev_ = false;
    std::atomic<bool> exit_delay_ev_{false};
    std::atomic<bool> stopped_{false};

    // Server thread only.
    struct server_state;
    std::unique_ptr<server_state> server_;
    std::unique_ptr<event_loop_thread> loop_;
    std::thread monitor_thread_;
};

}  // namespace corvane
