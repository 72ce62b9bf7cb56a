/*
 * Plays the chip at the far end of the UART: decoded frames go in, and encoded answers come out
 * with the earliest time they may be sent, while the waiting and the line are left to the caller.
 * handle sorts out silence, damage and repeats, then dispatch runs the command by chip and boot
 * mode, and handle packs, logs and remembers the outcome. After power_on the chip is in ROM mode;
 * a loader placed with ram_write and entered with run opens the flash, rate, rf and file commands.
 * Flash contents change at once, while the time this takes and a failed write are carried over to
 * later commands.
 */
#include "uart/uart_device.h"

#include <unistd.h>

#include <algorithm>

#include <fmt/format.h>

#include "rf_result.h"
#include "usb/ram_programs.h"

namespace corvane::sim {
namespace {

using namespace nor_timing;

// RAM of the chips, as the USB devices have it.
constexpr std::uint32_t ram_base = 0x800000;
// Valid addresses run from 0x800000 to 0x87FFFF.
constexpr std::uint32_t ram_size = 0x80000;
constexpr std::uint32_t min_bit_rate = 1200;
constexpr std::uint32_t max_bit_rate = 4'000'000;
constexpr std::uint8_t gyro_kind = 2;
// The length a host must ask for: six 16-bit offsets fill 12 bytes and zeros the other 6.
constexpr std::size_t gyro_length = 18;
constexpr std::size_t max_device_path = 255;

// This is 32-bit FNV-1a. Unlike std::hash it gives the same value with every library, so the
// figures made from it stay put between runs. The cast keeps a signed char from being
// sign-extended into the upper bits.
std::uint32_t stable_hash(std::string_view text) {
    std::uint32_t hash = 2166136261u;
    for (char c : text) hash = (hash ^ static_cast<std::uint8_t>(c)) * 16777619u;
    return hash;
}

// Uses up one shot of a counted fault: with left = 2, two calls return true and the third false.
// The counters belong to the caller, so unused shots outlive a power cycle.
bool take_fault(std::uint32_t& left) {
    if (left == 0) return false;
    --left;
    return true;
}

// The conversion comes before the multiplication, so the product is formed in 64-bit nanoseconds
// whatever type the unit has.
template <typename Duration>
std::chrono::nanoseconds times(Duration each, std::uint64_t count) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(each) * static_cast<std::int64_t>(count);
}

// The file a device path of the file store names: "0:/" and then plain names
// separated by "/"; nothing that could leave the store.
std::optional<std::filesystem::path> store_path(std::string_view device_path) {
    // "0:/logs/a.bin" gives logs/a.bin. "0:/", "0:/logs/" and "0:/logs//a.bin" are refused because
    // each has an empty part.
    constexpr std::string_view drive = "0:/";
    if (!device_path.starts_with(drive) || device_path.size() > max_device_path) return std::nullopt;
    std::filesystem::path relative;
    std::string_view rest = device_path.substr(drive.size());
    while (true) {
        const auto slash = rest.find('/');
        const std::string_view part = rest.substr(0, slash);
        // Refusing a leading dot also keeps a host from naming the hidden files that part_path
        // makes. The explicit length 2 is needed because the searched set begins with a NUL, where
        // a plain literal would end.
        if (part.empty() || part == "." || part == ".." || part.front() == '.' ||
            part.find_first_of(std::string_view("\0\\", 2)) != std::string_view::npos) {
            return std::nullopt;
        }
        relative /= std::string(part);
        if (slash == std::string_view::npos) break;
        rest = rest.substr(slash + 1);
    }
    return relative;
}

// A file is written beside its place and renamed there when closed.
std::filesystem::path part_path(const std::filesystem::path& target) {
    // logs/a.bin is written as logs/.a.bin.part. Staying in the same directory keeps the later
    // rename within one file system.
    return target.parent_path() / ("." + target.filename().string() + ".part");
}

}  // namespace

uart_device::uart_device(uart_device_options options, nor_flash& flash, std::filesystem::path file_store, int log_fd)
    : options_(options), flash_(flash), file_store_(std::move(file_store)), log_fd_(log_fd), ram_(ram_size, 0) {}

