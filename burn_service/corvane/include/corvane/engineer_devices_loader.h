#pragma once
// Finds the devices plugged in over USB in developer mode, keeps one USB burn
// job per device (slot index = position in arrival order), and runs downloads,
// uploads and erases on them, each on a thread of its own.

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "corvane/flash_usb.h"
#include "runtime/burn_settings.h"
#include "runtime/config_json_file.h"
#include "runtime/notifier.h"
#include "runtime/worker_threads.h"

namespace corvane {

class mass_storage_dll_loader;

class engineer_devices_loader {
public:
    // Switches the bridge to engineer mode and starts the discovery thread.
    // With `auto_burn` false an arriving device is never burned on its own,
    // whatever auto_download says.
    engineer_devices_loader(data_notifyer& bus, config_json_file& config,
                            const mass_storage_dll_loader& bridge, bool auto_burn = true);
    // Stops discovery, asks every running device operation to stop and waits
    // for them (each ends with its final report).
    ~engineer_devices_loader();
    engineer_devices_loader(const engineer_devices_loader&) = delete;
    engineer_devices_loader& operator=(const engineer_devices_loader&) = delete;

    // Burns the device of `index` with the image `parameters` name (or
    // erases it when they say erase only). False when the image is missing.
    // `force` burns an image of another chip, or a truncated one, that the
    // job would otherwise refuse (error 1209). A device that arrives while
    // auto_download is on is burned with the settings in force then.
    bool download(int index, const job_parameters& parameters, bool force = false);
    // Reads the device back into `up_file_path`, as long as `parameters` say.
    void upload(int index, const std::string& up_file_path, const job_parameters& parameters);
    void erase(int index);
    // Asks the running operation of the device of `index` to stop; nothing
    // when the index has no device or the device is idle.
    void stop(int index);
    // The same for every device, also those removed while their operation runs.
    void stop_all();

    // Snapshot of the attached devices in slot order.
    struct device_info {
        int index;
        std::string volume;
        std::string chip;
    };
    std::vector<device_info> devices() const;

private:
    using job_ptr = std::shared_ptr<flash_usb>;
    using operation = std::function<void(flash_usb&, const std::string&)>;

    void discovery_loop();
    // Each takes one pending event of its kind; false when the bridge holds none.
    bool take_arrival();
    bool take_removal();
    bool idle_wait();
    bool stopping();
    job_ptr job_at(int index) const;
    // Runs `op` on a thread of its own unless the job is already busy.
    void start(int index, const std::string& argument, operation op);

    data_notifyer& bus_;
    config_json_file& config_;
    const mass_storage_dll_loader& bridge_;
    const bool auto_burn_;

    mutable std::mutex devices_mutex_;
    std::vector<job_ptr> devices_;

    worker_threads workers_;

    std::mutex stop_mutex_;
    std::condition_variable stop_cv_;
    bool stopping_ = false;
    std::thread discovery_;
};

}  // namespace corvane
