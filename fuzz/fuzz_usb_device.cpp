// A simulated USB device and the simulator socket's decoders fed arbitrary
// bytes: command blocks with any opcode, address, length and data phase,
// against both chips, with and without their RAM program running.

#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

#include "dravis_wire/device_record.h"
#include "dravis_wire/frame.h"
#include "usb/usb_device.h"
#include "usb_commands.h"

namespace {

using namespace corvane;
using namespace corvane::sim;

// The process id is part of the name, so fuzzer processes running side by side each get their own
// folder and flash file.
const std::filesystem::path work_dir = std::filesystem::temp_directory_path() /
                                       ("fuzz_usb_device_" + std::to_string(::getpid()));

// Loads a RAM program the way a host would: one `out` command carries the whole body to its load
// address, then a second starts it at its start address. The replies are dropped, so a refused
// load is followed by the run command all the same.
void start_program(usb_device& device, ram_program_role role) {
    const ram_program& program = usb_ram_program(role);
    sim_wire::command_request load;
    load.block = set_write_ram(program.load_address, program.body_size);
    load.direction = sim_wire::data_direction::out;
    load.length = program.body_size;
    load.data = ram_program_body(program);
    device.execute(load);
    sim_wire::command_request run;
    run.block = set_run_ram(program.start_address);
    device.execute(run);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> input(data, size);
    (void)sim_wire::command_request::decode(input);
    (void)sim_wire::command_result::decode(input);
    (void)sim_wire::device_record::from_json(std::string(input.begin(), input.end()));
    // The flags byte below needs one byte of input; the decoders above have already been given the
    // empty input.
    if (size < 1) {
        return 0;
    }

    // A static initializer runs once per process, so later inputs skip the file system call. The
    // result is not used because create_directories also returns false for a folder that is
    // already there.
    static const bool made = std::filesystem::create_directories(work_dir) || true;
    (void)made;
    usb_device_options options;
    // Bit 0 picks the chip, bit 1 starts its RAM program, bit 2 makes erases fail and bit 3 spoils
    // CRCs. For example 0x0C is a tz4101 without a program and with both faults.
    const std::uint8_t flags = data[0];
    options.chip = (flags & 1) != 0 ? sim_chip::tz4106 : sim_chip::tz4101;
    options.faults.fail_erase = (flags >> 2) & 1;
    options.faults.bad_crc = (flags >> 3) & 1;
    std::string error;
    auto flash = nor_flash::create(work_dir / "dev.flash", 64 * 1024, error);
    if (!flash) {
        return 0;
    }
    usb_device device("fuzz", options, std::move(flash), "/dev/null");
    if ((flags & 2) != 0) {
        sim_wire::command_request init;
        init.block = set_init(2);
        device.execute(init);
        start_program(device, options.chip == sim_chip::tz4106 ? ram_program_role::tz4106_base_board
                                                                : ram_program_role::tz4101_flash);
    }

    // Then commands: 16-byte block, direction byte, 16-bit length, `out` data.
    std::size_t at = 1;
    // 19 is the fixed part of a command, 16 + 1 + 2 bytes. `at` never passes `size`, so the
    // unsigned subtraction cannot wrap; a shorter tail is ignored.
    while (size - at >= 19) {
        sim_wire::command_request request;
        std::copy_n(data + at, 16, request.block.begin());
        request.direction = static_cast<sim_wire::data_direction>(data[at + 16] % 3);
        // Low byte first: the bytes 00 01 mean 256.
        request.length = static_cast<std::uint32_t>(data[at + 17] | data[at + 18] << 8);
        at += 19;
        if (request.direction == sim_wire::data_direction::out) {
            // An `out` length beyond the end of the input is cut to what is left, so length and
            // data agree.
            const std::size_t take = std::min<std::size_t>(request.length, size - at);
            request.data.assign(data + at, data + at + take);
            request.length = static_cast<std::uint32_t>(take);
            at += take;
        } else if (request.direction == sim_wire::data_direction::none) {
            request.length = 0;
        }
        const usb_reply reply = device.execute(request);
        if (reply.ok && request.direction == sim_wire::data_direction::in && reply.data.size() != request.length) {
            __builtin_trap();  // an `in` answer must be exactly what was asked for
        }
    }
    return 0;
}