// Flash and stored files survive a power cycle; RAM, the loader, the bit rate and the partitioned
// state do not. A no_handshake fault is used up per boot, so with one shot left the next boot
// answers again.
void uart_device::power_on(uart_device_faults& faults) {
    close_file();
    silent_ = take_fault(faults.no_handshake);
    mode_ = boot_mode::rom;
    bit_rate_ = uart_boot_bit_rate;
    std::fill(ram_.begin(), ram_.end(), std::uint8_t{0});
    // Without this, the first command of the new boot could match the last one of the old boot in
    // code and sequence and get its stale answer.
    last_command_.reset();
    last_answer_.clear();
    programming_until_ = {};
    programming_failed_ = false;
    rf_started_ = false;
    rf_endless_ = false;
    partitioned_ = false;
    log(silent_ ? "power on, boot ROM silent (fault=no-handshake)" : "power on, boot ROM at 115200 bit/s");
}

// Empty reply bytes mean that the chip says nothing. Damaged frames, echoes and repeats return
// early, so they neither count as commands nor use up faults.
uart_device_reply uart_device::handle(const boot_decoded& decoded, clock::time_point now, uart_device_faults& faults) {
    uart_device_reply reply;
    if (silent_) return reply;
    const boot_frame& frame = decoded.frame;
    if (decoded.what == boot_decoded::kind::damaged) {
        // The refusal is not remembered as the last answer, so the same frame sent again intact is
        // run as a new command.
        reply.bytes = encode_boot_frame(boot_nak, frame.sequence, {});
        return reply;
    }
    if (frame.command & boot_answer_bit) return reply;  // an answer echoed back: not for us
    // Only the code and the sequence are compared, not the payload: a host must change the
    // sequence between two commands of the same kind, or the second is answered without being run.
    if (last_command_ == frame.command && last_sequence_ == frame.sequence) {
        // The host did not get the answer and asks again: the same answer,
        // without running the command a second time.
        log(fmt::format("cmd={} sequence={} repeated", boot_command_name(frame.command), frame.sequence));
        reply.bytes = last_answer_;
        return reply;
    }

    if (faults.vanish_after == 0u) {
        // The count is cleared and no answer is made; the caller closes the port when it sees the
        // flag.
        faults.vanish_after.reset();
        reply.vanish = true;
        return reply;
    }
    ++commands_;
    outcome result = dispatch(frame, now, faults);
    // An answer's payload is the status byte followed by the command's data, also when the command
    // failed.
    std::vector<std::uint8_t> payload{static_cast<std::uint8_t>(result.status)};
    payload.insert(payload.end(), result.data.begin(), result.data.end());
    reply.bytes = encode_boot_frame(frame.command | boot_answer_bit, frame.sequence, payload);
    reply.not_before = result.ready;
    reply.new_rate = result.new_rate;
    last_command_ = frame.command;
    last_sequence_ = frame.sequence;
    last_answer_ = reply.bytes;
    // The new rate holds from the next frame on, including for a repeated answer.
    if (result.new_rate) bit_rate_ = *result.new_rate;

    // seq is the running count of commands, which power_on does not restart; it is not the frame's
    // own sequence.
    std::string line = fmt::format("seq={} cmd={} len=0x{:x} result={}", commands_, boot_command_name(frame.command),
                                   frame.payload.size(), result.status == boot_status::ok ? "ok" : "fail");
    if (result.status != boot_status::ok) line += fmt::format(" status={}", static_cast<int>(result.status));
    if (!result.detail.empty()) line += " " + result.detail;
    log(line);

    // vanish=N: N more commands are answered, the one after finds the port gone.
    if (faults.vanish_after && *faults.vanish_after > 0) --*faults.vanish_after;
    return reply;
}

