#pragma once
// The developer-mode burn manager: turns protocol requests into calls on the
// engineer USB loader, the serial console channel and the PSM image bridge,
// and every event on its bus into a response.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "burn_service/manager_core.h"
#include "runtime/config_json_file.h"
#include "runtime/json.h"
#include "runtime/notifier.h"
#include "runtime/version.h"

namespace corvane {

class engineer_devices_loader;
class PortPoller;
class SerialChannel;

// What changed in this version (program_version is in runtime/version.h).
inline constexpr const char* program_version_description =
    "Burning over USB with identity allocation and PSM merging.\n"
    "Serial debug console.\n"
    "PSM variable editing of up files.";

class burn_manager : public manager_core {
public:
    using callback_function = std::function<void(const std::string&)>;
    // Asks the user for a file; returns its path, or "" when cancelled.
    using file_chooser = std::function<std::string()>;

    // `auto_burn` false: devices that arrive are never burned on their own,
    // whatever auto_download says (a client that burns only when asked; the
    // stored setting stays as it is).
    burn_manager(send_function send_out, callback_function callback, std::string version,
                 file_chooser choose_file = {}, bool auto_burn = true);
    ~burn_manager() override;

    // Handles one request text on the caller's thread.
    using manager_base::request;
    void request(const std::string& text, std::stop_token requester) override;

private:
    void handle_event(notify_event& event) override;
    // Merges a start_bron_update event into the Item of its slot.
    void update_item(const json& payload);
    void set_config(const json& payload);
    void start_bron(const json& payload);
    void stop_bron(const json& payload);
    void start_serial(const json& payload);
    void psm_get(const json& payload);
    void psm_set(const json& payload);
    void select_file();
    // The answer to a device request while the device bridge is missing.
    json bridge_failure() const;
    // Follows an attach or detach of a device (a slot_polling event).
    void follow_slots(const json& payload);

    std::string version_;
    std::string client_identifier_;
    config_json_file& config_;

    // The Items, one per slot, and the attached devices' volumes in slot
    // order (event thread only). When a device leaves, the loader moves the
    // later devices up one slot; their Items move with them.
    std::vector<json> items_;
    std::vector<std::string> attached_;

    callback_function callback_func_;
    file_chooser choose_file_;

    std::string bridge_error_;  // why the device bridge is missing ("" when loaded)
    std::unique_ptr<engineer_devices_loader> loader_;  // null without the device bridge
    std::unique_ptr<PortPoller> poller_;
    std::unique_ptr<SerialChannel> serial_;
};

}  // namespace corvane
