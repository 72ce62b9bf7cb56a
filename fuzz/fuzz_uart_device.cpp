// The device side of our UART boot protocol fed arbitrary bytes: the frame
// decoder, then a simulated fixture device (boot ROM or, with the first
// byte's low bit, its RAM loader already running) handling whatever frames
// the bytes hold. Every answer must decode to exactly one frame.

#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>

#include "boot_frame.h"
#include "uart/uart_device.h"
#include "usb/ram_programs.h"

namespace {

using namespace corvane;
using namespace corvane::sim;

const std::filesystem::path work_dir =
    std::filesystem::temp_directory_path() / ("fuzz_uart_device_" + std::to_string(::getpid()));

void handle_all(uart_device& device, uart_device_faults& faults, const std::vector<boot_decoded>& frames) {
    for (const boot_decoded& decoded : frames) {
        const uart_device_reply reply = device.handle(decoded, std::chrono::steady_clock::now(), faults);
        if (reply.bytes.empty()) continue;
        boot_frame_decoder check;
        const auto answers = check.feed(reply.bytes);
        if (answers.size() != 1 || answers[0].what != boot_decoded::kind::frame || check.buffered() != 0) {
            __builtin_trap();
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    static const bool made = std::filesystem::create_directories(work_dir) || true;
    (void)made;
    std::string error;
    auto flash = nor_flash::create(work_dir / "dev.flash", 64 * 1024, error);
    if (!flash) return 0;
    const std::uint8_t flags = data[0];
    uart_device_options options;
    options.chip = (flags & 2) != 0 ? sim_chip::tz4106 : sim_chip::tz4101;
    uart_device device(options, *flash, work_dir / "files", -1);
    uart_device_faults faults;
    faults.write_fail = (flags >> 2) & 1;
    faults.bad_checksum = (flags >> 3) & 1;
    device.power_on(faults);

    boot_frame_decoder decoder;
    if ((flags & 1) != 0) {
        // Load and start the chip's loader the way a host does.
        const ram_program& program = uart_ram_program(options.chip == sim_chip::tz4106 ? ram_program_role::tz4106_uart_loader
                                                                                        : ram_program_role::tz4101_uart_loader);
        const auto file = ram_program_file(program);
        std::uint8_t sequence = 0;
        auto send = [&](boot_command command, std::vector<std::uint8_t> payload) {
            handle_all(device, faults, decoder.feed(encode_boot_frame(static_cast<std::uint8_t>(command), ++sequence, payload)));
        };
        for (std::size_t at = program.file_offset; at < file.size(); at += boot_max_data) {
            std::vector<std::uint8_t> payload;
            put_le32(payload, program.load_address + static_cast<std::uint32_t>(at - program.file_offset));
            payload.insert(payload.end(), file.begin() + static_cast<std::ptrdiff_t>(at),
                           file.begin() + static_cast<std::ptrdiff_t>(std::min(file.size(), at + boot_max_data)));
            send(boot_command::ram_write, payload);
        }
        std::vector<std::uint8_t> vectors;
        put_le32(vectors, uart_vector_table_address);
        vectors.insert(vectors.end(), file.begin(), file.begin() + uart_vector_table_size);
        send(boot_command::ram_write, vectors);
        std::vector<std::uint8_t> run;
        put_le32(run, program.start_address);
        send(boot_command::run, run);
    }
    // The rest, in pieces of the second byte's size.
    const std::size_t piece = size > 1 ? data[1] % 64 + 1 : 1;
    for (std::size_t at = 2; at < size; at += piece) {
        handle_all(device, faults, decoder.feed(std::span(data + at, std::min(piece, size - at))));
    }
    return 0;
}
