/*
 * Simulates one USB flash device: it takes a command block with its data phase, acts on flash and
 * RAM, and returns a reply. Each command enters through execute, which counts it, has dispatch
 * check and route it, waits under real timing, and logs one line. Flash commands need an earlier
 * init, and some also need a RAM program that the host has loaded and started through run_ram. The
 * initialised flag, the running program and the RAM contents last until reset. Injected faults are
 * counters that use themselves up.
 */
#include "usb/usb_device.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include <fmt/format.h>

#include "dravis_wire/crc16.h"
#include "rf_result.h"
#include "usb_commands.h"

namespace corvane::sim {
namespace {

using namespace std::chrono_literals;
using sim_wire::data_direction;

// Latencies of --timing real: a USB 2.0 full-speed bulk link, and the flash
// figures of nor_flash.h.
constexpr auto usb_round_trip = 1ms;
// A 64 KiB read thus takes 64 ms, plus the round trip.
constexpr auto usb_time_per_kib = 1ms;
using namespace nor_timing;

// Names for the log. The direction is needed because init and write_byte share one opcode; a value
// that matches no enumerator drops out of the switch and is logged as unknown.
const char* opcode_name(std::uint8_t opcode, data_direction direction) {
    switch (static_cast<usb_opcode>(opcode)) {
        case usb_opcode::read_id: return "read_id";
        case usb_opcode::write_page: return "write_page";
        case usb_opcode::erase_4K: return "erase_4K";
        case usb_opcode::erase_32K: return "erase_32K";
        case usb_opcode::erase_64K: return "erase_64K";
        case usb_opcode::erase_chip: return "erase_chip";
        case usb_opcode::read: return "read";
        case usb_opcode::fast_read: return "fast_read";
        case usb_opcode::write_ram: return "write_ram";
        case usb_opcode::run_ram: return "run_ram";
        case usb_opcode::write_page_2: return "write_page_2";
        case usb_opcode::erase_4K_2: return "erase_4K_2";
        case usb_opcode::erase_64K_2: return "erase_64K_2";
        case usb_opcode::read_rf_check: return "read_rf_check";
        case usb_opcode::start_rf_check: return "start_rf_check";
        case usb_opcode::init_or_write_byte: return direction == data_direction::out ? "write_byte" : "init";
        case usb_opcode::crc: return "crc";
        case usb_opcode::reset: return "reset";
        case usb_opcode::chip_ver: return "chip_ver";
    }
    return "unknown";
}

// The data phase the host announced must be the one the command has.
bool phase_is(const sim_wire::command_request& request, data_direction direction, std::uint32_t length) {
    return request.direction == direction && request.length == length;
}

// FNV-1a in 32 bits. It gives the same number in every run, which std::hash does not promise. The
// cast keeps characters above 0x7F from being sign-extended.
std::uint32_t stable_hash(std::string_view text) {
    std::uint32_t hash = 2166136261u;
    for (char c : text) {
        hash = (hash ^ static_cast<std::uint8_t>(c)) * 16777619u;
    }
    return hash;
}

// Uses up one injected fault if any is left. Callers test it after their range check, so a command
// that would fail anyway does not consume a fault.
bool take_fault(std::uint32_t& left) {
    if (left == 0) {
        return false;
    }
    --left;
    return true;
}

}  // namespace

// Takes ownership of the flash. The faults are copied to faults_left_, which counts down while
// options_ keeps the values as plugged.
usb_device::usb_device(std::string volume, usb_device_options options, std::unique_ptr<nor_flash> flash,
                       const std::filesystem::path& log_file)
    : volume_(std::move(volume)),
      options_(options),
      flash_(std::move(flash)),
      faults_left_(options.faults),
      ram_(ram_size, 0) {
    // The log starts empty for each new device object. If it cannot be opened, the device works on
    // and log does nothing.
    log_fd_ = ::open(log_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
}

usb_device::~usb_device() {
    if (log_fd_ >= 0) {
        ::close(log_fd_);
    }
}

// Runs one command from start to finish. A failed command is also counted and logged, and its
// reply carries no data.
usb_reply usb_device::execute(const sim_wire::command_request& request) {
    // Held through the simulated wait as well, so a second command to this device waits until the
    // first is done, as on a single bus.
    const std::lock_guard lock(mutex_);
    ++commands_;
    const usb_command_fields fields = decode_usb_command(request.block);
    outcome result;
    if (fields.marker != usb_command_marker) {
        result.detail = "reason=bad-marker";
    } else {
        result = dispatch(fields.opcode, request);
    }
    if (options_.timing == sim_timing::real) {
        // Under real timing a 4 KiB read takes 1 + 4 = 5 ms, and a 4K erase 1 + 0 + 45 = 46 ms.
        // The log line follows the wait, so it appears when the command has ended.
        std::this_thread::sleep_for(usb_round_trip + transfer_time(request.data.size() + result.data.size()) +
                                    result.busy);
    }
    // A typical line is "seq=1 cmd=init addr=0x0 len=0x0 result=ok clk=4". The detail is appended
    // with a space only when there is one.
    log(fmt::format("seq={} cmd={} addr=0x{:x} len=0x{:x} result={}{}{}", commands_,
                    opcode_name(fields.opcode, request.direction), fields.address, fields.length,
                    result.ok ? "ok" : "fail", result.detail.empty() ? "" : " ", result.detail));

    usb_reply reply;
    reply.ok = result.ok;
    if (result.ok) {
        reply.data = std::move(result.data);
    }
    // Just a flag for the caller; the device does not remove itself. With unplug_after at 3, the
    // third command is still executed and answered, and its reply carries the flag.
    reply.unplug = faults_left_.unplug_after && commands_ >= *faults_left_.unplug_after;
    return reply;
}

// Checks the data phase first, then for some opcodes the needed program, then init. The first
// check that fails supplies the reason in the log, so changing the order changes what a test sees.
usb_device::outcome usb_device::dispatch(std::uint8_t opcode, const sim_wire::command_request& request) {
    const usb_command_fields fields = decode_usb_command(request.block);
    const auto none_phase = [&] { return phase_is(request, data_direction::none, 0); };
    const auto bad_phase = [] { return outcome{false, {}, "reason=bad-data-phase"}; };
    const auto needs_init = [] { return outcome{false, {}, "reason=not-initialised"}; };
    const bool flash_ready = initialised_;

    switch (static_cast<usb_opcode>(opcode)) {
        case usb_opcode::init_or_write_byte:
            // The data direction tells the two commands of this opcode apart: data from the host
            // means write_byte, no data phase means init.
            if (request.direction == data_direction::out) {
                if (!phase_is(request, data_direction::out, fields.length)) return bad_phase();
                if (!flash_ready) return needs_init();
                return program_flash(request);
            }
            return none_phase() ? init(request) : bad_phase();
        case usb_opcode::read_id:
            if (!phase_is(request, data_direction::in, usb_flash_id_length)) return bad_phase();
            return flash_ready ? read_id() : needs_init();
        case usb_opcode::erase_4K:
        case usb_opcode::erase_32K:
        case usb_opcode::erase_64K: {
            if (!none_phase()) return bad_phase();
            if (!flash_ready) return needs_init();
            const std::uint32_t sector = opcode == static_cast<std::uint8_t>(usb_opcode::erase_4K)    ? 0x1000
                                         : opcode == static_cast<std::uint8_t>(usb_opcode::erase_32K) ? 0x8000
                                                                                                      : 0x10000;
            return erase(fields.address, sector);
        }
        case usb_opcode::erase_4K_2:
        case usb_opcode::erase_64K_2:
            if (!none_phase()) return bad_phase();
            // These variants are served by the flash program in RAM, not by the boot ROM, so that
            // program must be running; it is asked for before init.
            if (!runs(ram_program_role::tz4101_flash)) return {false, {}, "reason=no-flash-program"};
            if (!flash_ready) return needs_init();
            return erase(fields.address, opcode == static_cast<std::uint8_t>(usb_opcode::erase_4K_2) ? 0x1000 : 0x10000);
        case usb_opcode::erase_chip:
            if (!none_phase()) return bad_phase();
            return flash_ready ? erase_chip() : needs_init();
        case usb_opcode::write_page:
            if (!phase_is(request, data_direction::out, fields.length) || fields.length == 0) return bad_phase();
            // No init check here: write_page accepts the tz4106 loading page before init and makes
            // the check itself for flash writes.
            return write_page(request);
        case usb_opcode::write_page_2:
            if (!phase_is(request, data_direction::out, fields.length) || fields.length == 0) return bad_phase();
            if (!runs(ram_program_role::tz4101_flash)) return {false, {}, "reason=no-flash-program"};
            if (!flash_ready) return needs_init();
            return program_flash(request);
        case usb_opcode::read:
        case usb_opcode::fast_read:
            if (!phase_is(request, data_direction::in, fields.length)) return bad_phase();
            return flash_ready ? read(request) : needs_init();
        case usb_opcode::write_ram:
            if (!phase_is(request, data_direction::out, fields.length)) return bad_phase();
            // RAM commands need no init, so a host can load and start a program on a freshly
            // plugged device.
            return write_ram(request);
        case usb_opcode::run_ram:
            return none_phase() ? run_ram(fields.address) : bad_phase();
        case usb_opcode::start_rf_check:
            return none_phase() ? start_rf_check() : bad_phase();
        case usb_opcode::read_rf_check:
            return phase_is(request, data_direction::in, usb_rf_result_length) ? read_rf_check() : bad_phase();
        case usb_opcode::crc:
            if (!phase_is(request, data_direction::in, usb_crc_length)) return bad_phase();
            return flash_ready ? crc(request) : needs_init();
        case usb_opcode::reset:
            if (!none_phase()) return bad_phase();
            reset();
            return {true, {}, {}};
        case usb_opcode::chip_ver:
            return phase_is(request, data_direction::in, 4) ? chip_ver() : bad_phase();
    }
    // Reached for opcode values that match no case above.
    return {false, {}, "reason=unknown-opcode"};
}

// Byte 2 of the command block is the clock divider. Zero is refused and leaves the earlier state
// as it was, so a device initialised before stays so.
usb_device::outcome usb_device::init(const sim_wire::command_request& request) {
    const std::uint8_t clock_divider = request.block[2];
    if (clock_divider == 0) {
        return {false, {}, "clk=0 reason=bad-clock-divider"};
    }
    initialised_ = true;
    return {true, {}, fmt::format("clk={}", clock_divider)};
}

usb_device::outcome usb_device::read_id() {
    // A GigaDevice-style JEDEC id: maker, memory type, capacity (log2 of the size).
    std::uint8_t capacity = 0;
    // Finds the smallest power of two that holds the flash: 1 MiB gives 20, sent as 0x14.
    while ((std::size_t{1} << capacity) < flash_->size()) {
        ++capacity;
    }
    return {true, {0xC8, 0x40, capacity, 0x00}, {}};
}

// Any address inside a sector erases the whole sector: 0x1234 with a 4K sector erases 0x1000 to
// 0x1FFF.
usb_device::outcome usb_device::erase(std::uint32_t address, std::uint32_t sector_size) {
    // Tests the rounded-down start, so the full sector has to lie inside the flash.
    if (!flash_->contains(address - address % sector_size, sector_size)) {
        return {false, {}, "reason=out-of-range"};
    }
    if (take_fault(faults_left_.fail_erase)) {
        return {false, {}, "reason=injected-erase-fault"};
    }
    flash_->erase_sector(address, sector_size);
    const auto busy = sector_size == 0x1000 ? erase_4K_time : sector_size == 0x8000 ? erase_32K_time : erase_64K_time;
    return {true, {}, {}, busy};
}

usb_device::outcome usb_device::erase_chip() {
    // Shares the counter with the sector erases, so "the next N erase commands" counts both kinds.
    if (take_fault(faults_left_.fail_erase)) {
        return {false, {}, "reason=injected-erase-fault"};
    }
    flash_->erase_all();
    // Counts whole MiB: a 4 MiB flash takes 4 x 2.5 s = 10 s, and one below 1 MiB adds no erase
    // time.
    const auto busy = std::chrono::duration_cast<std::chrono::microseconds>(erase_chip_time_per_mib) *
                      static_cast<long>(flash_->size() >> 20);
    return {true, {}, {}, busy};
}

// Takes one of three routes: the tz4106 loading page goes to RAM, a tz4106 flash write needs the
// base-board program, and other chips may write within one page without a program.
usb_device::outcome usb_device::write_page(const sim_wire::command_request& request) {
    const usb_command_fields fields = decode_usb_command(request.block);
    // The tz4106 boot ROM maps the page at 0x3FB000 to its RAM loading page
    // (where the copy stub runs) instead of programming the flash.
    if (options_.chip == sim_chip::tz4106 && fields.address == loading_page_flash_address &&
        fields.length == loading_page_size) {
        // Comes before the init check because the data lands in RAM and the flash is not touched.
        std::copy(request.data.begin(), request.data.end(), ram_.begin() + (loading_page_ram_address - ram_base));
        return {true, {}, "target=loading-page"};
    }
    if (!initialised_) {
        return {false, {}, "reason=not-initialised"};
    }
    // The base-board program lifts the page limit for tz4106. On the other chips, 0x20 bytes at
    // 0x1F0 are refused, since 0xF0 + 0x20 = 0x110 runs past the page end at 0x100.
    if (options_.chip == sim_chip::tz4106) {
        if (!runs(ram_program_role::tz4106_base_board)) {
            return {false, {}, "reason=no-base-board-program"};
        }
    } else if (fields.length > page_size || fields.address % page_size + fields.length > page_size) {
        // The tz4101 ROM programs single pages only; blocks need the flash program.
        return {false, {}, "reason=crosses-page"};
    }
    return program_flash(request);
}

// Shared end of write_byte, write_page and write_page_2, whose callers have already checked init
// and any program needed. Bits already 0 stay 0, so the host has to erase first to get its data
// exactly.
usb_device::outcome usb_device::program_flash(const sim_wire::command_request& request) {
    const usb_command_fields fields = decode_usb_command(request.block);
    if (!flash_->contains(fields.address, request.data.size())) {
        return {false, {}, "reason=out-of-range"};
    }
    if (take_fault(faults_left_.fail_write)) {
        return {false, {}, "reason=injected-write-fault"};
    }
    flash_->program(fields.address, request.data);
    // Rounds up to pages: 300 bytes count as 2 and take 1.4 ms.
    const auto pages = (request.data.size() + page_size - 1) / page_size;
    return {true, {}, {}, std::chrono::duration_cast<std::chrono::microseconds>(program_time_per_page) * static_cast<long>(pages)};
}

usb_device::outcome usb_device::read(const sim_wire::command_request& request) {
    const usb_command_fields fields = decode_usb_command(request.block);
    const auto bytes = flash_->bytes(fields.address, fields.length);
    if (!bytes) {
        return {false, {}, "reason=out-of-range"};
    }
    // Copies the bytes out of the flash mapping, so the reply does not change with later writes.
    return {true, {bytes->begin(), bytes->end()}, {}};
}

usb_device::outcome usb_device::write_ram(const sim_wire::command_request& request) {
    const usb_command_fields fields = decode_usb_command(request.block);
    const auto target = ram_at(fields.address, fields.length);
    if (!target) {
        return {false, {}, "reason=outside-ram"};
    }
    std::copy(request.data.begin(), request.data.end(), target->begin());
    return {true, {}, {}};
}

// Does not execute machine code. It looks up the program by chip family and start address, checks
// that the RAM holds exactly its bytes, and then takes on the behaviour that goes with its role. A
// load with a missing or damaged block therefore fails here as wrong-bytes.
usb_device::outcome usb_device::run_ram(std::uint32_t address) {
    for (const ram_program& program : usb_ram_programs()) {
        if (program.chip != program_family() || program.start_address != address) {
            continue;
        }
        const std::vector<std::uint8_t> body = ram_program_body(program);
        const auto placed = ram_at(program.load_address, program.body_size);
        const std::string detail = fmt::format("program={}", program.file_name);
        if (program.role == ram_program_role::tz4106_copy_stub) {
            // The stub is sent padded with zeros to 124 bytes.
            const auto padded = ram_at(program.load_address, 124);
            // The zero padding is compared as well, because leftovers of an older program behind
            // the stub would mean that the host did not send the full 124 bytes.
            if (!std::equal(body.begin(), body.end(), padded->begin()) ||
                !std::all_of(padded->begin() + body.size(), padded->end(), [](std::uint8_t b) { return b == 0; })) {
                return {false, {}, detail + " reason=wrong-bytes"};
            }
            // The stub finishes at once and leaves running_ alone, so a program started earlier
            // still counts as running.
            outcome copied = copy_loading_piece();
            copied.detail = detail + (copied.detail.empty() ? "" : " " + copied.detail);
            return copied;
        }
        if (!placed || !std::equal(body.begin(), body.end(), placed->begin())) {
            return {false, {}, detail + " reason=wrong-bytes"};
        }
        if (program.role == ram_program_role::tz4101_restart) {
            // Clears the RAM and the init flag, the same as the reset command. The restart program
            // is not recorded as running, and the host has to init again.
            reset();
        } else {
            running_ = program.role;
            // A measurement belongs to the program that started it; after a new start the host
            // must send start_rf_check again.
            rf_started_ = false;
        }
        return {true, {}, detail};
    }
    return {false, {}, "reason=no-program-at-address"};
}

// Does the work of the copy stub. The loading page holds the stub in bytes 0 to 123, the
// destination address in 124 to 127, and the piece to copy from 128 on. Repeating this with new
// pages lets a host build up a larger program in RAM.
usb_device::outcome usb_device::copy_loading_piece() {
    const auto page = ram_at(loading_page_ram_address, loading_page_size);
    std::uint32_t destination = 0;
    // The address is little-endian, so the loop starts at the top byte: 00 10 80 00 gives
    // 0x801000.
    for (int i = 3; i >= 0; --i) {
        destination = destination << 8 | (*page)[124 + static_cast<std::size_t>(i)];
    }
    // Copied out first, because the destination may overlap the loading page itself.
    const std::vector<std::uint8_t> piece(page->begin() + 128, page->end());
    const auto target = ram_at(destination, static_cast<std::uint32_t>(piece.size()));
    if (!target) {
        return {false, {}, fmt::format("dest=0x{:x} reason=outside-ram", destination)};
    }
    std::copy(piece.begin(), piece.end(), target->begin());
    return {true, {}, fmt::format("dest=0x{:x}", destination)};
}

usb_device::outcome usb_device::start_rf_check() {
    if (!runs_rf_program()) {
        return {false, {}, "reason=no-rf-program"};
    }
    rf_started_ = true;
    // Restarting a check sets the full number of polls again, even if one was under way.
    rf_polls_left_ = options_.timing == sim_timing::real ? rf_busy_polls_real : rf_busy_polls_fast;
    return {true, {}, {}};
}

// Not being ready or having failed is a successful command with that status in its data; the
// command itself fails only without an RF program.
usb_device::outcome usb_device::read_rf_check() {
    if (!runs_rf_program()) {
        return {false, {}, "reason=no-rf-program"};
    }
    rf_result result;
    result.status = rf_status_not_ready;
    // Before start_rf_check, and for ever with the busy behaviour, the status stays not ready.
    if (rf_started_ && options_.rf != rf_behaviour::busy) {
        // With 3 polls left, three reads answer not ready and the fourth gives the result. Later
        // reads repeat that result until a new check, program start or reset.
        if (rf_polls_left_ > 0) {
            --rf_polls_left_;
        } else if (options_.rf == rf_behaviour::fail) {
            result.status = rf_status_failed;
        } else {
            // Plausible calibration figures, stable for one volume.
            const std::uint32_t hash = stable_hash(volume_);
            result.status = 0;
            // Ranges are 20 to 59 for the trim, 1000 to 4999 for the drift and 8 to 12 for the
            // power. A hash of 0x00010203 gives 31, 1258 and 9.
            result.dcxo_trim = 20 + static_cast<std::int32_t>(hash % 40);
            result.freq_drift = 1000 + (hash >> 8) % 4000;
            result.rf_power = 8 + (hash >> 16) % 5;
        }
    }
    const auto bytes = result.encode();
    std::string note = fmt::format("status=0x{:x}", static_cast<std::uint16_t>(result.status));
    // What the device reported, for checking what the engine made of it.
    if (result.status == 0)
        note += fmt::format(" dcxo_trim={} freq_drift={} rf_power={}", result.dcxo_trim, result.freq_drift,
                            result.rf_power);
    return {true, {bytes.begin(), bytes.end()}, note};
}

// Checksums a flash range so that a host can verify a write without reading the data back.
usb_device::outcome usb_device::crc(const sim_wire::command_request& request) {
    const usb_command_fields fields = decode_usb_command(request.block);
    const auto bytes = flash_->bytes(fields.address, fields.length);
    if (!bytes) {
        return {false, {}, "reason=out-of-range"};
    }
    std::uint16_t value = sim_wire::mass_storage_crc16(*bytes);
    std::string detail;
    if (take_fault(faults_left_.bad_crc)) {
        // Flipping every bit makes the answer certain to differ from the true CRC: 0x1234 becomes
        // 0xEDCB.
        value ^= 0xFFFF;
        detail = "fault=injected-bad-crc";
    }
    const auto busy = crc_time_per_kib * static_cast<long>(fields.length / 1024);
    // Low byte first, so 0x1234 is sent as 34 12.
    return {true, {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8)}, detail, busy};
}

usb_device::outcome usb_device::chip_ver() {
    // A device without a known chip answers as a tz4101. The bytes go out low first: 06 41 00 00
    // for a tz4106.
    const std::uint16_t version = options_.chip == sim_chip::tz4106 ? 0x4106 : 0x4101;
    return {true, {static_cast<std::uint8_t>(version), static_cast<std::uint8_t>(version >> 8), 0, 0}, {}};
}

// Returns the device to its state after plugging in, as far as the host's setup goes: init and
// programs have to be done again. Flash contents, remaining faults and the command count are kept,
// so fault tests carry on across a restart.
void usb_device::reset() {
    initialised_ = false;
    running_.reset();
    rf_started_ = false;
    std::fill(ram_.begin(), ram_.end(), std::uint8_t{0});
}

bool usb_device::runs_rf_program() const {
    // On tz4101 the check is a program of its own; on tz4106 the base-board program serves it
    // along with flash writes.
    return runs(ram_program_role::tz4101_rf_check) || runs(ram_program_role::tz4106_base_board);
}

std::string_view usb_device::program_family() const {
    // A device of an unknown chip still has a tz4101-like boot ROM.
    return options_.chip == sim_chip::tz4106 ? chip_text(sim_chip::tz4106) : chip_text(sim_chip::tz4101);
}

// Turns a device address into a view of ram_, or nothing if any part lies outside. The view points
// into the live memory, so writing through it changes the RAM.
std::optional<std::span<std::uint8_t>> usb_device::ram_at(std::uint32_t address, std::uint32_t length) {
    // The tests run in this order so that no unsigned subtraction wraps: the offset is known to be
    // within the RAM before the remaining room is computed. An empty range right at the end is
    // accepted.
    if (address < ram_base || address - ram_base > ram_size || length > ram_size - (address - ram_base)) {
        return std::nullopt;
    }
    return std::span<std::uint8_t>(ram_.data() + (address - ram_base), length);
}

// Counts whole KiB: 4096 bytes take 4 ms, and fewer than 1024 add nothing to the round trip.
std::chrono::microseconds usb_device::transfer_time(std::size_t bytes) const {
    return std::chrono::duration_cast<std::chrono::microseconds>(usb_time_per_kib) * static_cast<long>(bytes / 1024);
}

void usb_device::log(const std::string& line) {
    if (log_fd_ < 0) {
        return;
    }
    // The newline is joined on before writing, so that line and ending go out in a single call.
    const std::string text = line + "\n";
    // One write per line with O_APPEND: readers never see half a line.
    [[maybe_unused]] const ssize_t written = ::write(log_fd_, text.data(), text.size());
}

}  // namespace corvane::sim
