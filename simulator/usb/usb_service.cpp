#include "usb/usb_service.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "gadget/mass_storage_gadget.h"
#include "usb/usb_control.h"

namespace corvane::sim {
namespace {

constexpr std::string_view volume_prefix = "sim";
// Volume names fit the bridge record's 9 characters.
constexpr std::uint32_t last_volume_number = 999999;
// A watcher that stops reading must not stall plugging and unplugging.
constexpr timeval watcher_send_limit{2, 0};

std::optional<std::uint32_t> volume_number(const std::filesystem::path& file) {
    const std::string stem = file.stem().string();
    if (file.extension() != ".flash" || stem.rfind(volume_prefix, 0) != 0 || stem.size() == volume_prefix.size()) {
        return std::nullopt;
    }
    const std::string digits = stem.substr(volume_prefix.size());
    // At most six digits keeps the value within last_volume_number and std::stoul within its
    // range.
    if (digits.size() > 6 || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    return static_cast<std::uint32_t>(std::stoul(digits));
}

bool send_result(int fd, bool ok, std::vector<std::uint8_t> data = {}) {
    const sim_wire::command_result result{ok, std::move(data)};
    return sim_wire::write_frame(fd, sim_wire::frame_kind::result, result.encode());
}

}  // namespace

usb_service::usb_service(serve_context& context, usb_serve_options options)
    : dir_(context.dir), usb_dir_(context.dir / "usb"), registry_(context.registry), options_(std::move(options)) {}

// Connection threads are detached and use this object, so they must be finished before its members
// go.
usb_service::~usb_service() { stop(); }

bool usb_service::start(std::string& error) {
    std::error_code ec;
    std::filesystem::create_directories(usb_dir_, ec);
    if (ec) {
        error = fmt::format("cannot create {}: {}", usb_dir_.string(), ec.message());
        return false;
    }
    // Files of an earlier run stay; new volumes never reuse their names.
    next_number_ = first_free_number();
    // The socket comes before the devices, so if it cannot be opened nothing has been plugged.
    listener_ = sim_wire::listen_local(sim_wire::usb_socket_path(dir_), error);
    if (!listener_.valid()) {
        return false;
    }
    for (std::uint32_t i = 0; i < options_.count; ++i) {
        usb_device_options device;
        device.flash_kb = options_.flash_kb;
        device.timing = options_.timing;
        // "mixed" alternates by index: three devices are tz4101, tz4106, tz4101. Unknown text
        // falls back to tz4101, but "none" is valid and stays none.
        device.chip = options_.chip == "mixed" ? (i % 2 == 0 ? sim_chip::tz4101 : sim_chip::tz4106)
                                               : parse_chip(options_.chip).value_or(sim_chip::tz4101);
        if (!plug(device, error)) {
            return false;
        }
    }
    {
        // plug() has published already for each device; this call makes the socket known even when
        // the count is 0.
        const std::lock_guard lock(mutex_);
        publish();
    }
    acceptor_ = std::thread([this] { accept_loop(); });
    return true;
}

void usb_service::stop() {
    {
        const std::lock_guard lock(connections_mutex_);
        if (stopping_ || !listener_.valid()) {
            return;
        }
        stopping_ = true;
        // Wakes the blocked accept (Linux answers it with EINVAL).
        ::shutdown(listener_.get(), SHUT_RDWR);
    }
    if (acceptor_.joinable()) {
        acceptor_.join();
    }
    std::unique_lock lock(connections_mutex_);
    for (int fd : connections_) {
        ::shutdown(fd, SHUT_RDWR);
    }
    connections_done_.wait(lock, [this] { return connections_.empty(); });
    lock.unlock();
    listener_.reset();
    std::error_code ignored;
    std::filesystem::remove(sim_wire::usb_socket_path(dir_), ignored);
    // The unplugs under way end, then every gadget leaves the bus.
    for (;;) {
        std::vector<std::thread> leaving;
        {
            const std::lock_guard devices_lock(mutex_);
            leaving.swap(leaving_);
        }
        if (leaving.empty()) break;
        for (std::thread& thread : leaving) thread.join();
    }
    std::map<std::string, std::unique_ptr<usb_gadget>> gadgets;
    {
        const std::lock_guard devices_lock(mutex_);
        gadgets.swap(gadgets_);
    }
}

void usb_service::accept_loop() {
    for (;;) {
        const int fd = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0 && errno == EINTR) {
            continue;
        }
        // stopping_ is read under the same lock that stop() sets it under, so a new connection is
        // either in the set before stop() goes through it or closed right here.
        const std::lock_guard lock(connections_mutex_);
        if (fd < 0 || stopping_) {
            if (fd >= 0) {
                ::close(fd);
            }
            if (stopping_) {
                return;
            }
            continue;  // a peer that gave up before we accepted
        }
        // Added before its thread starts, so stop() cannot miss it.
        connections_.insert(fd);
        std::thread([this, fd] {
            serve_connection(fd);
            const std::lock_guard done(connections_mutex_);
            // Taken off and closed under one lock, so stop() cannot shut down a descriptor number
            // that the system has already given to something else.
            connections_.erase(fd);
            ::close(fd);
            // Notifying with the lock held keeps stop() from returning, and the object from going
            // away, before this call is done.
            connections_done_.notify_all();
        }).detach();
    }
}

// Handles frames one after another until the peer closes, a send fails or a frame is not
// understood. The opened device belongs to this connection and is kept for the commands that
// follow.
void usb_service::serve_connection(int fd) {
    std::shared_ptr<usb_device> device;
    while (auto frame = sim_wire::read_frame(fd)) {
        bool sent = true;
        switch (frame->kind) {
            case sim_wire::frame_kind::watch:
                start_watch(fd);
                break;
            case sim_wire::frame_kind::open_device:
                // A failed open also clears the device opened before, so later commands fail until
                // another open succeeds.
                device = find(frame->text());
                sent = send_result(fd, device != nullptr);
                break;
            case sim_wire::frame_kind::command: {
                const auto request = sim_wire::command_request::decode(frame->body);
                if (!request) {
                    sent = false;  // a broken peer: drop it
                    break;
                }
                // A device that has left answers nothing any more.
                if (!device || find(device->volume()) != device) {
                    sent = send_result(fd, false);
                    break;
                }
                // find() has released mutex_, so a long command does not hold up other
                // connections. The shared pointer keeps the device alive even if it is unplugged
                // meanwhile.
                usb_reply reply = device->execute(*request);
                sent = send_result(fd, reply.ok, std::move(reply.data));
                // The reply goes out first, so the client still gets the answer to the last
                // command before the device leaves.
                if (reply.unplug) {
                    unplug(device->volume());
                }
                break;
            }
            case sim_wire::frame_kind::control:
                // A refused request is an ordinary reply with ok set to false, and the connection
                // stays open.
                sent = sim_wire::write_frame(fd, sim_wire::frame_kind::control_reply, control(frame->text()).dump());
                break;
            default:
                sent = false;
                break;
        }
        if (!sent) {
            break;
        }
    }
    // The watcher is dropped before accept_loop's thread closes the descriptor, so broadcast()
    // cannot write to a reused number. For a connection that never watched, the erase does
    // nothing.
    const std::lock_guard lock(mutex_);
    watchers_.erase(fd);
}

// Sends the present devices as arrivals, then snapshot_end, so the peer can tell the starting list
// from later changes. The send limit makes a blocked write fail after two seconds.
void usb_service::start_watch(int fd) {
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &watcher_send_limit, sizeof(watcher_send_limit));
    // Under the lock, so no plug or unplug slips between the list and the subscription.
    const std::lock_guard lock(mutex_);
    for (const auto& device : devices_) {
        sim_wire::write_frame(fd, sim_wire::frame_kind::arrival, record_of(*device).to_json());
    }
    sim_wire::write_frame(fd, sim_wire::frame_kind::snapshot_end, std::string());
    watchers_.insert(fd);
}