// The chip is checked before the mode, so a command the chip lacks is unknown even in ROM mode.
// hello and ram_write work in both modes, and run is refused once the loader is active. A code
// that matches no case falls out of the switch to the last return.
uart_device::outcome uart_device::dispatch(const boot_frame& frame, clock::time_point now, uart_device_faults& faults) {
    const std::span<const std::uint8_t> payload(frame.payload);
    const bool loader = mode_ == boot_mode::loader;
    const bool tz4106 = options_.chip == sim_chip::tz4106;
    const auto needs_loader = [] { return outcome{boot_status::not_allowed, {}, "reason=no-loader"}; };
    switch (static_cast<boot_command>(frame.command)) {
        case boot_command::hello: return hello();
        case boot_command::ram_write: return ram_write(payload);
        case boot_command::run: return loader ? outcome{boot_status::not_allowed, {}, "reason=loader-runs"} : run(payload);
        case boot_command::set_baud: return loader ? set_baud(payload) : needs_loader();
        case boot_command::chip_erase: return loader ? chip_erase(now) : needs_loader();
        case boot_command::flash_write: return loader ? flash_write(payload, now, faults) : needs_loader();
        case boot_command::checksum: return loader ? checksum(payload, now, faults) : needs_loader();
        case boot_command::flash_status: return loader ? flash_status(now) : needs_loader();
        case boot_command::rf_start: return loader ? rf_start(faults) : needs_loader();
        case boot_command::rf_read: return loader ? rf_read(faults) : needs_loader();
        case boot_command::gyro_read:
            if (tz4106) return {boot_status::unknown, {}, "reason=no-gyroscope"};
            return loader ? gyro_read(payload, faults) : needs_loader();
        case boot_command::set_partition:
        case boot_command::file_open:
        case boot_command::file_write:
        case boot_command::file_close:
            if (!tz4106) return {boot_status::unknown, {}, "reason=no-file-store"};
            if (!loader) return needs_loader();
            switch (static_cast<boot_command>(frame.command)) {
                case boot_command::set_partition: return set_partition(payload);
                case boot_command::file_open: return file_open(payload);
                case boot_command::file_write: return file_write(payload);
                default: return file_close();
            }
    }
    return {boot_status::unknown, {}, "reason=unknown-command"};
}

// The chip number goes low byte first: 0x4106 is sent as 0x06, 0x41. The first byte tells a host
// whether its loader has taken over.
uart_device::outcome uart_device::hello() const {
    const std::uint16_t chip = options_.chip == sim_chip::tz4106 ? 0x4106 : 0x4101;
    return {boot_status::ok,
            {static_cast<std::uint8_t>(mode_), static_cast<std::uint8_t>(chip), static_cast<std::uint8_t>(chip >> 8),
             boot_protocol_version},
            mode_ == boot_mode::rom ? "mode=rom" : "mode=loader"};
}

std::optional<std::span<std::uint8_t>> uart_device::ram_at(std::uint32_t address, std::size_t length) {
    // Offsets are subtracted instead of adding address and length, which could wrap. At 0x87FFFF
    // one byte is left, so length 1 passes and length 2 is refused; length 0 passes even at the
    // end of RAM.
    if (address < ram_base || address - ram_base > ram_size || length > ram_size - (address - ram_base)) {
        return std::nullopt;
    }
    return std::span<std::uint8_t>(ram_.data() + (address - ram_base), length);
}

// The payload is a 4-byte little-endian address and then the data. What the bytes are does not
// matter until run compares them.
uart_device::outcome uart_device::ram_write(std::span<const std::uint8_t> payload) {
    if (payload.size() < 4) return {boot_status::bad_request, {}, {}};
    const std::uint32_t address = get_le32(payload, 0);
    const auto data = payload.subspan(4);
    const auto target = ram_at(address, data.size());
    const std::string where = fmt::format("addr=0x{:x}", address);
    if (!target) return {boot_status::out_of_range, {}, where + " reason=outside-ram"};
    std::copy(data.begin(), data.end(), target->begin());
    return {boot_status::ok, {}, where};
}

// Nothing is executed: the loader counts as started when RAM holds exactly the bytes of the known
// program for this chip. After a failure the mode stays ROM, so the host can write the missing
// bytes and try again.
uart_device::outcome uart_device::run(std::span<const std::uint8_t> payload) {
    if (payload.size() != 4) return {boot_status::bad_request, {}, {}};
    const std::uint32_t address = get_le32(payload, 0);
    const ram_program& program = uart_ram_program(options_.chip == sim_chip::tz4106 ? ram_program_role::tz4106_uart_loader
                                                                                     : ram_program_role::tz4101_uart_loader);
    const std::string where = fmt::format("addr=0x{:x}", address);
    if (address != program.start_address) return {boot_status::failed, {}, where + " reason=no-program-at-address"};
    const std::vector<std::uint8_t> body = ram_program_body(program);
    const auto placed = ram_at(program.load_address, body.size());
    bool complete = placed && std::equal(body.begin(), body.end(), placed->begin());
    // This chip also needs its vector table in place, which must equal the beginning of the
    // program file.
    if (options_.chip == sim_chip::tz4106) {
        const std::vector<std::uint8_t> file = ram_program_file(program);
        const auto vectors = ram_at(uart_vector_table_address, uart_vector_table_size);
        complete = complete && vectors && std::equal(vectors->begin(), vectors->end(), file.begin());
    }
    if (!complete) return {boot_status::failed, {}, where + " reason=wrong-bytes"};
    mode_ = boot_mode::loader;
    return {boot_status::ok, {}, fmt::format("{} program={}", where, program.file_name)};
}

