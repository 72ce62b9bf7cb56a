#pragma once
// What the developer and the factory burn manager share: the notifier bus and
// the queue its events wait on, the one event thread that turns them into
// responses in the order they were written, the send function every response
// leaves through, and the last com_polling and slot_polling payloads kept for
// the request thread.
//
// A manager derives from it, handles each event in handle_event and starts
// the event thread with start_events() once everything the handler uses is
// built; its destructor calls stop_events() at the point of its own shutdown
// where the event thread has to end.

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "burn_service/manager_base.h"
#include "runtime/blocking_queue.h"
#include "runtime/json.h"
#include "runtime/notifier.h"

namespace corvane {

class manager_core : public manager_base {
public:
    using send_function = std::function<void(const std::string&)>;

    ~manager_core() override;
    manager_core(const manager_core&) = delete;
    manager_core& operator=(const manager_core&) = delete;

protected:
    // Registers the queue as the bus listener for `event_types`; `initial_slots`
    // is what a slot_polling request is answered with before the first event.
    manager_core(send_function send_out, const std::vector<std::string>& event_types,
                 json initial_slots);

    // Handles one event on the event thread.
    virtual void handle_event(notify_event& event) = 0;
    void start_events();
    // Closes the queue (later events are dropped) and waits until the event
    // thread has handled what was queued before.
    void stop_events();

    // Puts an event on the queue, behind the bus events written before it.
    void queue_event(notify_event event);
    // Waits until the event thread has handled every event queued before.
    void drain_events();
    void send(const json& response);

    // The events both managers pass on as they come: com_polling and
    // slot_polling, kept first for the request thread, and start_bron. An
    // event of any other type is dropped.
    void forward(const notify_event& event);
    // Answer a com_polling or slot_polling request with the payload kept last.
    void answer_com_polling();
    void answer_slot_polling();
    // Prints an event as a console trace line: time stamp, type, payload.
    static void trace(const std::string& type, const json& payload);

private:
    send_function send_out_func_;
    // Built before the bus that hands events to it, and so gone after it.
    blocking_queue<notify_event> q_;

protected:
    data_notifyer notifier_;
    // Guards the kept payloads, and whatever else a manager shares between
    // its request thread and its event thread.
    std::mutex state_mutex_;

private:
    json controls_;  // the payload of the last com_polling event
    json slots_;     // the payload of the last slot_polling event
    std::thread event_thread_;
    std::mutex drained_mutex_;
    std::condition_variable drained_changed_;
    std::uint64_t drained_ = 0;  // drain marks handled so far
    std::uint64_t drains_ = 0;   // drain marks queued so far
};

}  // namespace corvane