std::optional<std::string> usb_service::plug(usb_device_options options, std::string& error) {
    options.timing = options_.timing;
    const std::lock_guard lock(mutex_);
    if (next_number_ > last_volume_number) {
        error = "no volume names left";
        return std::nullopt;
    }
    const std::string volume = fmt::format("{}{}", volume_prefix, next_number_++);
    auto flash = nor_flash::create(usb_dir_ / (volume + ".flash"), std::size_t{options.flash_kb} * 1024, error);
    if (!flash) {
        return std::nullopt;
    }
    auto device = std::make_shared<usb_device>(volume, options, std::move(flash), usb_dir_ / (volume + ".log"));
    if (options_.gadget) {
        const std::string udc = free_usb_device_controller();
        if (udc.empty()) {
            error = "no free USB device controller for a gadget";
            return std::nullopt;
        }
        auto gadget = present_mass_storage(device, udc, dir_ / "gadget", [this, volume] {
            const std::lock_guard held(mutex_);
            leaving_.emplace_back([this, volume] { unplug(volume); });
        }, error);
        if (!gadget) {
            return std::nullopt;
        }
        gadgets_.emplace(volume, std::move(gadget));
    }
    devices_.push_back(device);
    broadcast(sim_wire::frame_kind::arrival, *device);
    publish();
    return volume;
}

bool usb_service::unplug(const std::string& volume) {
    std::unique_ptr<usb_gadget> gadget;
    {
        const std::lock_guard lock(mutex_);
        const auto found = std::find_if(devices_.begin(), devices_.end(),
                                        [&](const auto& device) { return device->volume() == volume; });
        if (found == devices_.end()) {
            return false;
        }
        const std::shared_ptr<usb_device> device = *found;
        devices_.erase(found);
        if (const auto held = gadgets_.find(volume); held != gadgets_.end()) {
            gadget = std::move(held->second);
            gadgets_.erase(held);
        }
        broadcast(sim_wire::frame_kind::removal, *device);
        publish();
    }
    gadget.reset();  // unbinds it: the host sees the device leave
    return true;
}