uart_device::outcome uart_device::set_baud(std::span<const std::uint8_t> payload) {
    if (payload.size() != 4) return {boot_status::bad_request, {}, {}};
    const std::uint32_t rate = get_le32(payload, 0);
    if (rate < min_bit_rate || rate > max_bit_rate) {
        return {boot_status::bad_request, {}, fmt::format("rate={} reason=unsupported-rate", rate)};
    }
    outcome result{boot_status::ok, {}, fmt::format("rate={}", rate)};
    // The rate is just reported here; handle applies it once the answer is built.
    result.new_rate = rate;
    return result;
}

// Settles the previous flash operation before a new one. In real timing, a command at 10 ms with
// programming due to end at 13 ms gets ready = 13 ms, which the caller must pass on as the time of
// its answer. A pending failure is handed out once and cleared, and the command that receives it
// must not go ahead.
std::optional<uart_device::outcome> uart_device::programming_done(clock::time_point now, clock::time_point& ready) {
    ready = real_timing() ? std::max(now, programming_until_) : now;
    if (!programming_failed_) return std::nullopt;
    programming_failed_ = false;
    return outcome{boot_status::program_failed, {}, "reason=earlier-write-failed", ready};
}

uart_device::outcome uart_device::chip_erase(clock::time_point now) {
    clock::time_point start;
    if (auto failed = programming_done(now, start)) return *failed;
    flash_.erase_all();
    // Answered at once; the host asks flash_status until the erase is over.
    if (real_timing()) programming_until_ = start + times(erase_chip_time_per_mib, flash_.size() >> 20);
    return {boot_status::ok, {}, {}, start};
}

// Neither waits for programming nor takes a pending failure, which stays for the next erase, write
// or checksum.
uart_device::outcome uart_device::flash_status(clock::time_point now) const {
    const bool busy = real_timing() && now < programming_until_;
    return {boot_status::ok, {static_cast<std::uint8_t>(busy ? 1 : 0)}, {}};
}

uart_device::outcome uart_device::flash_write(std::span<const std::uint8_t> payload, clock::time_point now,
                                              uart_device_faults& faults) {
    if (payload.size() < 4) return {boot_status::bad_request, {}, {}};
    const std::uint32_t address = get_le32(payload, 0);
    const auto data = payload.subspan(4);
    const std::string where = fmt::format("addr=0x{:x}", address);
    // This piece is received; it is acknowledged once the previous one is
    // programmed (its buffer is then free), with that one's outcome.
    clock::time_point start;
    // When the previous piece failed, this one is dropped as well. If piece A fails, A is answered
    // ok and B gets program_failed, so the host has to send both again.
    if (auto failed = programming_done(now, start)) {
        failed->detail = where + " " + failed->detail;
        return *failed;
    }
    // The range is checked after the earlier outcome is collected, so a bad address cannot hide a
    // failed write.
    if (!flash_.contains(address, data.size())) return {boot_status::out_of_range, {}, where + " reason=out-of-range", start};
    if (take_fault(faults.write_fail)) {
        // Reported with the next command, as a real programming failure would be.
        programming_failed_ = true;
        return {boot_status::ok, {}, where + " fault=injected-write-fault", start};
    }
    flash_.program(address, data);
    // Pages are rounded up: one byte takes the time of a full page, and page_size + 1 bytes that
    // of two.
    if (real_timing()) programming_until_ = start + times(program_time_per_page, (data.size() + page_size - 1) / page_size);
    return {boot_status::ok, {}, where, start};
}

