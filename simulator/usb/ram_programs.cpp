/*
 * Builds the contents of the simulated RAM programs from two constant tables, one for USB devices
 * and one for UART fixtures. A program file is a text header padded with zeros up to the body
 * offset, followed by the body. Nothing is cached: the body is generated again on each call,
 * purely from the table entry. That repeatability matters because the device compares its RAM with
 * a freshly generated body before it starts a program, so a change to the generator also makes
 * files written earlier unusable.
 */
#include "usb/ram_programs.h"

#include <array>
#include <fstream>
#include <system_error>

#include <fmt/format.h>

namespace corvane::sim {
namespace {

// The tz4106 copy stub fills at most 124 bytes of a loading page.
constexpr std::array<ram_program, 5> programs{{
    {ram_program_role::tz4101_flash, "4101_intel_flash.bin", "tz4101", 256, 0x830100, 0x830103, 6144},
    {ram_program_role::tz4101_rf_check, "cal_frequent_drift.bin", "tz4101", 1024, 0x850000, 0x850051, 3072},
    {ram_program_role::tz4101_restart, "reset_4101.bin", "tz4101", 256, 0x820100, 0x820101, 512},
    {ram_program_role::tz4106_copy_stub, "4106_codefile.bin", "tz4106", 0, 0x800E80, 0x800E81, 96},
    {ram_program_role::tz4106_base_board, "base_board.bin", "tz4106", 1088, 0x860040, 0x861041, 6144},
}};

// The UART loaders start where they are loaded.
constexpr std::array<ram_program, 2> uart_programs{{
    {ram_program_role::tz4101_uart_loader, "cal_frequent_drift_gyro_ur.bin", "tz4101", 1088, 0x850000, 0x850000, 6144},
    {ram_program_role::tz4106_uart_loader, "mp_uart_4106.bin", "tz4106", 1088, 0x810040, 0x810040, 6144},
}};

// Returns a reference into the constant table, so it stays valid for the whole run. The role must
// belong to the table passed in, because a role without an entry yields the first program rather
// than an error.
template <std::size_t N>
const ram_program& program_of(const std::array<ram_program, N>& table, ram_program_role role) {
    for (const ram_program& program : table) {
        if (program.role == role) {
            return program;
        }
    }
    return table.front();  // unreachable: every role has a program
}

// Deterministic filler so every program has its own recognisable bytes.
std::uint32_t seed_of(std::string_view name) {
    std::uint32_t hash = 2166136261u;
    for (char c : name) {
        // The cast keeps a char above 0x7F from being sign-extended into the upper hash bits where
        // char is signed.
        hash = (hash ^ static_cast<std::uint8_t>(c)) * 16777619u;
    }
    // The generator in ram_program_body maps zero to zero for ever, so a zero seed would give a
    // body of zeros.
    return hash != 0 ? hash : 1;
}

}  // namespace

std::span<const ram_program> usb_ram_programs() { return programs; }

const ram_program& usb_ram_program(ram_program_role role) { return program_of(programs, role); }

std::span<const ram_program> uart_ram_programs() { return uart_programs; }

const ram_program& uart_ram_program(ram_program_role role) { return program_of(uart_programs, role); }

std::vector<std::uint8_t> ram_program_body(const ram_program& program) {
    std::vector<std::uint8_t> body(program.body_size);
    const std::string tag = fmt::format("CVRP {} {}", program.chip, program.file_name);
    std::uint32_t state = seed_of(program.file_name);
    // The state advances even under the tag, so each later byte depends only on its position and
    // the file name, not on the tag's length.
    for (std::size_t i = 0; i < body.size(); ++i) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        body[i] = i < tag.size() ? static_cast<std::uint8_t>(tag[i]) : static_cast<std::uint8_t>(state);
    }
    return body;
}

std::vector<std::uint8_t> ram_program_file(const ram_program& program) {
    std::vector<std::uint8_t> file(program.file_offset, 0);
    const std::string header =
        fmt::format("corvane-sim RAM program {} for {}: body from offset {}, load 0x{:x}, start 0x{:x}\n",
                    program.file_name, program.chip, program.file_offset, program.load_address,
                    program.start_address);
    // The header is cut at file_offset so that the body begins exactly there. The copy stub has
    // offset 0, so its file is just the 96 body bytes; reset_4101.bin gets 256 header bytes and
    // 512 body bytes, 768 in total.
    for (std::size_t i = 0; i < header.size() && i < file.size(); ++i) {
        file[i] = static_cast<std::uint8_t>(header[i]);
    }
    const std::vector<std::uint8_t> body = ram_program_body(program);
    file.insert(file.end(), body.begin(), body.end());
    return file;
}

bool write_ram_programs(const std::filesystem::path& dir, std::string& error) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) {
        error = fmt::format("cannot create {}: {}", dir.string(), ec.message());
        return false;
    }
    std::vector<ram_program> all(programs.begin(), programs.end());
    all.insert(all.end(), uart_programs.begin(), uart_programs.end());
    for (const ram_program& program : all) {
        const auto path = dir / program.file_name;
        const std::vector<std::uint8_t> bytes = ram_program_file(program);
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        // A failed open or write leaves the stream in a failed state that flush also reports, so
        // this one test covers all three steps. Files finished before the failure stay in the
        // folder.
        if (!out.flush()) {
            error = fmt::format("cannot write {}", path.string());
            return false;
        }
    }
    return true;
}

}  // namespace corvane::sim
