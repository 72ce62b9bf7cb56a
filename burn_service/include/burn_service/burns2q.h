#pragma once
// The in-process burn service: the service end over two queues (burns2q) and
// the client end the desktop and the command-line client use (burn_client2q).

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "burn_service/burn_manager.h"
#include "runtime/blocking_queue.h"
#include "runtime/service_lock.h"

namespace corvane {

using text_queue = blocking_queue<std::string>;

// Service end: owns a burn manager (the factory one in mode "fac", else the
// developer one) and feeds it the requests of q_in.
// Only one burn service runs per data directory: a second one is refused (no
// manager is built, its requests go unanswered) and says why in `refusal`.
class burns2q {
public:
    // `auto_burn` false: the developer manager never burns an arriving device
    // on its own (see burn_manager).
    burns2q(text_queue& q_in, text_queue& q_out, std::string mode = "dev",
            burn_manager::file_chooser choose_file = {}, bool auto_burn = true);
    ~burns2q();
    burns2q(const burns2q&) = delete;
    burns2q& operator=(const burns2q&) = delete;

    bool exited() const { return exit_ev_.load(); }
    // Not null when another burn service holds the data directory.
    const std::optional<std::string>& refusal() const { return refusal_; }

private:
    void request_loop();

    text_queue& q_in_;
    text_queue& q_out_;
    std::mutex putlock_;
    std::atomic<bool> exit_ev_{false};
    std::string mode_;
    std::optional<service_lock> instance_;
    std::optional<std::string> refusal_;
    std::unique_ptr<manager_base> mgr_;
    std::thread request_thread_;
};

// A listener of responses. Its owner connects `SignalWin` to its handler; the
// desktop's listeners forward it to the user-interface thread.
class response_listener {
public:
    virtual ~response_listener() = default;
    virtual void SignalWin(const json& response) = 0;
};

class burn_client2q {
public:
    using registration = std::pair<response_listener*, std::vector<std::string>>;

    // `first` is registered before the service starts, so it also receives the
    // responses to the events of the service's start (the devices attached then).
    // The desktop's service runs in developer mode; the command line's factory
    // run asks for "fac". The command line also passes `auto_burn` false: a
    // command burns only what it is asked to, whatever auto_download says.
    explicit burn_client2q(burn_manager::file_chooser choose_file = {},
                           std::vector<registration> first = {}, std::string mode = "dev",
                           bool auto_burn = true);
    ~burn_client2q();
    burn_client2q(const burn_client2q&) = delete;
    burn_client2q& operator=(const burn_client2q&) = delete;

    // Serialises `request` and puts it on the request queue; returns at once.
    void do_send(const json& request);
    // Adds a registration; one listener may register several times.
    void do_register(response_listener* listener, std::vector<std::string> names);
    // Removes the first registration of this very listener. Once it returns,
    // the listener receives nothing more from that registration.
    void do_unregister(response_listener* listener);
    // Not null when the service was refused (another one holds the data directory).
    const std::optional<std::string>& refusal() const { return sev_->refusal(); }


private:
    void dispatch_loop();

    text_queue for_service_q_in_;
    text_queue for_service_q_out_;
    // Serialises senders and registrations, and is held while a response is
    // handed to listeners, so an unregistered listener is never called later.
    std::recursive_mutex putlock_;
    std::vector<registration> signals_;
    std::unique_ptr<burns2q> sev_;
    std::thread dispatch_thread_;
};

}  // namespace corvane
