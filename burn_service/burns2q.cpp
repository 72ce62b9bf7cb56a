/*
 * Runs a burn manager inside the calling process, with two text queues as its only link to the
 * client. A request goes in as serialized JSON and one thread hands it to the manager; responses
 * come back through the other queue, where a second thread parses them and calls the listeners
 * registered for their name. Listeners therefore run on that dispatch thread.
 */
#include "burn_service/burns2q.h"

#include <algorithm>

#include "burn_service/factory_burn_manager.h"
#include "runtime/layout.h"
#include "runtime/protocol.h"
#include "runtime/utility.h"

namespace corvane {

burns2q::burns2q(text_queue& q_in, text_queue& q_out, std::string mode,
                 burn_manager::file_chooser choose_file, bool auto_burn)
    : q_in_(q_in), q_out_(q_out), mode_(std::move(mode)) {
    // Before the manager touches the configuration files of the data directory.
    std::string why;
    instance_ = service_lock::take(layout::data_dir(), &why);
    // Without the lock there is no manager and no request thread; the destructor copes because it
    // joins only a joinable thread.
    if (!instance_) {
        console_line("Error: the burn service does not start: " + why);
        refusal_ = why;
        return;
    }
    auto send = [this](const std::string& text) {
        std::lock_guard lock(putlock_);
        q_out_.put(text);
    };
    auto callback = [this](const std::string& word) {
        if (word == "exit") exit_ev_.store(true);
    };
    if (mode_ == "fac") {
        mgr_ = std::make_unique<factory::burn_manager>(send, callback, program_version);
    } else {
        mgr_ = std::make_unique<burn_manager>(send, callback, program_version, std::move(choose_file),
                                              auto_burn);
    }
    request_thread_ = std::thread([this] { request_loop(); });
}

burns2q::~burns2q() {
    // Set before the queue closes, so a backlog is not worked through: at most one more request is
    // taken out. The join precedes the reset because request_loop uses mgr_.
    exit_ev_.store(true);
    q_in_.close();
    if (request_thread_.joinable()) request_thread_.join();
    mgr_.reset();
}

void burns2q::request_loop() {
    while (!exit_ev_.load()) {
        auto text = q_in_.get();
        if (!text) return;
        mgr_->request(*text);
    }
}

burn_client2q::burn_client2q(burn_manager::file_chooser choose_file, std::vector<registration> first,
                             std::string mode, bool auto_burn)
    : signals_(std::move(first)) {
    sev_ = std::make_unique<burns2q>(for_service_q_in_, for_service_q_out_, std::move(mode),
                                     std::move(choose_file), auto_burn);
    dispatch_thread_ = std::thread([this] { dispatch_loop(); });
}

burn_client2q::~burn_client2q() {
    // The dispatch thread is joined first, so no listener is called while the service shuts down;
    // the service goes before the queues it refers to.
    for_service_q_out_.close();
    if (dispatch_thread_.joinable()) dispatch_thread_.join();
    sev_.reset();
}

void burn_client2q::do_send(const json& request) {
    std::lock_guard lock(putlock_);
    for_service_q_in_.put(serialize_message(request));
}

void burn_client2q::do_register(response_listener* listener, std::vector<std::string> names) {
    std::lock_guard lock(putlock_);
    signals_.emplace_back(listener, std::move(names));
}

void burn_client2q::do_unregister(response_listener* listener) {
    std::lock_guard lock(putlock_);
    // Removes one entry per call: a listener registered twice stays registered once.
    auto it = std::find_if(signals_.begin(), signals_.end(),
                           [&](const auto& entry) { return entry.first == listener; });
    if (it != signals_.end()) signals_.erase(it);
}

void burn_client2q::dispatch_loop() {
    while (auto text = for_service_q_out_.get()) {
        // With false as the last argument, malformed text gives a discarded value instead of an
        // exception, and the loop goes on.
        json response = json::parse(*text, nullptr, false);
        if (response.is_discarded()) continue;
        json name = dict_read(response, {"response"});
        if (!name.is_string()) continue;
        // Held across SignalWin, so another thread's do_send, do_register or do_unregister waits
        // until the listeners return.
        std::lock_guard lock(putlock_);
        // Walk by position: a listener may unregister itself while being called.
        for (size_t i = 0; i < signals_.size(); ++i) {
            const auto& names = signals_[i].second;
            if (std::find(names.begin(), names.end(), name.get<std::string>()) != names.end()) {
                signals_[i].first->SignalWin(response);
            }
        }
    }
}

}  // namespace corvane
