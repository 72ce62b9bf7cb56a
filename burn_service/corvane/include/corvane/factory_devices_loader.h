#pragma once
// The production sequence of a fixture. factory_loader is the interface of a
// factory loader; factory_devices_loader runs the sequence: it keeps the map
// from slots to burn ports (rebuilt at every bron_com_polling), powers the
// requested slots on one after another through the control board, has each
// device's boot ROM synchronised right after its power-on, then burns all
// synchronised devices at once with UART burn jobs, and closes the sequence
// with the board once the client has finished every slot.

#include <array>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "corvane/control_board_port_poller.h"
#include "corvane/flash_uart.h"
#include "corvane/uart_stm32.h"
#include "runtime/burn_settings.h"
#include "runtime/config_json_file.h"
#include "runtime/json.h"
#include "runtime/notifier.h"
#include "runtime/worker_threads.h"

namespace corvane {

class factory_loader {
public:
    virtual ~factory_loader() = default;
    // Returns at once; the sequence runs on a thread of the loader. Fresh
    // jobs (`rebron` false) are made with `parameters`; a re-burn keeps the jobs'.
    virtual void start(const std::string& control_port, const json& slot_list, bool rebron,
                       const job_parameters& parameters) {
        (void)control_port, (void)slot_list, (void)rebron, (void)parameters;
    }
    virtual void stop() {}
    virtual bool download(int index) { return (void)index, false; }
    virtual bool erase(int index, bool synchronous = false) { return (void)index, (void)synchronous, false; }
    virtual bool upload(int index, const std::string& up_file_path) { return (void)index, (void)up_file_path, false; }
    virtual void finish(int index) { (void)index; }
};

class factory_devices_loader : public factory_loader {
public:
    // Seconds of silence after which a sequence gives up; an idle command
    // cycle (about 2 s) counts 2.
    static constexpr int DEVICE_NO_RESPONSE_TIME = 3600;

    // Registers for bron_com_polling on `bus`, then makes the control-board
    // protocol object, whose poller scans at once.
    factory_devices_loader(data_notifyer& bus, config_json_file& config);
    // Ends a running sequence at once (its jobs stop, every slot's final
    // report and then the total finish are reported, the control port
    // closes) and waits for every thread.
    ~factory_devices_loader() override;
    factory_devices_loader(const factory_devices_loader&) = delete;
    factory_devices_loader& operator=(const factory_devices_loader&) = delete;

    void start(const std::string& control_port, const json& slot_list, bool rebron,
               const job_parameters& parameters) override;
    void stop() override;
    bool download(int index) override;
    bool erase(int index, bool synchronous = false) override;
    bool upload(int index, const std::string& up_file_path) override;
    void finish(int index) override;

    // What the destructor does, for an owner that replaces the loader while
    // others still hold it: afterwards the loader starts nothing. Not from
    // the loader's own threads.
    void close();

    // False while the slot's device of the running sequence has not sent its
    // final report (a pass verdict then is premature); true otherwise.
    bool final_reported(int index) const;
    // The slot is one of the last sequence's (the run a verdict belongs to).
    bool in_run(int index) const;
    // The line client rejected the slot's device: a burn that runs or is
    // still to come stops, its final report goes out, the verdict is
    // recorded on that burn, then the device is erased on the calling thread.
    // An erase that fails is reported for the slot (error 1006) and recorded.
    // True when the device was erased.
    bool reject(int index);

    // The used slots below bron_slot, ascending.
    std::vector<int> valid_slots() const;
    bool running() const { return running_.load(); }
    // The job of a slot (null without one).
    std::shared_ptr<flash_uart> job(int index) const;

private:
    void on_burn_ports(const json& burn_ports);
    // `slots`: the requested slots that are valid, in the order of the request.
    void sequence(std::string control_port, std::vector<int> slots, bool rebron,
                  job_parameters parameters);
    // Runs the sequence's command loop until FINISH, a failure or silence;
    // false when the control board failed.
    bool command_loop();
    // Every slot of the sequence without a final report gets one.
    void report_the_rest();
    // The slot's final report of this sequence is out.
    void final_report_out(int slot);
    bool rejected(int slot) const;
    void handle_answer(const board_answer& answer);
    void on_power_on(int slot, const board_answer& answer);
    bool power_on_next();
    void power_off(int slot);
    // The run's end, with `error` (and its message) when it ended for one.
    void total_finish(int error = 0, const std::string& message = "");
    int slot_count() const;
    // Runs `work` on a thread of its own, one operation per job at a time.
    bool run_on_thread(const std::shared_ptr<flash_uart>& job, std::function<void(flash_uart&)> work);

    data_notifyer& bus_;
    config_json_file& config_;

    mutable std::mutex map_mutex_;  // the slot map and the valid slots
    std::array<std::optional<std::string>, fixture_slot_count> slot_map_;
    std::vector<int> valid_;

    mutable std::mutex jobs_mutex_;
    std::vector<std::shared_ptr<flash_uart>> jobs_;  // one entry per slot below bron_slot

    // The sequence thread's own.
    std::vector<int> sequence_slots_;
    int position_ = -1;
    std::set<int> to_finish_;
    std::vector<int> synchronised_;
    // Slots the sequence thread knows to be powered off (by FINISH or
    // REQUEST_POWEROFF); any other slot is powered off before its power-on,
    // so a device left powered by an earlier process boots afresh.
    std::set<int> known_off_;
    // Power-offs sent and not yet answered, and the slot whose power-on
    // waits for them: the power-on goes out only once every power-off before
    // it is done (a PARDON puts a command behind those queued after it).
    int offs_outstanding_ = 0;
    int power_on_waiting_ = -1;

    // Slots of the running sequence still to send their final report, and
    // those the line client rejected; read by the manager's threads.
    mutable std::mutex verdicts_mutex_;
    std::condition_variable reported_;
    std::set<int> awaited_;
    std::set<int> rejected_;
    std::set<int> run_slots_;  // the last sequence's slots

    std::atomic<bool> running_{false};
    std::atomic<bool> stop_requested_{false};
    std::atomic<bool> closing_{false};
    std::thread sequence_thread_;

    worker_threads workers_;

    std::unique_ptr<uart_stm32> board_;  // made last: its poller reports at once
};

}  // namespace corvane
