#include "sim_backend.h"

#include <sys/socket.h>

#include <chrono>

#include "dravis_wire/device_record.h"

namespace corvane::dravis {
namespace {

using namespace std::chrono_literals;

constexpr auto reconnect_pause = 250ms;
// A server that accepts but never finishes its device list must not hang the caller.
constexpr auto first_list_limit = 3s;

}  // namespace

sim_backend::sim_backend(std::filesystem::path sim_dir, std::string vendor, std::string product)
    : socket_(sim_wire::usb_socket_path(sim_dir)), vendor_(std::move(vendor)), product_(std::move(product)) {
    // Started in the body, when the mutexes, the condition variable and the event queue the thread
    // uses already exist.
    watcher_ = std::thread([this] { watch(); });
    std::unique_lock lock(watch_mutex_);
    // Ends when the device list is complete, when the first attempt to connect fails, or at the
    // time limit. The predicate also covers a watcher that finished before this wait began.
    watch_changed_.wait_for(lock, first_list_limit, [this] { return first_pass_done_; });
}

sim_backend::~sim_backend() { stop_watching(); }

void sim_backend::stop_watching() {
    {
        const std::lock_guard lock(watch_mutex_);
        stopping_ = true;
        if (watch_fd_ >= 0) {
            ::shutdown(watch_fd_, SHUT_RDWR);
        }
    }
    watch_changed_.notify_all();
    const std::lock_guard lock(stop_mutex_);
    if (watcher_.joinable()) {
        watcher_.join();
    }
}

void sim_backend::watch() {
    for (;;) {
        const bool was_connected = watch_once();
        // Without the simulator its devices are gone.
        events_.remove_all();
        if (was_connected) {
            const std::lock_guard lock(links_mutex_);
            // Only the map forgets the links. A transfer still running keeps its link alive
            // through its own shared_ptr.
            links_.clear();
        }
        std::unique_lock lock(watch_mutex_);
        // Also set after a failed connection, so the constructor does not wait out its 3 seconds
        // when no simulator runs.
        first_pass_done_ = true;
        watch_changed_.notify_all();
        // Serves as both the pause before the next attempt and the stop signal: it returns true at
        // once when stopping_ is set, and false after 250 ms otherwise.
        if (watch_changed_.wait_for(lock, reconnect_pause, [this] { return stopping_; })) {
            return;
        }
    }
}

bool sim_backend::watch_once() {
    std::string error;
    sim_wire::unique_fd fd = sim_wire::connect_local(socket_, error);
    if (!fd.valid() || !sim_wire::write_frame(fd.get(), sim_wire::frame_kind::watch, std::string())) {
        return false;
    }
    {
        const std::lock_guard lock(watch_mutex_);
        // The destructor may have run before watch_fd_ was set and so had nothing to shut down.
        // Without this check the read below could block and the join would never return.
        if (stopping_) {
            return false;
        }
        watch_fd_ = fd.get();
    }
    while (auto frame = sim_wire::read_frame(fd.get())) {
        // Handled before the JSON parsing because this frame carries no device.
        if (frame->kind == sim_wire::frame_kind::snapshot_end) {
            const std::lock_guard lock(watch_mutex_);
            first_pass_done_ = true;
            watch_changed_.notify_all();
            continue;
        }
        const auto device = sim_wire::device_record::from_json(frame->text());
        if (!device) {
            continue;
        }
        if (frame->kind == sim_wire::frame_kind::arrival && wanted(*device)) {
            events_.arrived(*device);
        } else if (frame->kind == sim_wire::frame_kind::removal) {
            // Dropped before the removal is queued, so a caller that has seen the event cannot
            // pick up the old connection. Removals are not filtered by wanted.
            drop_link(device->volume);
            events_.removed(device->volume);
        }
    }
    const std::lock_guard lock(watch_mutex_);
    // Cleared while fd is still open, so the destructor cannot shut down a number that has been
    // closed and reused.
    watch_fd_ = -1;
    return true;
}

bool sim_backend::wanted(const sim_wire::device_record& device) const {
    return device.vendor == vendor_ && device.product == product_;
}

// Only creates the entry. Connecting is left to transfer under the link's own mutex, so a slow
// connection to one device does not hold up the others.
std::shared_ptr<sim_backend::device_link> sim_backend::link_for(const std::string& volume) {
    const std::lock_guard lock(links_mutex_);
    auto& link = links_[volume];
    if (!link) {
        link = std::make_shared<device_link>();
    }
    return link;
}

void sim_backend::drop_link(const std::string& volume) {
    const std::lock_guard lock(links_mutex_);
    links_.erase(volume);
}

// The caller must hold link.mutex. Each failure resets the descriptor, so a valid one means that
// the server has accepted this volume.
bool sim_backend::open_link(device_link& link, const std::string& volume) const {
    std::string error;
    link.fd = sim_wire::connect_local(socket_, error);
    if (!link.fd.valid() || !sim_wire::write_frame(link.fd.get(), sim_wire::frame_kind::open_device, volume)) {
        link.fd.reset();
        return false;
    }
    const auto answer = sim_wire::read_frame(link.fd.get());
    const auto result = answer && answer->kind == sim_wire::frame_kind::result
                            ? sim_wire::command_result::decode(answer->body)
                            : std::nullopt;
    if (!result || !result->ok) {
        link.fd.reset();
        return false;
    }
    return true;
}

bool sim_backend::transfer(const std::string& volume, std::span<const std::uint8_t, 16> block,
                           sim_wire::data_direction direction, std::span<std::uint8_t> data) {
    sim_wire::command_request request;
    std::copy(block.begin(), block.end(), request.block.begin());
    request.direction = direction;
    request.length = static_cast<std::uint32_t>(data.size());
    // The data goes out straight from the caller's buffer.
    const std::span<const std::uint8_t> outgoing =
        direction == sim_wire::data_direction::out ? std::span<const std::uint8_t>(data) : std::span<const std::uint8_t>();

    const auto link = link_for(volume);
    const std::lock_guard lock(link->mutex);
    if (!link->fd.valid() && !open_link(*link, volume)) {
        return false;
    }
    // For broken exchanges: a late or partial answer could be taken for the next command's, so the
    // connection is dropped and the next transfer opens a new one.
    const auto fail = [&] {
        link->fd.reset();
        return false;
    };
    if (!sim_wire::write_frame(link->fd.get(), sim_wire::frame_kind::command, request.encode_header(), outgoing)) {
        return fail();
    }
    const auto answer = sim_wire::read_frame(link->fd.get());
    if (!answer || answer->kind != sim_wire::frame_kind::result) {
        return fail();
    }
    const auto result = sim_wire::command_result::decode(answer->body);
    if (!result) {
        return fail();
    }
    const std::size_t expected = direction == sim_wire::data_direction::in ? data.size() : 0;
    // Here a whole result frame was read, so the connection is still in step and is kept. The size
    // must match exactly before the copy: a read needs data.size() bytes, any other direction
    // none.
    if (!result->ok || result->data.size() != expected) {
        return false;
    }
    std::copy(result->data.begin(), result->data.end(), data.begin());
    return true;
}

}  // namespace corvane::dravis
