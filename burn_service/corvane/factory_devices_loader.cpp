/*
 * Burns the slots of a fixture whose power a control board switches on request. start() checks a
 * request, fixes its slots and launches a thread for sequence(), which prepares the jobs and lets
 * command_loop() handle the board's answers. Slots are powered and synchronised one after another;
 * when the last has answered, the burns start together on workers_. A verdict arrives through
 * finish() or reject(), and the run ends once the board has confirmed a result for each slot.
 * Separate mutexes guard the port map, the jobs and the verdict sets; the power bookkeeping has
 * none because only the sequence thread touches it.
 */
#include "corvane/factory_devices_loader.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>

#include "runtime/job_event.h"
#include "runtime/layout.h"
#include "runtime/protocol.h"
#include "runtime/utility.h"

namespace corvane {
namespace {

using std::chrono::duration;
using std::chrono::steady_clock;

constexpr auto ready_pause = std::chrono::milliseconds(500);
// What command_loop() takes off its budget for an idle cycle, so a budget of 60 would last 30 idle
// cycles in a row.
constexpr int idle_cycle_seconds = 2;

std::string burn_file() { return layout::UP_FILE_SAVED_PATH().string(); }

json total_finish_payload() { return json{{"total_finish", true}, {"item", json::object()}}; }

}  // namespace

factory_devices_loader::factory_devices_loader(data_notifyer& bus, config_json_file& config)
    : bus_(bus), config_(config) {
    // Registered before the board is made, so that its first port report finds a receiver.
    bus_.register_writer(event_type::bron_com_polling, [this](notify_event& event) { on_burn_ports(event.second); });
    board_ = std::make_unique<uart_stm32>(bus_);
}

factory_devices_loader::~factory_devices_loader() {
    close();
    // The poller goes before the members its reports reach.
    board_.reset();
}

// closing_ is needed besides stop_requested_, because sequence() clears the latter as it begins.
// The sequence thread is joined before the workers, since it can still start burns. A second call,
// as from the destructor, finds nothing left to join.
void factory_devices_loader::close() {
    closing_ = true;
    stop_requested_ = true;
    if (sequence_thread_.joinable()) sequence_thread_.join();
    workers_.join_all();  // stops those still running
}

int factory_devices_loader::slot_count() const {
    // Clamped because the result bounds the index into the port map, which has fixture_slot_count
    // entries.
    return std::clamp(corvane::slot_count(config_.get_all()), 0, fixture_slot_count);
}

// A slot is usable when it lies below the configured count and has a port: with a count of 3 and
// ports at 0, 2 and 3, the usable slots are 0 and 2. Map and list are replaced under one lock, so
// they belong to the same report.
void factory_devices_loader::on_burn_ports(const json& burn_ports) {
    auto map = burn_port_slots(burn_ports);
    const int count = slot_count();
    std::vector<int> valid;
    for (int slot = 0; slot < count; ++slot)
        if (map[static_cast<std::size_t>(slot)]) valid.push_back(slot);
    {
        std::lock_guard lock(map_mutex_);
        slot_map_ = map;
        valid_ = valid;
    }
    bus_.write(event_type::slot_polling, json{{"slots", valid}});
}

std::vector<int> factory_devices_loader::valid_slots() const {
    std::lock_guard lock(map_mutex_);
    return valid_;
}

// Returns nullptr for an index out of range and also for a slot without a port, whose entry in
// jobs_ is empty. The copied pointer stays usable when a new run replaces the jobs.
std::shared_ptr<flash_uart> factory_devices_loader::job(int index) const {
    std::lock_guard lock(jobs_mutex_);
    if (index < 0 || index >= static_cast<int>(jobs_.size())) return nullptr;
    return jobs_[static_cast<std::size_t>(index)];
}

// ---- start and stop -------------------------------------------------------------

void factory_devices_loader::start(const std::string& control_port, const json& slot_list, bool rebron,
                                   const job_parameters& parameters) {
    if (closing_) {
        console_line("the burn service is ending; no run is started");
        return;
    }
    // An early way out only; the exchange further down decides between two callers that both pass
    // here.
    if (running_.load()) {
        console_line("burn threading is running!");
        return;
    }
    if (!slot_list.is_array() || slot_list.empty()) {
        console_line("input parameter slot_list is wrong!");
        return;
    }
    std::error_code ec;
    if (!std::filesystem::is_regular_file(burn_file(), ec)) {
        console_line("Download file does not exists!");
        // No run began, but the client still gets a total finish, with the reason, instead of
        // waiting for one.
        json payload = total_finish_payload();
        payload["error_code"] = error_code::image_missing;
        payload["error_message"] = code_info();
        bus_.write(event_type::start_bron, std::move(payload));
        return;
    }
    std::vector<int> requested;
    for (const auto& slot : slot_list) {
        if (!slot.is_number_integer()) continue;
        const int index = slot.get<int>();
        // A slot named twice is powered on once.
        if (std::find(requested.begin(), requested.end(), index) == requested.end()) requested.push_back(index);
    }
    bool idle = false;
    // Of several callers at once, one turns the flag from false to true and the others are
    // refused. It stays true until total_finish().
    if (!running_.compare_exchange_strong(idle, true)) {
        console_line("burn threading is running!");
        return;
    }
    // The earlier thread clears running_ before it writes its last report, so it may still be at
    // work here. Assigning to a std::thread that is still joinable would also end the process.
    if (sequence_thread_.joinable()) sequence_thread_.join();
    // The slots of the sequence, fixed here: from now on a verdict for one of
    // them waits for its final report.
    const std::vector<int> valid = valid_slots();
    // The requested order is kept, as it becomes the power-on order: 3, 1, 3, 7 with usable slots
    // 1 and 3 gives 3, 1.
    std::vector<int> slots;
    for (int slot : requested)
        if (std::find(valid.begin(), valid.end(), slot) != valid.end()) slots.push_back(slot);
    {
        std::lock_guard lock(verdicts_mutex_);
        awaited_ = std::set<int>(slots.begin(), slots.end());
        // awaited_ shrinks with each final report, while run_slots_ keeps the whole run for
        // in_run() until the next start.
        run_slots_ = awaited_;
        rejected_.clear();
    }
    sequence_thread_ = std::thread(
        [this, control_port, slots, rebron, parameters] { sequence(control_port, slots, rebron, parameters); });
}

// Only sets the flag; command_loop() sees it in its next cycle and asks the board to finish.
void factory_devices_loader::stop() { stop_requested_ = true; }

// ---- the sequence ---------------------------------------------------------------

void factory_devices_loader::sequence(std::string control_port, std::vector<int> slots, bool rebron,
                                      job_parameters parameters) {
    sequence_slots_ = std::move(slots);
    if (sequence_slots_.empty()) {
        // Never an empty run that looks like a finished one: the ports may be
        // gone, or could not be listed (no descriptors left).
        std::string valid_text;
        for (int slot : valid_slots()) valid_text += (valid_text.empty() ? "" : ",") + std::to_string(slot);
        console_line("Error: none of the requested slots has a burn port (usable slots: " +
                     (valid_text.empty() ? std::string("none") : valid_text) + "); nothing burned");
        return total_finish(error_code::request_incomplete, code_info());
    }

    // Fresh state for this run. known_off_ is left alone, because a slot the board switched off in
    // an earlier run need not be switched off again.
    stop_requested_ = false;
    position_ = -1;
    to_finish_.clear();
    synchronised_.clear();
    offs_outstanding_ = 0;
    power_on_waiting_ = -1;

    // Operations of an earlier sequence end before their jobs are replaced or
    // burn again.
    workers_.join_all();  // stops those still running
    bool have_jobs = false;
    // A new run makes jobs from the current port map and this call's parameters; a rebron run
    // takes the existing jobs and only resets them.
    if (!rebron) {
        const int count = slot_count();
        std::array<std::optional<std::string>, fixture_slot_count> map;
        {
            std::lock_guard lock(map_mutex_);
            map = slot_map_;
        }
        {
            // The old jobs go before the new ones open their ports.
            std::lock_guard lock(jobs_mutex_);
            jobs_.clear();
        }
        // The position in this list is the slot number, so slots without a port keep an empty
        // entry. Jobs are made for each port below the count, requested or not.
        std::vector<std::shared_ptr<flash_uart>> jobs(static_cast<std::size_t>(count));
        for (int slot = 0; slot < count; ++slot) {
            if (const auto& port = map[static_cast<std::size_t>(slot)]) {
                auto made = std::make_shared<flash_uart>(bus_, config_, parameters, slot, *port, burn_file());
                // Lets a job's own final report release a reject() that waits for the slot.
                made->on_final_report([this](int index) { final_report_out(index); });
                jobs[static_cast<std::size_t>(slot)] = std::move(made);
            }
        }
        std::lock_guard lock(jobs_mutex_);
        jobs_ = std::move(jobs);
        have_jobs = !jobs_.empty();
    } else {
        std::vector<std::shared_ptr<flash_uart>> jobs;
        {
            std::lock_guard lock(jobs_mutex_);
            // Copied, so that the jobs are reset without holding the lock that job() needs.
            jobs = jobs_;
        }
        for (auto& job : jobs)
            if (job) {
                job->set_power(false);
                job->reinit();
            }
        have_jobs = !jobs.empty();
    }
    if (!have_jobs) {
        // Even without jobs the awaited slots are settled, or a waiting reject() would never
        // return.
        report_the_rest();
        return total_finish();
    }

    board_->start(control_port);
    board_->send_cmd("READY", 0, 0);
    // Holds the slots whose result the board has yet to confirm; filled before command_loop()
    // reads the first answer.
    to_finish_.insert(sequence_slots_.begin(), sequence_slots_.end());
    const bool board_ok = command_loop();
    // Whatever ended the run (the board's FINISH, a lost board, a new image,
    // the service's end), every slot's final report goes out before the
    // run's end is reported.
    workers_.join_all();  // stops those still running
    report_the_rest();
    if (!board_ok) {
        json payload = total_finish_payload();
        payload["error_code"] = error_code::control_board_failed;
        payload["error_message"] = code_info();
        bus_.write(event_type::start_bron, std::move(payload));
    }
    board_->stop();
    total_finish();
}

void factory_devices_loader::report_the_rest() {
    std::set<int> rest;
    {
        std::lock_guard lock(verdicts_mutex_);
        // Works on a copy, because final_report_out() takes the same mutex and erases from
        // awaited_.
        rest = awaited_;
    }
    for (int slot : rest) {
        if (auto target = job(slot)) {
            target->report_not_burned(error_code::cancelled, code_info(), target->power());
        } else {
            final_report_out(slot);  // before the report, as a job's own final report does
            bus_.write(event_type::start_bron_update, to_json(job_event{.index = slot,
                                                                        .is_finish = true,
                                                                        .is_success = false,
                                                                        .error_code = error_code::cancelled,
                                                                        .error_message = code_info(),
                                                                        .power = false}));
        }
        // Erasing a slot that is already gone changes nothing, so this repeat is harmless and
        // covers both branches.
        final_report_out(slot);
    }
}

void factory_devices_loader::final_report_out(int slot) {
    {
        std::lock_guard lock(verdicts_mutex_);
        awaited_.erase(slot);
    }
    reported_.notify_all();
}

bool factory_devices_loader::rejected(int slot) const {
    std::lock_guard lock(verdicts_mutex_);
    return rejected_.count(slot) != 0;
}

// Also true for a slot that was never part of the run, since only awaited slots are in the set.
bool factory_devices_loader::final_reported(int index) const {
    std::lock_guard lock(verdicts_mutex_);
    return awaited_.count(index) == 0;
}

bool factory_devices_loader::in_run(int index) const {
    std::lock_guard lock(verdicts_mutex_);
    return run_slots_.count(index) != 0;
}

// Stops the slot's burn, waits for its final report and then erases the chip; true only when the
// erase succeeded. It blocks, so it must not be called from the sequence thread or the slot's own
// worker, which deliver the report it waits for.
bool factory_devices_loader::reject(int index) {
    {
        std::lock_guard lock(verdicts_mutex_);
        // Entered before the job is asked to stop, so a burn that begins between the two steps
        // still finds the rejection.
        rejected_.insert(index);
    }
    // A burn that runs stops before its next step; one still to come stops
    // as it begins (download() looks at the rejections).
    if (auto running = job(index)) running->request_stop();
    {
        std::unique_lock lock(verdicts_mutex_);
        reported_.wait(lock, [&] { return awaited_.count(index) == 0; });
    }
    auto target = job(index);
    if (!target) return false;
    // The final report goes out before the worker calls end(). Without this wait, erase() could
    // find the job still claimed and be refused.
    target->wait_idle();
    target->record_verdict(false);
    std::string why;
    if (!target->power()) {
        why = "it did not answer at power-on";
    } else if (!erase(index, true)) {
        why = "the chip erase failed";
    } else {
        return true;
    }
    console_line("Error: the rejected device of slot " + std::to_string(index) + " was not erased: " + why);
    target->report_erase_failure(why);
    return false;
}

// Returns false only when sending or receiving failed. The board's FINISH, a used-up budget and
// the closing service all return true.
bool factory_devices_loader::command_loop() {
    int budget = DEVICE_NO_RESPONSE_TIME;
    while (budget > 0 && !closing_) {
        if (stop_requested_) {
            console_line("User force stop! go to finish.");
            // Sent again in each cycle while the flag is set, until the board answers FINISH or
            // the loop ends otherwise.
            board_->send_cmd("FINISH", 0, 0);
        }
        const command_cycle_result result = board_->uart_one_command_do();
        // A bool in the result means that no answer came: true for an idle cycle, false for a
        // failed line.
        if (const bool* idle = std::get_if<bool>(&result)) {
            if (*idle) {
                budget -= idle_cycle_seconds;
                continue;
            }
            console_line("UART send or recv failed, go to finish.");
            return false;
        }
        const board_answer& answer = std::get<board_answer>(result);
        // Even a damaged answer shows that the board is alive, so the budget counts only the
        // silence since the last one.
        budget = DEVICE_NO_RESPONSE_TIME;
        // A damaged frame is asked for again (PARDON) and handled when it comes back whole.
        if (!answer.crc_ok) continue;
        if (answer.func == "FINISH") {
            // The board powers every slot off.
            for (int slot = 0; slot < fixture_slot_count; ++slot) known_off_.insert(slot);
            return true;
        }
        handle_answer(answer);
    }
    return true;
}

// Each answer triggers the next request: READY powers the first slot, and each REQUEST_POWERON
// answer synchronises its slot and moves on to the next.
void factory_devices_loader::handle_answer(const board_answer& answer) {
    if (answer.func == "READY") {
        console_line("received CMD READY, this is the first time request power on.");
        std::this_thread::sleep_for(ready_pause);
        power_on_next();
    } else if (answer.func == "REQUEST_POWERON") {
        on_power_on(answer.payload0, answer);
    } else if (answer.func == "REQUEST_POWEROFF") {
        known_off_.insert(answer.payload0);
        if (offs_outstanding_ > 0) --offs_outstanding_;
        // The held power-on waits until all offs are confirmed. If slot 3 fails to synchronise and
        // the state of slot 4, next in line, is unknown, two offs are outstanding; the answers
        // count 2, 1, 0, and only then is slot 4 switched on.
        if (offs_outstanding_ == 0 && power_on_waiting_ >= 0) {
            board_->send_cmd("REQUEST_POWERON", static_cast<std::uint8_t>(power_on_waiting_), 0);
            // The answer to the slot's own off has just put it back among the known-off slots, so
            // it is taken out again now that it gets power.
            known_off_.erase(power_on_waiting_);
            power_on_waiting_ = -1;
        }
    } else if (answer.func == "PROCESS_RESULT") {
        // With slots 0 and 2 in the run, the answer for 0 leaves 2 in the set, and the answer for
        // 2 empties it and ends the run.
        to_finish_.erase(answer.payload0);
        if (to_finish_.empty()) {
            console_line("All device process finished, go to finish.");
            board_->send_cmd("FINISH", 0, 0);
        }
    }
    // Any other answer (PARDON, an empty name) asks for nothing.
}

void factory_devices_loader::on_power_on(int slot, const board_answer& answer) {
    std::shared_ptr<flash_uart> powered = job(slot);
    if (!powered) return;
    const auto sync_began = steady_clock::now();
    const bool synced = powered->sync_boot();
    const auto sync_ended = steady_clock::now();
    char line[128];
    std::snprintf(line, sizeof line, "index %d delay0 %f delay1 %f", slot,
                  duration<double>(sync_began - answer.wait_began).count(),
                  duration<double>(sync_ended - answer.wait_began).count());
    console_line(line);
    if (synced) {
        powered->set_power(true);
        // Only collected here; the burns begin when no slot is left to power on.
        synchronised_.push_back(slot);
        bus_.write(event_type::start_bron_update,
                   to_json(job_event{.index = slot, .error_code = 0, .error_message = code_info(), .power = true}));
    } else {
        // Requested before the next slot's turn, so that power_on_next() sees the outstanding off
        // and holds the next power-on back.
        power_off(slot);
        console_line("Can not sync board" + std::to_string(slot) + ", then power on next.");
        powered->set_power(false);
        powered->report_not_burned(error_code::no_power_on_answer, code_info(), false);
        final_report_out(slot);
    }
    // False means that the last slot has had its turn, so the burns of all synchronised slots
    // start now.
    if (!power_on_next()) {
        for (int index : synchronised_) {
            if (download(index)) continue;
            // download() did not start, so no worker will report for this slot; the final report
            // is made here instead.
            if (auto busy = job(index)) busy->report_not_burned(error_code::device_busy, code_info(), true);
            final_report_out(index);
        }
    }
}

bool factory_devices_loader::power_on_next() {
    // position_ starts at -1: with two slots the calls move it to 0 and 1, and the third returns
    // false.
    if (position_ + 1 >= static_cast<int>(sequence_slots_.size())) return false;
    ++position_;
    const int slot = sequence_slots_[static_cast<std::size_t>(position_)];
    // A slot whose state is unknown (a process before this one may have left
    // it powered, its device in a RAM loader) starts from off.
    if (!known_off_.count(slot)) power_off(slot);
    // Dropped because the slot is about to get power; a later run must not take it for off.
    known_off_.erase(slot);
    if (offs_outstanding_ > 0) {
        power_on_waiting_ = slot;
    } else {
        board_->send_cmd("REQUEST_POWERON", static_cast<std::uint8_t>(slot), 0);
    }
    return true;
}

void factory_devices_loader::power_off(int slot) {
    // Counted at the request and taken back in handle_answer() when the board confirms it.
    ++offs_outstanding_;
    board_->send_cmd("REQUEST_POWEROFF", static_cast<std::uint8_t>(slot), 0);
}

// With error 0 the report carries no error fields.
void factory_devices_loader::total_finish(int error, const std::string& message) {
    // Idle before the report goes out: a client that starts again as soon as
    // it sees the total finish must not be turned away as still running.
    running_ = false;
    json payload = total_finish_payload();
    if (error != 0) {
        payload["error_code"] = error;
        payload["error_message"] = message;
    }
    bus_.write(event_type::start_bron, std::move(payload));
    console_line("UART control MT finished");
}

// ---- operations on one slot -------------------------------------------------------

bool factory_devices_loader::run_on_thread(const std::shared_ptr<flash_uart>& job,
                                           std::function<void(flash_uart&)> work) {
    // The claim is taken here and given back by the worker after the work, so false means that
    // nothing was started and nothing will be reported by it.
    if (!job->try_begin()) {
        console_line("slot " + std::to_string(job->index()) + " is busy; request refused");
        return false;
    }
    workers_.start(
        [job, work = std::move(work)] {
            work(*job);
            job->end();
        },
        [job] { job->request_stop(); });
    return true;
}

// False when the slot has no job or the job is busy; the caller then has to deliver the final
// report itself.
bool factory_devices_loader::download(int index) {
    auto target = job(index);
    if (!target) return false;
    const std::string file = burn_file();
    // The burn's bit rate is the one in force as the burn starts.
    const job_parameters parameters = job_parameters_of(config_.get_all());
    return run_on_thread(target, [this, index, file, parameters](flash_uart& j) {
        // Rejected before its burn began: it stops at once, with its final report.
        if (rejected(index)) j.request_stop();
        j.download_only(file, parameters);
        // Settles the slot however the burn ended; if the job's own report has already done so,
        // this changes nothing.
        final_report_out(index);
    });
}

// The synchronous form runs on the caller's thread and returns whether the chip was erased, which
// reject() needs. The other form returns only whether the erase was started.
bool factory_devices_loader::erase(int index, bool synchronous) {
    auto target = job(index);
    if (!target) return false;
    if (!synchronous) return run_on_thread(target, [](flash_uart& j) { j.erase_only(); });
    if (!target->try_begin()) {
        console_line("slot " + std::to_string(index) + " is busy; erase refused");
        return false;
    }
    const bool erased = target->erase_chip();
    target->end();
    return erased;
}

bool factory_devices_loader::upload(int index, const std::string& up_file_path) {
    auto target = job(index);
    if (!target) return false;
    return run_on_thread(target, [up_file_path](flash_uart& j) { j.upload_only(up_file_path); });
}

void factory_devices_loader::finish(int index) {
    if (!job(index)) return;
    // The slot is not taken from to_finish_ here, as that set belongs to the sequence thread; it
    // goes when the board's answer comes back.
    board_->send_cmd("PROCESS_RESULT", static_cast<std::uint8_t>(index), 0);
}

}  // namespace corvane
