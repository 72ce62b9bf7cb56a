// DRAVIS: the mass-storage bridge. Reports USB devices that come and go and
// carries 16-byte vendor command blocks to them. With CORVANE_SIM naming a
// simulator folder it talks to corvane-sim; otherwise to real devices.

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <type_traits>

#include "dev_msg.h"
#include "dravis_wire/crc16.h"
#include "real_backend.h"
#include "sim_backend.h"

namespace {

using corvane::DevMsg;
namespace dravis = corvane::dravis;
namespace sim_wire = corvane::sim_wire;

// This equals the size of the block in transfer, so the copy there cannot run past its end.
constexpr int max_command_length = 16;

// Keeps two simultaneous calls of mass_storage_init from building a back end each. The other
// exports do not take it; they only load the atomic pointer.
std::mutex init_mutex;
// Set once by mass_storage_init and never destroyed: host threads may still
// call in while the process exits.
std::atomic<dravis::backend*> active_backend{nullptr};

// The back end itself outlives the process, but its watching thread is ended
// when the library's statics go: a thread still polling while the process
// exits races the exit handlers (LeakSanitizer's check among them).
struct watching_stopped_at_exit {
    ~watching_stopped_at_exit() {
        if (dravis::backend* backend = active_backend.load()) {
            backend->stop_watching();
        }
    }
} stop_watching_at_exit;

// An empty CORVANE_SIM counts as unset. The variable is read only while a back end is being made,
// so changing it after a successful init has no effect.
std::unique_ptr<dravis::backend> make_backend(const char* vendor, const char* product) {
    const char* sim_dir = std::getenv("CORVANE_SIM");
    if (sim_dir != nullptr && *sim_dir != '\0') {
        return std::make_unique<dravis::sim_backend>(sim_dir, vendor, product);
    }
    return dravis::make_real_backend(vendor, product);
}

// Checks the host's arguments for both directions before the back end sees them. A command of 1 to
// 16 bytes is accepted and 17 is refused; data may be null only when data_len is 0.
int transfer(const DevMsg* msg, int cmd_len, const unsigned char* cmd, int data_len, unsigned char* data,
             sim_wire::data_direction direction_with_data) {
    dravis::backend* backend = active_backend.load();
    if (backend == nullptr || msg == nullptr || cmd == nullptr || cmd_len < 1 || cmd_len > max_command_length ||
        data_len < 0 || (data_len > 0 && data == nullptr)) {
        return 0;
    }
    // Shorter blocks are padded with zeros to the 16 bytes the devices read.
    std::array<std::uint8_t, 16> block{};
    // With cmd_len 6, bytes 0 to 5 come from cmd and bytes 6 to 15 stay zero.
    std::copy_n(cmd, cmd_len, block.begin());
    // Without data the direction is none, whichever export was called, so a read and a write with
    // data_len 0 send the same request.
    const auto direction = data_len > 0 ? direction_with_data : sim_wire::data_direction::none;
    // The volume text alone selects the device; the other fields of the record are not looked at
    // here.
    const auto volume = corvane::dev_msg_text(msg->volume);
    return backend->transfer(volume, block, direction,
                             std::span<std::uint8_t>(data, static_cast<std::size_t>(data_len)))
               ? 1
               : 0;
}

}  // namespace

extern "C" {

// Once a back end is in place, further calls return 1 and ignore their vendor and product. A
// failed call leaves the pointer null, so the host can try again. Null names are passed on as
// empty strings.
__attribute__((visibility("default"))) int mass_storage_init(const char* vendor, const char* product) {
    const std::lock_guard lock(init_mutex);
    if (active_backend.load() != nullptr) {
        return 1;
    }
    auto backend = make_backend(vendor != nullptr ? vendor : "", product != nullptr ? product : "");
    if (!backend) {
        return 0;
    }
    // The pointer is published only after the back end is fully built, so a thread that sees it
    // can use it without taking init_mutex.
    active_backend.store(backend.release());
    return 1;
}

__attribute__((visibility("default"))) int mass_storage_set_working_mode(const char16_t* mode) {
    // Both back ends serve every mode alike; the mode only has to be given.
    return mode != nullptr ? 1 : 0;
}

// Before a successful init this gives 0, the same as having no pending events.
__attribute__((visibility("default"))) int mass_storage_size(int kind) {
    dravis::backend* backend = active_backend.load();
    return backend != nullptr ? backend->size(kind) : 0;
}

// The order of the tests matters: msg is dereferenced only after both pointers are known to be
// set. A result of 1 means an event was taken from the back end, so the host must use it now.
__attribute__((visibility("default"))) int mass_storage_get(int kind, DevMsg* msg) {
    dravis::backend* backend = active_backend.load();
    return backend != nullptr && msg != nullptr && backend->get(kind, *msg) ? 1 : 0;
}

__attribute__((visibility("default"))) int mass_storage_device_read(const DevMsg* msg, int cmd_len,
                                                                    const unsigned char* cmd, int data_len,
                                                                    unsigned char* data) {
    return transfer(msg, cmd_len, cmd, data_len, data, sim_wire::data_direction::in);
}

// The data is only sent, yet the pointer is not const because reading and writing share one
// function type, which the assertions below check.
__attribute__((visibility("default"))) int mass_storage_device_write(const DevMsg* msg, int cmd_len,
                                                                     const unsigned char* cmd, int data_len,
                                                                     unsigned char* data) {
    return transfer(msg, cmd_len, cmd, data_len, data, sim_wire::data_direction::out);
}

// Needs no back end, so it works before mass_storage_init. Empty input is valid even with null
// data and goes on as an empty span.
__attribute__((visibility("default"))) int mass_storage_calc_data_crc16(const unsigned char* data, int len) {
    if (len < 0 || (len > 0 && data == nullptr)) {
        return 0;
    }
    return sim_wire::mass_storage_crc16(std::span<const std::uint8_t>(data, static_cast<std::size_t>(len)));
}

}  // extern "C"

// The exports keep the signatures the engine binds to.
static_assert(std::is_same_v<decltype(&mass_storage_init), corvane::mass_storage_init_fn>);
// C linkage keeps parameter types out of the symbol names, so a changed signature would still link
// and then be called wrongly. These checks stop the build instead.
static_assert(std::is_same_v<decltype(&mass_storage_set_working_mode), corvane::mass_storage_set_working_mode_fn>);
static_assert(std::is_same_v<decltype(&mass_storage_size), corvane::mass_storage_size_fn>);
static_assert(std::is_same_v<decltype(&mass_storage_get), corvane::mass_storage_get_fn>);
static_assert(std::is_same_v<decltype(&mass_storage_device_read), corvane::mass_storage_device_io_fn>);
static_assert(std::is_same_v<decltype(&mass_storage_device_write), corvane::mass_storage_device_io_fn>);
static_assert(std::is_same_v<decltype(&mass_storage_calc_data_crc16), corvane::mass_storage_calc_data_crc16_fn>);
