// The control frame decoder and the simulated board fed arbitrary bytes:
// decoding never reads outside its input, every answer the board sends is a
// whole unit with a valid CRC (or the one a bad-crc fault damages), and the
// board never switches a slot outside its fixture.

#include <cstddef>
#include <cstdint>
#include <span>

#include "control_frame.h"
#include "uart/control_board.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace corvane;
    const std::span<const std::uint8_t> input(data, size);
    const control_frame frame = decode_command(input);
    (void)control_crc_matches(frame);
    (void)get_func_name(frame.func);
    (void)get_type_name(frame.type);
    if (size == control_frame_size && encode_command(frame.type, frame.func, frame.payload0, frame.payload1)[4] != data[4]) {
        __builtin_trap();
    }

    constexpr int slots = 8;
    sim::control_board_logic board(slots, [](int slot, bool) {
        if (slot < 0 || slot >= slots) __builtin_trap();
    });
    // The first byte picks the faults, the rest arrives in pieces of its second byte's size.
    if (size < 2) return 0;
    board.add_faults({.drop_answer = data[0] & 1u, .bad_crc = 0, .pardon = (data[0] >> 1) & 1u});
    const std::size_t piece = data[1] % 32 + 1;
    for (std::size_t at = 2; at < size; at += piece) {
        const auto out = board.feed(input.subspan(at, std::min(piece, size - at)));
        if (out.size() % (control_frame_magic.size() + control_frame_size) != 0) __builtin_trap();
        for (std::size_t unit = 0; unit < out.size(); unit += 18) {
            if (out[unit] != '\r' || out[unit + 1] != '\n') __builtin_trap();
            if (!control_crc_matches(decode_command(std::span(out).subspan(unit + 2, 16)))) __builtin_trap();
        }
    }
    return 0;
}
