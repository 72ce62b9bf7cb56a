#pragma once
// A simulated USB device presented as a real USB mass-storage device: a
// gadget with the device's USB ids and serial number and one Bulk-Only
// Transport interface (class 08, subclass 06 SCSI, protocol 50), whose
// command blocks go to the device model.

#include <functional>
#include <memory>
#include <string>

#include "gadget/usb_gadget.h"

namespace corvane::sim {

class usb_device;

// `on_leave` is called (on the gadget's own thread, once) when the device
// asks to leave after a command; it must not take the gadget down itself.
std::unique_ptr<usb_gadget> present_mass_storage(std::shared_ptr<usb_device> device, const std::string& udc,
                                                 const std::filesystem::path& mount_dir,
                                                 std::function<void()> on_leave, std::string& error);

}  // namespace corvane::sim
