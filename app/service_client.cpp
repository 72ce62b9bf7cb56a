#include "service_client.h"

#include <algorithm>

#include "runtime/protocol.h"

namespace corvane {

// Hands each response (on the client's dispatch thread) to the user-interface thread.
class in_process_client::relay : public response_listener {
public:
    explicit relay(in_process_client& owner) : owner_(owner) {}
    void SignalWin(const json& response) override {
        // The lambda holds a copy of the response because it runs after SignalWin has returned.
        QMetaObject::invokeMethod(
            owner_.receiver_.get(), [owner = &owner_, response] { owner->deliver(response); },
            Qt::QueuedConnection);
    }

private:
    in_process_client& owner_;
};

in_process_client::in_process_client()
    : receiver_(std::make_unique<QObject>()), relay_(std::make_unique<relay>(*this)) {
    client_ = std::make_unique<burn_client2q>(
        burn_manager::file_chooser{},
        std::vector<burn_client2q::registration>{{relay_.get(), response_names()}});
}

in_process_client::~in_process_client() {
    // The service and its threads end first; deliveries still queued are
    // dropped with the receiver.
    client_.reset();
    receiver_.reset();
}

void in_process_client::do_register(response_listener* listener, std::vector<std::string> names) {
    registrations_.emplace_back(listener, std::move(names));
}

void in_process_client::do_unregister(response_listener* listener) {
    // Removes the listener's first entry; an unknown listener is ignored.
    auto it = std::find_if(registrations_.begin(), registrations_.end(),
                           [&](const auto& entry) { return entry.first == listener; });
    if (it != registrations_.end()) registrations_.erase(it);
}

void in_process_client::deliver(const json& response) {
    // An object without "response" yields null here and is dropped.
    const json name = response.value("response", json());
    if (!name.is_string()) return;
    // By position: a page may unregister while it handles a response.
    for (size_t i = 0; i < registrations_.size(); ++i) {
        const auto& names = registrations_[i].second;
        if (std::find(names.begin(), names.end(), name.get<std::string>()) != names.end())
            registrations_[i].first->SignalWin(response);
    }
}

static std::unique_ptr<in_process_client>& bc_instance() {
    static std::unique_ptr<in_process_client> instance;
    return instance;
}

in_process_client& bc() {
    auto& instance = bc_instance();
    if (!instance) instance = std::make_unique<in_process_client>();
    return *instance;
}

void end_bc() { bc_instance().reset(); }

}  // namespace corvane
