/*
 * Builds a USB device through configfs and, unless one of the kernel's own functions is asked for,
 * serves it from this process over FunctionFS. Starting creates the folders, hands the descriptor
 * and string blobs to ep0, opens the endpoint files, starts the threads and binds to the
 * controller last. From then on the control loop passes ep0 requests to the function's handler
 * while the endpoint loops work on the shared files. Teardown raises the shared stopping flag,
 * unbinds, wakes and joins the threads, and only then closes files and removes folders; a start
 * that fails midway goes through the same teardown.
 */
#include "gadget/usb_gadget.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <linux/usb/ch9.h>
#include <linux/usb/functionfs.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <system_error>

#include <fmt/format.h>

namespace corvane::sim {
namespace {

namespace fs = std::filesystem;

// The outcome of a control-stage transfer on ep0 shows in the next event the
// kernel hands over (a stall, a host that has gone), so it is not looked at here.
void ep0_done(ssize_t) {}

const fs::path configfs_gadgets = "/sys/kernel/config/usb_gadget";
const fs::path udc_class = "/sys/class/udc";

// The signal that wakes a loop blocked in a read or write on an endpoint
// file; its handler does nothing, and it is installed without SA_RESTART so
// that the call fails with EINTR.
constexpr int wake_signal = SIGUSR2;

void ignore_signal(int) {}

// The function-local static makes the installation happen once per process, however many gadgets
// start. It has to precede the first wake signal, because the default action of SIGUSR2 ends the
// process.
void install_wake_handler() {
    static const bool installed = [] {
        struct sigaction action {};
        action.sa_handler = ignore_signal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = 0;
        ::sigaction(wake_signal, &action, nullptr);
        return true;
    }();
    (void)installed;
}

// A new thread inherits the signal mask of its creator. If that thread had SIGUSR2 blocked, the
// loop would never be interrupted and the join in take_down would hang, so each loop thread calls
// this first.
void unblock_wake_signal() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, wake_signal);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

// The text goes out in a single write, since configfs treats one write as one value; a short write
// therefore counts as failure and is not continued.
bool write_attribute(const fs::path& file, const std::string& text, std::string& error) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        error = fmt::format("{}: {}", file.string(), std::strerror(errno));
        return false;
    }
    const ssize_t written = ::write(fd, text.data(), text.size());
    // Kept before close, which may overwrite errno.
    const int saved = errno;
    ::close(fd);
    if (written != static_cast<ssize_t>(text.size())) {
        error = fmt::format("{}: cannot write \"{}\": {}", file.string(), text, std::strerror(saved));
        return false;
    }
    return true;
}

// An existing folder is an error here (EEXIST), so a gadget name already in use makes start fail
// instead of being taken over.
bool make_dir(const fs::path& dir, std::string& error) {
    if (::mkdir(dir.c_str(), 0755) != 0) {
        error = fmt::format("{}: {}", dir.string(), std::strerror(errno));
        return false;
    }
    return true;
}

// Despite the loop the name suggests, this is one write: FunctionFS takes each blob whole, so a
// partial write is a failure.
bool write_all(int fd, const std::vector<std::uint8_t>& bytes) {
    return ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
}

void put_le16(std::vector<std::uint8_t>& out, std::uint16_t value) {
    out.push_back(static_cast<std::uint8_t>(value));
    out.push_back(static_cast<std::uint8_t>(value >> 8));
}

// Low half first: 0x12345678 is appended as 78 56 34 12.
void put_le32(std::vector<std::uint8_t>& out, std::uint32_t value) {
    put_le16(out, static_cast<std::uint16_t>(value));
    put_le16(out, static_cast<std::uint16_t>(value >> 16));
}

// The interface and endpoint descriptors of one speed.
void put_speed(std::vector<std::uint8_t>& out, const std::vector<ffs_interface>& interfaces,
               std::uint16_t max_packet) {
    for (std::size_t i = 0; i < interfaces.size(); ++i) {
        const ffs_interface& it = interfaces[i];
        // The fixed 2 is the number of endpoints, and the last byte is the string index. Strings
        // count from 1, so interface 0 names string 1, in the order ffs_strings writes them.
        out.insert(out.end(), {USB_DT_INTERFACE_SIZE, USB_DT_INTERFACE, static_cast<std::uint8_t>(i), 0, 2,
                               it.interface_class, it.subclass, it.protocol, static_cast<std::uint8_t>(i + 1)});
        // Endpoint numbers stay unique across the function: interface 0 gets 0x81 (IN) and 0x02
        // (OUT), interface 1 gets 0x83 and 0x04.
        for (const std::uint8_t address : {static_cast<std::uint8_t>(USB_DIR_IN | (2 * i + 1)),
                                           static_cast<std::uint8_t>(USB_DIR_OUT | (2 * i + 2))}) {
            out.insert(out.end(), {USB_DT_ENDPOINT_SIZE, USB_DT_ENDPOINT, address, USB_ENDPOINT_XFER_BULK});
            put_le16(out, max_packet);
            out.push_back(0);  // bInterval
        }
    }
}

}  // namespace

