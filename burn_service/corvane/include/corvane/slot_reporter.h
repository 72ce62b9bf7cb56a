#pragma once
// Where a job's reports go: start_bron_update events on the bus, each with
// the slot its device holds when it is written.

#include <atomic>
#include <functional>
#include <mutex>
#include <string>

#include "runtime/job_event.h"
#include "runtime/notifier.h"

namespace corvane {

class slot_reporter {
public:
    slot_reporter(data_notifyer& bus, int index) : bus_(bus), index_(index) {}

    // The slot. The loader renumbers the slots when a device leaves; a report
    // is written whole under the same lock as a renumbering, so each report
    // reaches the bus with the slot its device held then: reports before a
    // renumbering precede the slot_polling event that announces it, later
    // ones carry the new slot.
    int index() const { return index_.load(); }
    void set_index(int index);
    // The device left: its further reports belong to no slot and are dropped.
    void detach();
    // Called with the slot just before each final report reaches the bus, so
    // that whoever hears of the end finds it already taken as ended (a
    // verdict may come back faster than the job's next statement runs).
    void on_final_report(std::function<void(int slot)> before);

    // Writes `event` for the slot (its index set here, and `volume` when not empty).
    void write(job_event event, const std::string& volume);

private:
    data_notifyer& bus_;
    std::atomic<int> index_;
    std::mutex mutex_;         // held while a report is written, and by set_index and detach
    bool detached_ = false;    // guarded by mutex_
    std::function<void(int)> before_final_report_;  // guarded by mutex_
};

}  // namespace corvane
