#pragma once
// The notifier bus: the in-process event path on which burn jobs, loaders,
// port pollers and the serial channel report to a burn manager.

#include <functional>
#include <initializer_list>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "runtime/json.h"

namespace corvane {

// An event: its type and a payload map (JSON-like values; binary mode of the
// serial channel puts byte strings in it as JSON binary values).
using notify_event = std::pair<std::string, json>;
using notify_listener = std::function<void(notify_event&)>;

// Event types travelling on a manager's bus.
namespace event_type {
inline constexpr const char* start_bron_update = "start_bron_update";
inline constexpr const char* start_bron = "start_bron";
inline constexpr const char* slot_polling = "slot_polling";
inline constexpr const char* com_polling = "com_polling";
inline constexpr const char* bron_com_polling = "bron_com_polling";
inline constexpr const char* start_serial = "start_serial";
}  // namespace event_type

// One listener per event type; the last registration for a type wins.
// Dispatch happens on the writer's thread; the listener is looked up under the
// bus lock and called after the lock is released.
class data_notifyer {
public:
    void register_writer(const std::string& type, notify_listener listener);
    void register_writer(std::initializer_list<std::string> types, notify_listener listener);
    void register_writer(const std::vector<std::string>& types, notify_listener listener);

    // Calls the listener of the event's type before returning; an event of a
    // type nobody registered is dropped.
    void write(notify_event& event);
    void write(notify_event&& event) { write(event); }
    void write(const std::string& type, json payload) {
        notify_event event{type, std::move(payload)};
        write(event);
    }

private:
    std::mutex mutex_;
    std::vector<std::pair<std::string, notify_listener>> writers_;
};

// Reporter base: components report on the bus they were built with.
class notifyer {
public:
    explicit notifyer(data_notifyer& owner) : owner_notifyer(owner) {}
    virtual ~notifyer() = default;
    notifyer(const notifyer&) = delete;
    notifyer& operator=(const notifyer&) = delete;

protected:
    data_notifyer& owner_notifyer;
};

}  // namespace corvane
