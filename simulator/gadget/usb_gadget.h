#pragma once
// A USB device made by the running Linux kernel's gadget framework: a
// configfs gadget with one FunctionFS function, bound to a USB device
// controller (on a test machine the dummy_hcd module's, whose host side is
// the same kernel). The host side sees a real USB device with the ids and
// serial number given here, its drivers bind to it, and every transfer to
// the function's endpoints arrives at the handlers in this process.
//
// Needs root, configfs mounted at /sys/kernel/config and the libcomposite and
// usb_f_fs modules.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace corvane::sim {

struct gadget_identity {
    std::uint16_t vendor_id = 0;
    std::uint16_t product_id = 0;
    std::uint16_t device_release = 0x0100;  // bcdDevice
    std::string manufacturer;
    std::string product;
    std::string serial_number;
};

// The USB device controllers of this machine (/sys/class/udc), sorted.
std::vector<std::string> usb_device_controllers();
// The first of them no gadget in configfs is bound to; empty when none is free.
std::string free_usb_device_controller();

// An open FunctionFS instance: ep0 and the endpoint files in descriptor order.
struct ffs_endpoints {
    int ep0 = -1;
    std::vector<int> endpoints;
};

// What runs the function: called on a thread of its own for each endpoint
// loop the function asks for. `stopping` turns true when the gadget goes;
// a blocked read or write then fails with EINTR.
using endpoint_loop = std::function<void(const ffs_endpoints& files, const std::atomic<bool>& stopping)>;

struct ffs_function {
    // Instead of FunctionFS, one of the kernel's own functions of this type
    // ("acm": a serial port whose device side is /dev/ttyGS<port_num>);
    // the rest below is then unused.
    std::string kernel_function;
    std::vector<std::uint8_t> descriptors;  // FunctionFS descriptors blob (v2)
    std::vector<std::uint8_t> strings;      // FunctionFS strings blob
    std::size_t endpoint_count = 0;
    // Answers the class and vendor control requests FunctionFS hands over
    // (`setup` is the 8-byte request; returns the data of an IN request,
    // nothing to stall it). OUT requests' data is passed in `data`.
    std::function<std::optional<std::vector<std::uint8_t>>(const std::uint8_t* setup,
                                                            const std::vector<std::uint8_t>& data)>
        control;
    std::vector<endpoint_loop> loops;  // one thread each
};

// One interface of a function: its class triple, a bulk IN and a bulk OUT
// endpoint (in that order among the endpoint files), and its name (string 1
// onward, in interface order).
struct ffs_interface {
    std::uint8_t interface_class = 0;
    std::uint8_t subclass = 0;
    std::uint8_t protocol = 0;
    std::string name;
};

// The FunctionFS descriptors (full and high speed) and strings of a function
// made of `interfaces`; `flags` are extra FunctionFS flags
// (FUNCTIONFS_ALL_CTRL_RECIP to be handed the vendor requests to the device).
std::vector<std::uint8_t> ffs_descriptors(const std::vector<ffs_interface>& interfaces, std::uint32_t flags = 0);
std::vector<std::uint8_t> ffs_strings(const std::vector<ffs_interface>& interfaces);

class usb_gadget {
public:
    // Creates gadget `name` (a plain file name) in configfs, mounts its
    // function's FunctionFS under `mount_dir`, writes the descriptors, starts
    // the loops and binds the gadget to controller `udc`. Nothing, with
    // `error` set, when any step fails (what was made is taken down again).
    static std::unique_ptr<usb_gadget> start(const std::string& name, const gadget_identity& identity,
                                             ffs_function function, const std::string& udc,
                                             const std::filesystem::path& mount_dir, std::string& error);
    // Unbinds, stops the loops and takes the gadget down.
    ~usb_gadget();
    usb_gadget(const usb_gadget&) = delete;
    usb_gadget& operator=(const usb_gadget&) = delete;

    const std::string& udc() const { return udc_; }
    // The configfs folder of the gadget's function.
    std::filesystem::path function_dir() const;
    // Unbinds the gadget from its controller and binds it again at once: to
    // the host the device leaves and comes back on the same port.
    bool rebind();
    // Unbinds it for good: to the host the device leaves. Safe from the
    // gadget's own threads.
    bool unbind();

private:
    usb_gadget() = default;
    bool bind(bool on);
    void control_loop();
    void take_down();

    std::string name_;
    std::string function_name_;  // "ffs.<name>", "acm.<name>"
    std::string udc_;
    std::filesystem::path gadget_dir_;
    std::filesystem::path mount_point_;
    bool mounted_ = false;
    ffs_function function_;
    ffs_endpoints files_;
    std::atomic<bool> stopping_{false};
    std::vector<std::thread> threads_;
};

}  // namespace corvane::sim