std::vector<std::uint8_t> ffs_descriptors(const std::vector<ffs_interface>& interfaces, std::uint32_t flags) {
    std::vector<std::uint8_t> body;
    // Three descriptors per interface: the interface itself and its two endpoints. Both speeds
    // have the same layout and so the same count; only the bulk packet size differs, 64 against
    // 512 bytes.
    const auto count = static_cast<std::uint32_t>(interfaces.size() * 3);
    put_le32(body, count);  // full speed
    put_le32(body, count);  // high speed
    put_speed(body, interfaces, 64);
    put_speed(body, interfaces, 512);
    std::vector<std::uint8_t> out;
    put_le32(out, FUNCTIONFS_DESCRIPTORS_MAGIC_V2);
    // The length covers the whole blob including the 12 header bytes (magic, length, flags). For
    // one interface the body is 8 bytes of counts plus 2 * (9 + 7 + 7) = 46 bytes of descriptors,
    // which gives 12 + 54 = 66.
    put_le32(out, static_cast<std::uint32_t>(12 + body.size()));
    put_le32(out, FUNCTIONFS_HAS_FS_DESC | FUNCTIONFS_HAS_HS_DESC | flags);
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

std::vector<std::uint8_t> ffs_strings(const std::vector<ffs_interface>& interfaces) {
    std::vector<std::uint8_t> body;
    // The language code, US English, precedes the strings that belong to it.
    put_le16(body, 0x0409);
    for (const ffs_interface& it : interfaces) {
        body.insert(body.end(), it.name.begin(), it.name.end());
        body.push_back(0);
    }
    std::vector<std::uint8_t> out;
    put_le32(out, FUNCTIONFS_STRINGS_MAGIC);
    // The header is four 32-bit fields, 16 bytes. A single name "abc" makes a body of 2 + 3 + 1 =
    // 6 bytes and a length of 22.
    put_le32(out, static_cast<std::uint32_t>(16 + body.size()));
    put_le32(out, static_cast<std::uint32_t>(interfaces.size()));  // strings
    put_le32(out, 1);                                               // languages
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

std::vector<std::string> usb_device_controllers() {
    std::vector<std::string> names;
    std::error_code ec;
    // The error_code overloads keep a missing class folder from throwing; the result is then
    // simply an empty list.
    for (fs::directory_iterator it(udc_class, ec), end; !ec && it != end; it.increment(ec)) {
        names.push_back(it->path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::string free_usb_device_controller() {
    std::vector<std::string> taken;
    std::error_code ec;
    for (fs::directory_iterator it(configfs_gadgets, ec), end; !ec && it != end; it.increment(ec)) {
        std::ifstream in(it->path() / "UDC");
        std::string udc;
        // A gadget that is not bound has an empty line in its UDC attribute and takes nothing.
        // getline drops the newline, so the names compare equal to the folder names of the class.
        if (std::getline(in, udc) && !udc.empty()) taken.push_back(udc);
    }
    // The result is not reserved: it counts as taken only once a gadget is bound to it. A caller
    // that needs several controllers must bind each gadget before asking for the next.
    for (const std::string& udc : usb_device_controllers()) {
        if (std::find(taken.begin(), taken.end(), udc) == taken.end()) return udc;
    }
    return {};
}

std::unique_ptr<usb_gadget> usb_gadget::start(const std::string& name, const gadget_identity& identity,
                                              ffs_function function, const std::string& udc,
                                              const fs::path& mount_dir, std::string& error) {
    install_wake_handler();
    std::unique_ptr<usb_gadget> gadget(new usb_gadget);
    gadget->name_ = name;
    gadget->function_ = std::move(function);
    const fs::path dir = configfs_gadgets / name;
    if (!make_dir(dir, error)) return nullptr;
    // Set only after the folder was created here. When make_dir fails because another gadget owns
    // the name, the destructor sees an empty path and leaves that gadget alone.
    gadget->gadget_dir_ = dir;
    const fs::path config = dir / "configs" / "c.1";
    const std::string function_name =
        (gadget->function_.kernel_function.empty() ? std::string("ffs") : gadget->function_.kernel_function) + "." + name;
    const fs::path function_dir = dir / "functions" / function_name;
    gadget->function_name_ = function_name;
    // The chain stops at the first step that fails, so the error text is that step's. The strings
    // folder must exist before its three attributes can be written.
    const bool made =
        write_attribute(dir / "idVendor", fmt::format("0x{:04x}", identity.vendor_id), error) &&
        write_attribute(dir / "idProduct", fmt::format("0x{:04x}", identity.product_id), error) &&
        write_attribute(dir / "bcdDevice", fmt::format("0x{:04x}", identity.device_release), error) &&
        write_attribute(dir / "bcdUSB", "0x0200", error) && make_dir(dir / "strings" / "0x409", error) &&
        write_attribute(dir / "strings" / "0x409" / "manufacturer", identity.manufacturer, error) &&
        write_attribute(dir / "strings" / "0x409" / "product", identity.product, error) &&
        write_attribute(dir / "strings" / "0x409" / "serialnumber", identity.serial_number, error) &&
        make_dir(config, error) && write_attribute(config / "MaxPower", "100", error) &&
        make_dir(function_dir, error);
    if (!made) return nullptr;  // the destructor takes down what was made
    // The link in the configuration is what makes the function part of it.
    if (::symlink(function_dir.c_str(), (config / function_name).c_str()) != 0) {
        error = fmt::format("{}: {}", (config / function_name).string(), std::strerror(errno));
        return nullptr;
    }
    // Binding to the controller comes last: the host then enumerates the gadget.
    const auto bind_to_controller = [&] {
        // udc_ doubles as the mark that there is something to unbind. It is set first because bind
        // reads it, and cleared again on failure so that take_down skips the unbind.
        gadget->udc_ = udc;
        if (gadget->bind(true)) return true;
        error = fmt::format("cannot bind gadget {} to {}", name, udc);
        gadget->udc_.clear();
        return false;
    };
    // A kernel function needs no mount, endpoint files or threads, so the gadget is complete once
    // it is bound.
    if (!gadget->function_.kernel_function.empty()) {
        if (!bind_to_controller()) return nullptr;
        return gadget;
    }
    gadget->mount_point_ = mount_dir / name;
    std::error_code ec;
    fs::create_directories(gadget->mount_point_, ec);
    // The mount source has to equal the instance name, the part after "ffs." in the function
    // folder, for FunctionFS to connect the two.
    if (::mount(name.c_str(), gadget->mount_point_.c_str(), "functionfs", 0, nullptr) != 0) {
        error = fmt::format("cannot mount FunctionFS on {}: {}", gadget->mount_point_.string(), std::strerror(errno));
        return nullptr;
    }
    gadget->mounted_ = true;
    ffs_endpoints& files = gadget->files_;
    files.ep0 = ::open((gadget->mount_point_ / "ep0").c_str(), O_RDWR | O_CLOEXEC);
    // Descriptors first, then strings: FunctionFS expects this order, and the endpoint files
    // appear only after both were accepted.
    if (files.ep0 < 0 || !write_all(files.ep0, gadget->function_.descriptors) ||
        !write_all(files.ep0, gadget->function_.strings)) {
        error = fmt::format("FunctionFS {} refused the descriptors: {}", name, std::strerror(errno));
        return nullptr;
    }
    for (std::size_t i = 1; i <= gadget->function_.endpoint_count; ++i) {
        // Files are numbered from 1 in descriptor order and stored from index 0. With the layout
        // of ffs_descriptors, interface i has its IN file at 2 * i and its OUT file at 2 * i + 1.
        const int fd = ::open((gadget->mount_point_ / fmt::format("ep{}", i)).c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0) {
            error = fmt::format("FunctionFS {}: endpoint {}: {}", name, i, std::strerror(errno));
            return nullptr;
        }
        files.endpoints.push_back(fd);
    }
    // The threads keep this raw pointer and, below, references into function_.loops. Both hold
    // because the gadget lives on the heap, the loops are not changed after this point, and
    // take_down joins the threads before any member goes. The endpoint list is complete before the
    // first thread starts, so they read it without a lock.
    usb_gadget* self = gadget.get();
    gadget->threads_.emplace_back([self] {
        unblock_wake_signal();
        self->control_loop();
    });
    for (const endpoint_loop& loop : gadget->function_.loops) {
        gadget->threads_.emplace_back([self, &loop] {
            unblock_wake_signal();
            loop(self->files_, self->stopping_);
        });
    }
    if (!bind_to_controller()) return nullptr;
    return gadget;
}

bool usb_gadget::bind(bool on) {
    std::string error;
    // A lone newline clears the attribute, which unbinds the gadget. The error text is dropped;
    // callers get only success or failure.
    return write_attribute(gadget_dir_ / "UDC", on ? udc_ : std::string("\n"), error);
}

fs::path usb_gadget::function_dir() const { return gadget_dir_ / "functions" / function_name_; }

// If the unbind fails, the second bind is not tried.
bool usb_gadget::rebind() { return bind(false) && bind(true); }

bool usb_gadget::unbind() { return bind(false); }

void usb_gadget::control_loop() {
    // Events come one or several per read.
    usb_functionfs_event events[4];
    while (!stopping_) {
        const ssize_t got = ::read(files_.ep0, events, sizeof events);
        if (got < 0) {
            // EINTR is the wake signal: going back to the loop condition is what lets the thread
            // see stopping_. Other errors pause briefly so that a lasting one does not keep a core
            // busy.
            if (errno == EINTR) continue;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        // Only whole events are counted: a read of 24 bytes holds two 12-byte events. Events other
        // than SETUP need no answer and are passed over.
        for (std::size_t i = 0; i < static_cast<std::size_t>(got) / sizeof(usb_functionfs_event); ++i) {
            if (events[i].type != FUNCTIONFS_SETUP) continue;
            const usb_ctrlrequest& request = events[i].u.setup;
            const auto* setup = reinterpret_cast<const std::uint8_t*>(&request);
            // Multi-byte fields are little-endian as on the bus. The length is converted for use
            // here, while the handler gets the 8 raw bytes unconverted.
            const std::size_t length = __le16_to_cpu(request.wLength);
            if ((request.bRequestType & USB_DIR_IN) != 0) {
                auto answer = function_.control ? function_.control(setup, {}) : std::nullopt;
                if (answer) {
                    // The host accepts at most wLength bytes: an 18-byte answer to a request for 8
                    // is cut to 8, and a shorter answer is sent as it is.
                    answer->resize(std::min(answer->size(), length));
                    ep0_done(::write(files_.ep0, answer->data(), answer->size()));
                } else {
                    ep0_done(::read(files_.ep0, nullptr, 0));  // the wrong direction stalls
                }
            } else if (length > 0) {
                std::vector<std::uint8_t> data(length);
                // Reading the data stage already accepts the request, so the handler's result
                // cannot stall it and is not used. A failed read reaches the handler as empty
                // data.
                const ssize_t read = ::read(files_.ep0, data.data(), data.size());
                data.resize(read > 0 ? static_cast<std::size_t>(read) : 0);
                if (function_.control) function_.control(setup, data);
            } else if (function_.control && function_.control(setup, {})) {
                ep0_done(::read(files_.ep0, nullptr, 0));  // status stage
            } else {
                // With no data stage, a read acknowledges and a write is the wrong direction,
                // which stalls the request.
                ep0_done(::write(files_.ep0, nullptr, 0));
            }
        }
    }
}

void usb_gadget::take_down() {
    // Must come before the signals: a woken loop checks this flag to decide whether to end or to
    // read again.
    stopping_ = true;
    if (!udc_.empty()) bind(false);
    // Wake every loop blocked on an endpoint until all have ended.
    for (std::thread& thread : threads_) {
        const auto handle = thread.native_handle();
        std::atomic<bool> joined{false};
        std::thread waker([&] {
            while (!joined) {
                // One signal is not enough: if it lands after a loop has checked the flag but
                // before it enters its read, nothing is interrupted and the read blocks. Repeating
                // it every 5 ms catches the thread inside the call.
                pthread_kill(handle, wake_signal);
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
        thread.join();
        joined = true;
        waker.join();
    }
    threads_.clear();
    // Closed only after the joins, so no loop can touch a descriptor number that has been reused,
    // and before the unmount, which fails while files are open.
    for (const int fd : files_.endpoints) ::close(fd);
    files_.endpoints.clear();
    if (files_.ep0 >= 0) ::close(files_.ep0);
    files_.ep0 = -1;
    if (mounted_) ::umount(mount_point_.c_str());
    if (!mount_point_.empty()) ::rmdir(mount_point_.c_str());
    // An empty path means start never created a gadget folder.
    if (gadget_dir_.empty()) return;
    // configfs removes a folder only when nothing made by the user remains in or linked to it, so
    // the order is fixed: function link, configuration, function, strings, gadget. After a partial
    // start some of these calls fail on paths that were never made, and that is ignored.
    const fs::path config = gadget_dir_ / "configs" / "c.1";
    if (!function_name_.empty()) ::unlink((config / function_name_).c_str());
    ::rmdir((config / "strings" / "0x409").c_str());
    ::rmdir(config.c_str());
    if (!function_name_.empty()) ::rmdir(function_dir().c_str());
    ::rmdir((gadget_dir_ / "strings" / "0x409").c_str());
    ::rmdir(gadget_dir_.c_str());
}

usb_gadget::~usb_gadget() { take_down(); }

}  // namespace corvane::sim
