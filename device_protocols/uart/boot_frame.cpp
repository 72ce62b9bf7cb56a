/*
 * Builds and parses the frames of the UART boot protocol. Encoding appends header, payload and CRC
 * to one byte vector; decoding keeps unfinished bytes between calls to feed and hands back frames
 * as they become complete. Both directions use the same CRC and little-endian helpers, so a change
 * of layout must be made on both sides. The decoder's buffer makes the order of input matter: one
 * decoder takes the chunks of one stream in the order they arrive.
 */
#include "boot_frame.h"

#include <algorithm>

namespace corvane {
namespace {

// Works out at compile time what eight shift steps do to a byte value, so that boot_crc32 needs
// one lookup per byte. For i = 0x80, seven steps shift the set bit down to 1 and the eighth leaves
// 0xEDB88320.
constexpr std::array<std::uint32_t, 256> make_crc_table() {
    std::array<std::uint32_t, 256> table{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t crc = i;
        for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
        table[i] = crc;
    }
    return table;
}

constexpr auto crc_table = make_crc_table();

}  // namespace

// A byte without a case, such as boot_nak or an answer like 0x81 with bit 7 set, falls out of the
// switch and gives "unknown". The views point to string literals and stay valid.
std::string_view boot_command_name(std::uint8_t command) {
    switch (static_cast<boot_command>(command)) {
        case boot_command::hello: return "hello";
        case boot_command::ram_write: return "ram_write";
        case boot_command::run: return "run";
        case boot_command::set_baud: return "set_baud";
        case boot_command::chip_erase: return "chip_erase";
        case boot_command::flash_write: return "flash_write";
        case boot_command::checksum: return "checksum";
        case boot_command::flash_status: return "flash_status";
        case boot_command::rf_start: return "rf_start";
        case boot_command::rf_read: return "rf_read";
        case boot_command::gyro_read: return "gyro_read";
        case boot_command::set_partition: return "set_partition";
        case boot_command::file_open: return "file_open";
        case boot_command::file_write: return "file_write";
        case boot_command::file_close: return "file_close";
    }
    return "unknown";
}

std::uint32_t boot_crc32(std::span<const std::uint8_t> bytes, std::uint32_t crc) {
    // Undoes the final complement of an earlier call, which is what lets a CRC be continued; a
    // start of 0 becomes 0xFFFFFFFF. Empty input returns `crc` unchanged.
    crc = ~crc;
    for (std::uint8_t byte : bytes) crc = crc_table[(crc ^ byte) & 0xFF] ^ (crc >> 8);
    return ~crc;
}

void encode_boot_frame(std::vector<std::uint8_t>& out, std::uint8_t command, std::uint8_t sequence,
                       std::span<const std::uint8_t> head, std::span<const std::uint8_t> data) {
    // The decoder accepts at most boot_max_payload, 8 + 4096 = 4104 bytes, so head and data
    // together must stay within that.
    const std::size_t length = head.size() + data.size();
    // Clearing first lets a caller reuse one vector for many frames; head and data must therefore
    // not point into `out`.
    out.clear();
    out.reserve(boot_frame_overhead + length);
    out.insert(out.end(), boot_sync.begin(), boot_sync.end());
    out.push_back(command);
    out.push_back(sequence);
    put_le16(out, static_cast<std::uint16_t>(length));
    out.insert(out.end(), head.begin(), head.end());
    out.insert(out.end(), data.begin(), data.end());
    // The CRC is computed before put_le32 appends to `out`, so it covers what follows the two sync
    // bytes and not itself: 7 bytes for a 3-byte payload.
    put_le32(out, boot_crc32(std::span(out).subspan(2)));
}

std::vector<std::uint8_t> encode_boot_frame(std::uint8_t command, std::uint8_t sequence,
                                            std::span<const std::uint8_t> payload) {
    std::vector<std::uint8_t> out;
    encode_boot_frame(out, command, sequence, payload);
    return out;
}

std::vector<boot_decoded> boot_frame_decoder::feed(std::span<const std::uint8_t> bytes) {
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
    std::vector<boot_decoded> found;
    std::size_t at = 0;
    while (true) {
        // The next sync; a lone A5 at the very end may begin one.
        auto sync = std::search(buffer_.begin() + static_cast<std::ptrdiff_t>(at), buffer_.end(),
                                boot_sync.begin(), boot_sync.end());
        std::size_t start = static_cast<std::size_t>(sync - buffer_.begin());
        // `start > at` demands an unread byte. Without it, a consumed frame whose CRC ends in A5
        // would be taken for a new sync and `start` would fall behind `at`.
        if (sync == buffer_.end() && !buffer_.empty() && buffer_.back() == boot_sync[0] && start > at) {
            start = buffer_.size() - 1;
        }
        skipped_ += start - at;
        at = start;
        // The length field can be read only once the header is complete; a kept lone A5 also waits
        // here.
        if (buffer_.size() - at < boot_header_size) break;
        const std::size_t length = get_le16(buffer_, at + 4);
        if (length > boot_max_payload) {
            // No frame of ours is that long: this sync was part of other bytes.
            at += 1;
            skipped_ += 1;
            continue;
        }
        const std::size_t total = boot_frame_overhead + length;
        // The frame stays in the buffer from its sync on, and the next call to feed examines it
        // again from there.
        if (buffer_.size() - at < total) break;
        const std::span<const std::uint8_t> whole(buffer_.data() + at, total);
        // Command and sequence are filled in before the CRC check, so a damaged frame carries them
        // too.
        boot_decoded decoded{boot_decoded::kind::frame, {whole[2], whole[3], {}}};
        if (boot_crc32(whole.subspan(2, boot_header_size - 2 + length)) == get_le32(whole, total - 4)) {
            decoded.frame.payload.assign(whole.begin() + boot_header_size, whole.begin() + static_cast<std::ptrdiff_t>(boot_header_size + length));
            // Skipping the whole frame keeps an A5 5A inside its payload from being searched.
            at += total;
        } else {
            // Damaged, or a sync inside other bytes: report it, and search on
            // from the next byte so a real frame behind it is still found.
            decoded.what = boot_decoded::kind::damaged;
            at += 1;
            skipped_ += 1;
        }
        found.push_back(std::move(decoded));
    }
    // Erased once, after the loop, because `at` counts from the front of the buffer. What remains
    // is shorter than the largest frame, 10 + 4104 bytes.
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(at));
    return found;
}

// Lowest byte first: 0x1000 is appended as 00 10 00 00.
void put_le32(std::vector<std::uint8_t>& out, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

void put_le16(std::vector<std::uint8_t>& out, std::uint16_t value) {
    out.push_back(static_cast<std::uint8_t>(value));
    out.push_back(static_cast<std::uint8_t>(value >> 8));
}

// `at + 4` must not exceed the size of `bytes`, since the indexing does not check it. The cast
// before the shift keeps the top byte in unsigned arithmetic.
std::uint32_t get_le32(std::span<const std::uint8_t> bytes, std::size_t at) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i) value |= static_cast<std::uint32_t>(bytes[at + i]) << (8 * i);
    return value;
}

// Needs two bytes from `at` on; feed makes sure of them by waiting for a full header.
std::uint16_t get_le16(std::span<const std::uint8_t> bytes, std::size_t at) {
    return static_cast<std::uint16_t>(bytes[at] | bytes[at + 1] << 8);
}

}  // namespace corvane
