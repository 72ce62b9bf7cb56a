#pragma once
// What a page needs of the burn service: send requests, register for response
// names and unregister. The program's pages use the process-wide in-process
// client `bc()`; tests hand a page a client of their own.

#include <QMetaType>
#include <QObject>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "burn_service/burns2q.h"

Q_DECLARE_METATYPE(corvane::json)

namespace corvane {

class service_client {
public:
    virtual ~service_client() = default;
    virtual void do_send(const json& request) = 0;
    virtual void do_register(response_listener* listener, std::vector<std::string> names) = 0;
    virtual void do_unregister(response_listener* listener) = 0;
    // Why the burn service did not start (another one holds the data
    // directory), or null when it runs.
    virtual std::optional<std::string> refusal() const { return std::nullopt; }
};

// The in-process burn service in developer mode (burns2q and burn_client2q).
// One listener of its own takes every response from the moment the service
// starts and hands it to the registered pages on the thread that built this
// client (the user-interface thread) once its event loop runs. Pages built
// before that, as the main window builds them, so also receive the answers
// to the events of the service's start (devices attached before the program).
class in_process_client : public service_client {
public:
    in_process_client();
    ~in_process_client() override;

    void do_send(const json& request) override { client_->do_send(request); }
    // Registrations and deliveries both happen on the user-interface thread.
    void do_register(response_listener* listener, std::vector<std::string> names) override;
    void do_unregister(response_listener* listener) override;
    std::optional<std::string> refusal() const override { return client_->refusal(); }

    burn_client2q& client() { return *client_; }

private:
    class relay;
    void deliver(const json& response);

    std::unique_ptr<QObject> receiver_;  // lives on the user-interface thread
    std::unique_ptr<response_listener> relay_;
    std::vector<burn_client2q::registration> registrations_;
    std::unique_ptr<burn_client2q> client_;
};

// The process-wide client, created the first time a page refers to it.
in_process_client& bc();
// Ends the process-wide client when it was created: running device operations
// finish and every service thread is joined. The program entry calls it once
// the window is gone.
void end_bc();

// Hands every response the client delivers to `forward` (a page's SignalWin).
class page_listener : public response_listener {
public:
    explicit page_listener(std::function<void(const json&)> forward) : forward_(std::move(forward)) {}
    void SignalWin(const json& response) override { forward_(response); }

private:
    std::function<void(const json&)> forward_;
};

}  // namespace corvane
