/*
 * Runs one serial port on a background reader thread and publishes what it receives as
 * start_serial events. start() snapshots the configuration, spawns the reader and waits until the
 * port has opened or failed; the reader then loops over text lines or binary units until stop()
 * raises a flag or the port fails. send() writes from the caller's thread and uses the snapshot of
 * the last start, so a later setConfig() changes neither direction until the next start.
 */
#include "corvane/serial_channel.h"

#include <algorithm>

#include "runtime/protocol.h"
#include "runtime/utility.h"

namespace corvane {

namespace {

// Matches ASCII characters only, so no byte of a multi-byte UTF-8 character is ever trimmed as
// space.
bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

}  // namespace

std::string decode_console_line(std::span<const std::uint8_t> bytes) {
    std::string text;
    text.reserve(bytes.size());
    const std::string_view received(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    for (std::size_t at = 0; at < bytes.size();) {
        // A length of 0 marks a byte that starts no valid sequence. Only that byte is skipped, so
        // decoding picks up again at the next valid character: "a", 0xFF, "b" becomes "ab".
        std::size_t length = utf8_sequence_length(received, at);
        if (length == 0) {
            ++at;  // dropped
            continue;
        }
        text.append(reinterpret_cast<const char*>(bytes.data() + at), length);
        at += length;
    }
    auto first = std::find_if_not(text.begin(), text.end(), is_space);
    // base() points just past the last non-space character. For text that is all space, first is
    // the end and last the beginning, so the comparison below yields an empty string.
    auto last = std::find_if_not(text.rbegin(), text.rend(), is_space).base();
    return first < last ? std::string(first, last) : std::string();
}

SerialChannel::SerialChannel(data_notifyer& bus, PortPoller& poller)
    : notifyer(bus), poller_(poller) {}

SerialChannel::~SerialChannel() { stop(); }

void SerialChannel::setConfig(std::string description, std::uint32_t bit_rate, char parity,
                              int stop_bits, std::string mode,
                              std::vector<std::uint8_t> bin_magic, std::size_t bin_length) {
    std::lock_guard lock(config_mutex_);
    config_.description = std::move(description);
    config_.settings = {bit_rate, parity, stop_bits};
    config_.bin_mode = mode == "bin";
    config_.bin_magic = std::move(bin_magic);
    config_.bin_length = bin_length;
}

void SerialChannel::start() {
    std::lock_guard lifecycle(lifecycle_mutex_);
    if (reader_.joinable()) {
        // A reader that ended on its own (open failure, unplug) is finished;
        // one that still runs keeps the port.
        if (reader_running_) return;
        reader_.join();
    }
    config cfg;
    {
        // Both copies are taken under one lock, so the reader and send() work with the same mode
        // and magic.
        std::lock_guard lock(config_mutex_);
        active_ = config_;
        cfg = config_;
    }
    // Both flags are set before the thread exists: a stop flag left from the last run would end
    // the new reader at once.
    stop_requested_ = false;
    reader_running_ = true;
    std::promise<void> started;
    auto started_signal = started.get_future();
    reader_ = std::thread([this, cfg = std::move(cfg), &started]() mutable {
        read_loop(std::move(cfg), started);
    });
    // Keeps `started` alive while the reader refers to it, and lets the caller rely on opened() as
    // soon as start() returns.
    started_signal.wait();
}

void SerialChannel::stop() {
    std::lock_guard lifecycle(lifecycle_mutex_);
    stop_requested_ = true;
    if (!reader_.joinable()) return;
    // A listener that stops the channel from inside an event runs on the
    // reader thread itself, which cannot wait for itself; the flag ends it.
    if (reader_.get_id() == std::this_thread::get_id()) return;
    reader_.join();
}

void SerialChannel::report_status(const char* status) {
    owner_notifyer.write(event_type::start_serial, json{{"com_status", status}});
}

void SerialChannel::read_loop(config cfg, std::promise<void>& started) {
    auto device = poller_.device_for(cfg.description);
    serial_status status = device ? port_.open(*device, cfg.settings)
                                  : serial_status{"no port with the description " + cfg.description};
    if (!status.ok()) {
        console_line("open serial port failed: " + status.error);
        report_status("close");
        // Cleared before start() is released, so a following start() joins this reader and tries
        // again.
        reader_running_ = false;
        started.set_value();  // `started` belongs to start(), which returns now
        return;
    }
    opened_ = true;
    started.set_value();
    report_status("open");

    while (!stop_requested_) {
        bool ok = cfg.bin_mode ? read_bin_unit(cfg) : read_text_line();
        // A time-out counts as ok; only a port error gets here, and it is reported as "pull"
        // before the "close" that ends every run.
        if (!ok) {
            report_status("pull");
            break;
        }
    }

    // Must come before close(), because flushing the driver's queues needs the open descriptor.
    port_.discard_buffers();
    port_.close();
    opened_ = false;
    report_status("close");
    reader_running_ = false;
}

bool SerialChannel::read_text_line() {
    serial_read line = port_.read_line(read_timeout);
    if (!line.ok()) return false;
    if (!line.bytes.empty()) {
        // `com_raw` keeps every byte (invalid UTF-8 too) for the consoles to show;
        // only the line end is taken off.
        std::span<const std::uint8_t> raw(line.bytes);
        // One byte is enough even for CR LF: read_line ends the line at the CR and skips the LF on
        // a later call.
        if (raw.back() == '\n' || raw.back() == '\r') raw = raw.first(raw.size() - 1);
        owner_notifyer.write(event_type::start_serial, json{{"com_status", "data"},
                                                            {"com_data", decode_console_line(line.bytes)},
                                                            {"com_raw", console_raw_field(raw)}});
    }
    return true;
}

// Repeats a read across time-outs. The result is empty without an error only when a stop was
// requested, so callers must allow for that.
template <typename Read>
serial_read SerialChannel::read_until_something(Read read) {
    while (true) {
        serial_read got = read();
        if (!got.ok() || !got.bytes.empty() || stop_requested_) return got;
    }
}

bool SerialChannel::read_bin_unit(const config& cfg) {
    const auto& magic = cfg.bin_magic;
    if (!magic.empty()) {
        for (int attempt = 0; attempt < magic_tries && !stop_requested_; ++attempt) {
            serial_read got = read_until_something(
                [&] { return port_.read(magic.size(), read_timeout); });
            if (!got.ok()) return false;
            if (got.bytes == magic) break;
        }
        // Returns true because false would make the loop report a stop as "pull".
        if (stop_requested_) return true;
    }
    serial_read unit = read_until_something([&] {
        return cfg.bin_length > 0 ? port_.read(cfg.bin_length, read_timeout)
                                  : port_.read_available(read_timeout);
    });
    if (!unit.ok()) return false;
    if (!unit.bytes.empty()) {
        owner_notifyer.write(event_type::start_serial,
                             json{{"com_data", json::binary(std::move(unit.bytes))}});
    }
    return true;
}

bool SerialChannel::send(std::span<const std::uint8_t> bytes) {
    if (bytes.empty() || !opened_) return false;
    bool bin_mode;
    std::vector<std::uint8_t> magic;
    {
        std::lock_guard lock(config_mutex_);
        bin_mode = active_.bin_mode;
        if (bin_mode) magic = active_.bin_magic;
    }
    if (bin_mode) {
        // Magic and payload go out in a single write, so no other write to the port can fall
        // between them.
        magic.insert(magic.end(), bytes.begin(), bytes.end());
        return port_.write(magic).ok();
    }
    // Text goes out byte by byte with a pause after each, so a line of n characters takes at least
    // n + 1 pauses, counting the line feed.
    auto write_byte = [&](std::uint8_t byte) {
        bool ok = port_.write(std::span(&byte, 1)).ok();
        std::this_thread::sleep_for(text_byte_pause);
        return ok;
    };
    for (std::uint8_t byte : bytes) {
        if (!write_byte(byte)) return false;
    }
    return write_byte('\n');
}

bool SerialChannel::send(std::string_view line) {
    return send(std::span(reinterpret_cast<const std::uint8_t*>(line.data()), line.size()));
}

}  // namespace corvane
