/*
 * Keeps pairs of event type and listener under one mutex and hands a written event to the listener
 * of its type. The other registration overloads build a vector and end in the vector overload,
 * which does the storing.
 */
#include "runtime/notifier.h"

#include <algorithm>

namespace corvane {

void data_notifyer::register_writer(const std::vector<std::string>& types,
                                    notify_listener listener) {
    // An empty listener leaves an earlier registration in place; storing it would make write throw
    // when calling it.
    if (!listener) return;
    std::lock_guard lock(mutex_);
    for (const auto& type : types) {
        // Erasing before appending keeps one pair per type, even when `types` repeats a name.
        std::erase_if(writers_, [&](const auto& pair) { return pair.first == type; });
        writers_.emplace_back(type, listener);
    }
}

void data_notifyer::register_writer(const std::string& type, notify_listener listener) {
    register_writer(std::vector<std::string>{type}, std::move(listener));
}

void data_notifyer::register_writer(std::initializer_list<std::string> types,
                                    notify_listener listener) {
    register_writer(std::vector<std::string>(types), std::move(listener));
}

void data_notifyer::write(notify_event& event) {
    notify_listener listener;
    {
        std::lock_guard lock(mutex_);
        auto it = std::find_if(writers_.begin(), writers_.end(),
                               [&](const auto& pair) { return pair.first == event.first; });
        if (it == writers_.end()) return;
        // The copy keeps the callable alive if another thread replaces the registration before the
        // call ends.
        listener = it->second;
    }
    listener(event);
}

}  // namespace corvane