uart_device::outcome uart_device::checksum(std::span<const std::uint8_t> payload, clock::time_point now,
                                           uart_device_faults& faults) {
    if (payload.size() != 8) return {boot_status::bad_request, {}, {}};
    clock::time_point ready;
    // Waiting here means the sum covers finished writes, and a failure of the very last piece,
    // which no further write would report, still comes out.
    if (auto failed = programming_done(now, ready)) return *failed;
    const std::uint32_t address = get_le32(payload, 0);
    const std::uint32_t length = get_le32(payload, 4);
    const std::string where = fmt::format("addr=0x{:x} length=0x{:x}", address, length);
    const auto bytes = flash_.bytes(address, length);
    if (!bytes) return {boot_status::out_of_range, {}, where + " reason=out-of-range", ready};
    std::uint32_t sum = 0;
    // A plain sum of the bytes modulo 2^32: 0xFF and 0x02 give 0x101.
    for (std::uint8_t byte : *bytes) sum += byte;
    std::string detail = where;
    // Tested after the range check, so a refused request does not use up the fault. The flash
    // itself is untouched, and a later request without a fault gets the true sum.
    if (take_fault(faults.bad_checksum)) {
        sum += 1;
        detail += " fault=injected-bad-checksum";
    }
    std::vector<std::uint8_t> data;
    put_le32(data, sum);
    if (real_timing()) ready += times(crc_time_per_kib, length / 1024);
    return {boot_status::ok, std::move(data), detail, ready};
}

// Each start decides anew whether it will ever finish: an rf_busy shot makes this run stay not
// ready until another start or a power cycle. The wait is counted in polls, not in time.
uart_device::outcome uart_device::rf_start(uart_device_faults& faults) {
    rf_started_ = true;
    rf_endless_ = take_fault(faults.rf_busy);
    rf_polls_left_ = real_timing() ? rf_busy_polls_real : rf_busy_polls_fast;
    return {};
}

// The command itself succeeds; progress and failure are told by the status inside the result. With
// 3 polls left, three reads say not ready and the fourth brings the outcome. After a failure the
// reads say not ready until the next rf_start, while a success can be read again with the same
// figures.
uart_device::outcome uart_device::rf_read(uart_device_faults& faults) {
    rf_result result;
    result.status = rf_status_not_ready;
    if (rf_started_ && !rf_endless_) {
        if (rf_polls_left_ > 0) {
            --rf_polls_left_;
        } else if (take_fault(faults.rf_fail)) {
            result.status = rf_status_failed;
            rf_started_ = false;
        } else {
            // Plausible calibration figures, stable for one slot.
            const std::uint32_t hash = stable_hash(fmt::format("uart slot {}", options_.slot));
            result.status = 0;
            // Different parts of the hash give a trim of 20 to 59, a drift of 1000 to 4999 and a
            // power of 8 to 12.
            result.dcxo_trim = 20 + static_cast<std::int32_t>(hash % 40);
            result.freq_drift = 1000 + (hash >> 8) % 4000;
            result.rf_power = 8 + (hash >> 16) % 5;
        }
    }
    const auto bytes = result.encode();
    return {boot_status::ok, {bytes.begin(), bytes.end()}, fmt::format("status=0x{:x}", static_cast<std::uint16_t>(result.status))};
}

uart_device::outcome uart_device::gyro_read(std::span<const std::uint8_t> payload, uart_device_faults& faults) {
    if (payload.size() != 2 || payload[0] != gyro_kind || payload[1] != gyro_length) {
        return {boot_status::bad_request, {}, {}};
    }
    // A malformed request is refused above and leaves the fault for the next good one.
    if (take_fault(faults.gyro_fail)) return {boot_status::failed, {}, "fault=injected-gyro-fault"};
    // Six small offsets (gyroscope x, y, z, accelerometer x, y, z), stable for
    // one slot, then zeros.
    const std::uint32_t hash = stable_hash(fmt::format("gyro slot {}", options_.slot));
    std::vector<std::uint8_t> data;
    for (int axis = 0; axis < 6; ++axis) {
        // Each value lies between -30 and 30: a remainder of 9 gives -21, sent as 0xEB, 0xFF. The
        // inner cast to int makes the subtraction signed; in unsigned arithmetic it would wrap.
        const auto value = static_cast<std::int16_t>(static_cast<int>((hash >> (axis * 5)) % 61) - 30);
        put_le16(data, static_cast<std::uint16_t>(value));
    }
    data.resize(gyro_length, 0);
    return {boot_status::ok, std::move(data), {}};
}

