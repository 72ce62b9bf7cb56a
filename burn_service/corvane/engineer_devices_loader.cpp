/*
 * Keeps a list of the storage devices the bridge reports and runs operations on them, one at a
 * time per device. A discovery thread takes arrivals and removals from the bridge, updates
 * devices_ under devices_mutex_ and writes a slot_polling event for a device that joins or leaves.
 * Download, upload and erase requests go through start(), which looks up the job by index, claims
 * it and hands the work to workers_. An index is a position in devices_, so it shifts down when an
 * earlier device leaves, while a running operation holds the job itself.
 */
#include "corvane/engineer_devices_loader.h"

#include <algorithm>
#include <filesystem>

#include "dev_msg.h"
#include "corvane/mass_storage_dll_loader.h"
#include "runtime/job_event.h"
#include "runtime/protocol.h"
#include "runtime/utility.h"

namespace corvane {
namespace {
constexpr int kind_removal = 0;
constexpr int kind_arrival = 1;
}  // namespace

engineer_devices_loader::engineer_devices_loader(data_notifyer& bus, config_json_file& config,
                                                 const mass_storage_dll_loader& bridge,
                                                 bool auto_burn)
    : bus_(bus), config_(config), bridge_(bridge), auto_burn_(auto_burn) {
    // The mode is set before the thread starts, because discovery_loop() asks the bridge for
    // devices at once.
    bridge_.set_working_mode(u"engineer");
    discovery_ = std::thread([this] { discovery_loop(); });
}

// Discovery is joined before the workers: its last pass may still start an automatic burn, which
// join_all() then has to cover.
engineer_devices_loader::~engineer_devices_loader() {
    {
        // Set under the mutex, so that idle_wait() cannot check the flag, miss the notification
        // and sleep its full second.
        std::lock_guard lock(stop_mutex_);
        stopping_ = true;
    }
    stop_cv_.notify_all();
    if (discovery_.joinable()) discovery_.join();
    workers_.join_all();
}

void engineer_devices_loader::stop(int index) {
    // The copied pointer keeps the job alive if the device leaves meanwhile. An unknown index is
    // ignored, and the call does not wait for the operation to end.
    if (job_ptr job = job_at(index)) job->request_stop();
}

void engineer_devices_loader::stop_all() {
    workers_.stop_running();
}

// Sleeps one second unless stopped first; false when stopping.
bool engineer_devices_loader::idle_wait() {
    std::unique_lock lock(stop_mutex_);
    return !stop_cv_.wait_for(lock, std::chrono::seconds(1), [&] { return stopping_; });
}

bool engineer_devices_loader::stopping() {
    std::lock_guard lock(stop_mutex_);
    return stopping_;
}

// Each pass takes one arrival and then one removal for as long as the bridge
// holds either, so devices plugged together join at once, in the bridge's
// order, and an unplug queued behind them is taken between them as it would
// be one pass at a time. Only a pass that finds both queues empty sleeps.
void engineer_devices_loader::discovery_loop() {
    for (;;) {
        if (stopping()) return;
        const bool arrived = take_arrival();
        const bool removed = take_removal();
        if (!arrived && !removed && !idle_wait()) return;
    }
}

// Returns true when a message was taken, which makes discovery_loop() look again without sleeping.
bool engineer_devices_loader::take_arrival() {
    if (bridge_.size(kind_arrival) <= 0) return false;
    DevMsg msg{};
    if (!bridge_.get(kind_arrival, msg)) return false;
    std::string pid = dev_msg_text(msg.pid), vid = dev_msg_text(msg.vid);
    std::string path = dev_msg_text(msg.path), volume = dev_msg_text(msg.volume);
    // The job keeps what it takes once (rf_check, restore_factory) from now until the device leaves.
    const json settings = config_.get_all();
    job_ptr job;
    int index;
    {
        std::lock_guard lock(devices_mutex_);
        // The new index is the length before push_back: with devices 0 and 1 present, the next one
        // is 2.
        index = static_cast<int>(devices_.size());
        job = std::make_shared<flash_usb>(bus_, config_, job_parameters_of(settings), bridge_, index,
                                          pid, vid, path, volume, dev_msg_serial(msg));
        // The identity is complete before other threads can see the job: once
        // published, only its power flag and index change.
        job->set_attrib(pid, vid, path, volume, true);
        devices_.push_back(job);
    }
    console_line("append device path:" + path + ", vol:" + volume);
    bus_.write(event_type::slot_polling,
               json{{"slot", volume},
                    {"slot_on", true},
                    {"error_code", 0},
                    {"error_message",
                     "chip name: " + (job->chip_name().empty() ? "unknown" : job->chip_name())}});
    // The index still fits here, because removals are taken by this same thread and none can have
    // shifted the list since push_back.
    if (auto_burn_ && auto_download_on(settings)) download(index, job_parameters_of(settings));
    return true;
}

bool engineer_devices_loader::take_removal() {
    if (bridge_.size(kind_removal) <= 0) return false;
    DevMsg msg{};
    if (!bridge_.get(kind_removal, msg)) return false;
    std::string volume = dev_msg_text(msg.volume);
    // Keeps the job alive after its erase from the list, for the power flag and the path used
    // below.
    job_ptr gone;
    {
        std::lock_guard lock(devices_mutex_);
        auto it = std::find_if(devices_.begin(), devices_.end(),
                               [&](const job_ptr& job) { return job->volume() == volume; });
        // An unknown volume still counts as a pass that did something: its message is consumed and
        // another may be waiting.
        if (it == devices_.end()) return true;
        gone = *it;
        gone->detach();
        devices_.erase(it);
        // Closes the gap so that index and position agree again: when device 0 of three leaves, 1
        // and 2 become 0 and 1.
        for (size_t i = 0; i < devices_.size(); ++i) devices_[i]->set_index(static_cast<int>(i));
    }
    gone->set_power(false);
    console_line("remove device path:" + gone->path() + ", vol:" + volume);
    bus_.write(event_type::slot_polling, json{{"slot", volume}, {"slot_on", false}});
    return true;
}

engineer_devices_loader::job_ptr engineer_devices_loader::job_at(int index) const {
    std::lock_guard lock(devices_mutex_);
    if (index < 0 || index >= static_cast<int>(devices_.size())) return nullptr;
    return devices_[static_cast<size_t>(index)];
}

std::vector<engineer_devices_loader::device_info> engineer_devices_loader::devices() const {
    std::lock_guard lock(devices_mutex_);
    std::vector<device_info> out;
    for (const auto& job : devices_) out.push_back({job->index(), job->volume(), job->chip_name()});
    return out;
}

void engineer_devices_loader::start(int index, const std::string& argument, operation op) {
    job_ptr job = job_at(index);
    if (!job) return;
    // Claimed on the caller's thread, so a second request for a busy device is refused at once
    // instead of queued. The worker gives the claim back with end().
    if (!job->try_begin()) {
        console_line("device " + job->volume() + " is busy; request refused");
        job->report_refused();
        return;
    }
    workers_.start(
        [job, argument, op] {
            op(*job, argument);
            job->end();
        },
        [job] { job->request_stop(); });
}

// True means that the request passed the file check, not that a burn began: start() may still find
// no such device or a busy one. With erase_only set, the image path is not looked at.
bool engineer_devices_loader::download(int index, const job_parameters& parameters, bool force) {
    if (parameters.erase_only) {
        erase(index);
        return true;
    }
    const std::string& path = parameters.image_path;
    std::error_code ec;
    // The error_code form does not throw; a path that cannot be examined counts as missing.
    if (path.empty() || !std::filesystem::is_regular_file(path, ec)) {
        bus_.write(event_type::start_bron_update,
                   to_json(job_event{.index = index,
                                     .is_success = false,
                                     .error_code = corvane::error_code::image_missing,
                                     .error_message = "要烧录的文件不存在.",
                                     .percent = 0}));
        return false;
    }
    start(index, path,
          [force](flash_usb& job, const std::string& file) { job.download_image(file, force); });
    return true;
}

void engineer_devices_loader::upload(int index, const std::string& up_file_path,
                                     const job_parameters& parameters) {
    // The parameters are copied into the operation, which outlives this call.
    start(index, up_file_path, [parameters](flash_usb& job, const std::string& file) {
        job.upload_only(file, parameters);
    });
}

void engineer_devices_loader::erase(int index) {
    start(index, "", [](flash_usb& job, const std::string&) { job.erase_only(); });
}

}  // namespace corvane