bool usb_service::replug(const std::string& volume) {
    const std::lock_guard lock(mutex_);
    const auto found = std::find_if(devices_.begin(), devices_.end(),
                                    [&](const auto& device) { return device->volume() == volume; });
    if (found == devices_.end()) {
        return false;
    }
    if (const auto gadget = gadgets_.find(volume); gadget != gadgets_.end()) {
        return gadget->second->rebind();
    }
    broadcast(sim_wire::frame_kind::removal, **found);
    broadcast(sim_wire::frame_kind::arrival, **found);
    return true;
}

nlohmann::ordered_json usb_service::list() const {
    const std::lock_guard lock(mutex_);
    // An explicit array makes an empty list come out as [] and not null.
    nlohmann::ordered_json devices = nlohmann::ordered_json::array();
    for (const auto& device : devices_) {
        devices.push_back(describe(*device));
    }
    return devices;
}

nlohmann::ordered_json usb_service::control(const std::string& text) {
    const auto request = nlohmann::json::parse(text, nullptr, false);
    const std::string op = request.is_object() && request.contains("op") && request["op"].is_string()
                               ? request["op"].get<std::string>()
                               : std::string();
    std::string error;
    if (op == "plug") {
        const auto options = parse_plug_request(request, error);
        const auto volume = options ? plug(*options, error) : std::nullopt;
        if (volume) {
            return {{"ok", true}, {"volume", *volume}};
        }
    } else if (op == "unplug") {
        const std::string volume =
            request.contains("volume") && request["volume"].is_string() ? request["volume"].get<std::string>() : "";
        if (unplug(volume)) {
            return {{"ok", true}, {"volume", volume}};
        }
        error = "no device " + volume;
    } else if (op == "replug") {
        const std::string volume =
            request.contains("volume") && request["volume"].is_string() ? request["volume"].get<std::string>() : "";
        if (replug(volume)) {
            return {{"ok", true}, {"volume", volume}};
        }
        error = "no device " + volume;
    } else if (op == "list") {
        return {{"ok", true}, {"devices", list()}};
    } else {
        error = "unknown request";
    }
    return {{"ok", false}, {"error", error}};
}

// Takes mutex_ itself, so it must not be called with that lock held. The returned pointer stays
// valid after the lock is released; nullptr means the device is not plugged in.
std::shared_ptr<usb_device> usb_service::find(const std::string& volume) const {
    const std::lock_guard lock(mutex_);
    for (const auto& device : devices_) {
        if (device->volume() == volume) {
            return device;
        }
    }
    return nullptr;
}

sim_wire::device_record usb_service::record_of(const usb_device& device) const {
    const sim_chip chip = device.options().chip;
    // The values are given by position, so their order has to match the fields of device_record.
    return {device.volume(),
            std::string(usb_pid_of(chip)),
            std::string(sim_usb_vid),
            (usb_dir_ / (device.volume() + ".flash")).string(),
            std::string(usb_serial_of(chip)),
            std::string(sim_inquiry_vendor),
            std::string(sim_inquiry_product)};
}

nlohmann::ordered_json usb_service::describe(const usb_device& device) const {
    const usb_device_options& options = device.options();
    const sim_wire::device_record record = record_of(device);
    nlohmann::ordered_json entry = {{"volume", record.volume},
                                    {"chip", chip_text(options.chip)},
                                    {"serial", record.serial},
                                    {"pid", record.pid},
                                    {"vid", record.vid},
                                    {"flash_kb", options.flash_kb},
                                    {"flash", record.path},
                                    {"log", (usb_dir_ / (device.volume() + ".log")).string()},
                                    {"rf", rf_text(options.rf)}};
    if (const auto gadget = gadgets_.find(device.volume()); gadget != gadgets_.end()) {
        entry["udc"] = gadget->second->udc();
    }
    return entry;
}

// Needs mutex_ held, as plug() and unplug() do, because it walks watchers_. A failing watcher is
// not erased here, which would disturb the loop.
void usb_service::broadcast(sim_wire::frame_kind kind, const usb_device& device) {
    const std::string body = record_of(device).to_json();
    for (int fd : watchers_) {
        if (!sim_wire::write_frame(fd, kind, body)) {
            // Its connection thread sees the shutdown and forgets the watcher.
            ::shutdown(fd, SHUT_RDWR);
        }
    }
}

// Called with mutex_ held.
void usb_service::publish() {
    // Builds the array itself because list() would lock mutex_ a second time and block for ever.
    nlohmann::ordered_json devices = nlohmann::ordered_json::array();
    for (const auto& device : devices_) {
        devices.push_back(describe(*device));
    }
    registry_.publish("usb", {{"socket", sim_wire::usb_socket_path(dir_).string()}, {"devices", devices}});
}

// Takes one more than the highest number found and leaves gaps unfilled: sim1 and sim7 give 8. An
// empty or unreadable directory gives 1. If sim999999 exists the result is 1000000, which plug()
// refuses.
std::uint32_t usb_service::first_free_number() const {
    std::uint32_t next = 1;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(usb_dir_, ec)) {
        if (const auto number = volume_number(entry.path())) {
            next = std::max(next, *number + 1);
        }
    }
    return next;
}

}  // namespace corvane::sim