uart_device::outcome uart_device::set_partition(std::span<const std::uint8_t> payload) {
    // 60 and 40 pass, 60 and 41 do not. The bytes are added as int, so 200 + 200 is 400 and is
    // refused instead of wrapping.
    if (payload.size() != 2 || payload[0] + payload[1] > 100) return {boot_status::bad_request, {}, {}};
    // Partitioning formats the store.
    close_file();
    std::error_code ec;
    std::filesystem::remove_all(file_store_, ec);
    std::filesystem::create_directories(file_store_, ec);
    if (ec) return {boot_status::failed, {}, "reason=store-unavailable"};
    // Opens the way for file_open until the next power cycle; after that the host must partition
    // again, which empties the store.
    partitioned_ = true;
    // The simulated store is NAND: eMMC flag 0.
    return {boot_status::ok, {0}, fmt::format("first={} second={}", payload[0], payload[1])};
}

uart_device::outcome uart_device::file_open(std::span<const std::uint8_t> payload) {
    const std::string device_path(payload.begin(), payload.end());
    if (!partitioned_) return {boot_status::not_allowed, {}, "reason=not-partitioned"};
    const auto relative = store_path(device_path);
    if (!relative) return {boot_status::bad_request, {}, "reason=bad-path"};
    // One file is open at a time: a new open throws away an unfinished one.
    close_file();
    const std::filesystem::path target = file_store_ / *relative;
    std::error_code ec;
    std::filesystem::create_directories(target.parent_path(), ec);
    const std::filesystem::path part = part_path(target);
    file_out_.open(part, std::ios::binary | std::ios::trunc);
    if (ec || !file_out_) {
        file_out_ = std::ofstream();
        return {boot_status::failed, {}, "reason=cannot-create"};
    }
    // Set after the stream has opened, because this value is what file_write, file_close and
    // close_file take as proof of an open file.
    open_file_ = target;
    return {boot_status::ok, {}, "path=" + device_path};
}

// Pieces carry no offset and are appended in the order they come. A piece sent again with the same
// sequence is caught in handle, so it does not land in the file twice. After a failed write the
// stream keeps its error, and file_close then refuses to store the file.
uart_device::outcome uart_device::file_write(std::span<const std::uint8_t> payload) {
    if (!open_file_) return {boot_status::not_allowed, {}, "reason=no-open-file"};
    file_out_.write(reinterpret_cast<const char*>(payload.data()), static_cast<std::streamsize>(payload.size()));
    if (!file_out_) return {boot_status::failed, {}, "reason=write-failed"};
    return {};
}

uart_device::outcome uart_device::file_close() {
    if (!open_file_) return {boot_status::not_allowed, {}, "reason=no-open-file"};
    const std::filesystem::path target = *open_file_;
    const std::filesystem::path part = part_path(target);
    file_out_.close();
    // Checked after the close, since buffered bytes may fail to reach the disk just then.
    const bool written = !file_out_.fail();
    file_out_ = std::ofstream();
    open_file_.reset();
    std::error_code ec;
    // The file appears under its real name in this one step, replacing an older one, so a
    // half-written file is not seen there.
    if (written) std::filesystem::rename(part, target, ec);
    if (!written || ec) {
        std::filesystem::remove(part, ec);
        return {boot_status::failed, {}, "reason=cannot-store"};
    }
    return {boot_status::ok, {}, "stored=" + target.filename().string()};
}

// Discards the open file, whereas file_close stores it. Power-on, partitioning and a new file_open
// use it to drop what the host left unfinished.
void uart_device::close_file() {
    if (!open_file_) return;
    // A file never closed is not kept.
    const std::filesystem::path part = part_path(*open_file_);
    file_out_.close();
    file_out_ = std::ofstream();
    std::error_code ec;
    std::filesystem::remove(part, ec);
    open_file_.reset();
}

void uart_device::log(const std::string& line) {
    // A negative descriptor turns logging off. The descriptor belongs to the slot, which closes it
    // after its thread has ended.
    if (log_fd_ < 0) return;
    const std::string text = line + "\n";
    // One write per line with O_APPEND: readers never see half a line.
    [[maybe_unused]] const ssize_t written = ::write(log_fd_, text.data(), text.size());
}

}  // namespace corvane::sim
