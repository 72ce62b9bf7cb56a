#include "burn_service/manager_core.h"

#include <chrono>

#include "runtime/protocol.h"
#include "runtime/utility.h"

namespace corvane {

manager_core::manager_core(send_function send_out, const std::vector<std::string>& event_types,
                           json initial_slots)
    : send_out_func_(std::move(send_out)),
      controls_(json{{"controls", json::array()}}),
      slots_(std::move(initial_slots)) {
    notifier_.register_writer(event_types, [this](notify_event& event) { q_.put(event); });
}

manager_core::~manager_core() {
    stop_events();
}

namespace {
// A queue entry no bus writes: the event thread has reached it.
const std::string drain_mark = "\x01drained";
}  // namespace

void manager_core::start_events() {
    event_thread_ = std::thread([this] {
        while (auto event = q_.get()) {
            if (event->first != drain_mark) {
                handle_event(*event);
                continue;
            }
            {
                std::lock_guard lock(drained_mutex_);
                ++drained_;
            }
            drained_changed_.notify_all();
        }
    });
}

void manager_core::drain_events() {
    std::uint64_t mark = 0;
    {
        std::lock_guard lock(drained_mutex_);
        mark = ++drains_;
        q_.put({drain_mark, json()});
    }
    std::unique_lock lock(drained_mutex_);
    // A closed queue drops the mark: the wait ends with the thread.
    drained_changed_.wait_for(lock, std::chrono::seconds(10), [&] { return drained_ >= mark; });
}

void manager_core::stop_events() {
    q_.close();
    if (event_thread_.joinable()) event_thread_.join();
}

void manager_core::queue_event(notify_event event) {
    q_.put(std::move(event));
}

void manager_core::send(const json& response) {
    send_out_func_(serialize_message(response));
}

void manager_core::forward(const notify_event& event) {
    const std::string& type = event.first;
    const json& payload = event.second;
    if (type == event_type::com_polling) {
        {
            std::lock_guard lock(state_mutex_);
            controls_ = payload;
        }
        send(make_response("com_polling", payload));
    } else if (type == event_type::slot_polling) {
        {
            std::lock_guard lock(state_mutex_);
            slots_ = payload;
        }
        send(make_response("slot_polling", payload));
    } else if (type == event_type::start_bron) {
        send(make_response("start_bron", payload));
    }
}

void manager_core::answer_com_polling() {
    std::lock_guard lock(state_mutex_);
    send(make_response("com_polling", controls_));
}

void manager_core::answer_slot_polling() {
    std::lock_guard lock(state_mutex_);
    send(make_response("slot_polling", slots_));
}

void manager_core::trace(const std::string& type, const json& payload) {
    console_line(get_time_stamp() + type + " " + serialize_message(payload));
}

}  // namespace corvane
