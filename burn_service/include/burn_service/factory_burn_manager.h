#pragma once
// The factory-mode burn manager: serves a production-line client. It owns the
// factory configuration store, a notifier bus and the factory UART loader;
// fetches the image to burn into "download.up", starts runs, passes the
// client's verdict per device back to the control board, and forwards every
// event as a response.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "burn_service/image_fetch.h"
#include "burn_service/manager_core.h"
#include "runtime/config_json_file.h"
#include "runtime/json.h"
#include "runtime/notifier.h"
#include "runtime/worker_threads.h"

namespace corvane {
class factory_devices_loader;
}

namespace corvane::factory {

class burn_manager : public manager_core {
public:
    using callback_function = std::function<void(const std::string&)>;

    burn_manager(send_function send_out, callback_function callback, std::string version,
                 image_fetch_limits fetch_limits = {});
    ~burn_manager() override;

    using manager_base::request;
    void request(const std::string& text, std::stop_token requester) override;

private:
    void handle_event(notify_event& event) override;
    // Merges a start_bron_update event into the Item of its slot.
    void update_item(const json& payload);
    // Fetching an image for a `requester` that goes away is abandoned.
    void set_config(json payload, const std::stop_token& requester);
    // Stores a set_config payload; a new firmware_bt_addr restarts the counter at 0.
    void store(json payload);
    void start_bron(const json& payload);
    void finish_bron(const json& payload);
    void rebuild_items();
    std::shared_ptr<factory_devices_loader> current_loader();

    std::string version_;
    image_fetch_limits fetch_limits_;
    config_json_file& config_;

    std::vector<json> items_;  // under state_mutex_: runs rebuild them on the request thread

    callback_function callback_func_;

    std::mutex loader_mutex_;
    std::shared_ptr<factory_devices_loader> loader_;

    // The rejected-device erasers, one per rejection.
    worker_threads erasers_;
};

}  // namespace corvane::factory
