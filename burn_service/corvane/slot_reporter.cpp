#include "corvane/slot_reporter.h"

namespace corvane {

void slot_reporter::set_index(int index) {
    std::lock_guard lock(mutex_);
    index_.store(index);
}

void slot_reporter::detach() {
    std::lock_guard lock(mutex_);
    detached_ = true;
}

void slot_reporter::on_final_report(std::function<void(int slot)> before) {
    std::lock_guard lock(mutex_);
    before_final_report_ = std::move(before);
}

void slot_reporter::write(job_event event, const std::string& volume) {
    std::lock_guard lock(mutex_);
    if (detached_) return;
    event.index = index();
    if (!volume.empty()) event.volume = volume;
    if (event.is_finish.value_or(false) && before_final_report_) before_final_report_(index());
    bus_.write(event_type::start_bron_update, to_json(event));
}

}  // namespace corvane
