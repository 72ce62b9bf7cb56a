/*
 * Maintains one database file: a fixed-size header with the entry count and entry table, followed
 * by thumbnail blocks of equal size. Creating it writes a header with no entries. Adding a
 * thumbnail locks the file, reads the header, fills the next free entry, writes the header back
 * and appends the block. The entry stores the file length from before the append, which is where
 * its block begins.
 */
#include "thumbnail_database.h"

#include <sys/file.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "byte_reader.h"
#include "debug_output.h"
#include "quillet/dial_format.h"

namespace corvane::dial {
namespace {

struct file_closer {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using file_handle = std::unique_ptr<std::FILE, file_closer>;

using header_area = std::array<std::uint8_t, database_header_size>;

// Opens the database for update with no other user at the same time.
file_handle open_exclusively(const std::filesystem::path& path) {
    // Mode r+b never creates the file, so a missing database gives a null handle. LOCK_NB makes a
    // busy database fail at once instead of waiting, and closing the handle releases the lock.
    file_handle file{std::fopen(path.c_str(), "r+b")};
    if (file && ::flock(::fileno(file.get()), LOCK_EX | LOCK_NB) != 0) {
        file.reset();
    }
    return file;
}

void fill_entry(std::uint8_t* entry, std::span<const std::uint8_t> dial, const dial_plan& plan,
                std::uint32_t block_offset) {
    std::memcpy(entry + entry_id, dial.data() + plan.id_position, id_copy_size);
    entry[id_copy_size] = 0;
    // The upper six flag bits already in the entry survive; the lowest two are cleared before the
    // new flags are set.
    const std::uint8_t kept_flags = entry[entry_flags] & 0xFC;
    entry[entry_flags] = static_cast<std::uint8_t>(kept_flags | flag_always | (plan.has_video ? flag_video : 0));
    std::memcpy(entry + entry_thumbnail_extra, plan.thumbnail_extra, sizeof plan.thumbnail_extra);
    std::fill_n(entry + entry_thumbnail_extra + 3, 5, std::uint8_t{0});
    put_u16(entry + entry_thumbnail_length, static_cast<std::uint16_t>(plan.thumbnail_length));
    put_u32(entry + entry_block_offset, block_offset);
}

}  // namespace

std::int32_t create_thumbnail_database(const std::filesystem::path& folder) {
    header_area header{};
    header[0] = 1;
    header[1] = 1;
    // Cleared so that a failed open cannot report an older error.
    errno = 0;
    std::FILE* file = std::fopen((folder / database_name).c_str(), "wb");
    if (file == nullptr) {
        return errno != 0 ? errno : EIO;
    }
    const std::size_t written = std::fwrite(header.data(), 1, header.size(), file);
    // Saved now because fclose may change errno.
    const int write_errno = errno;
    // Buffered bytes may reach the disk only at close, so a close failure after a full write is an
    // error too.
    if (std::fclose(file) != 0 && written == header.size()) {
        return errno != 0 ? errno : EIO;
    }
    if (written != header.size()) {
        // A partial write returns the number of bytes written as its non-zero status.
        return written != 0 ? static_cast<std::int32_t>(written) : (write_errno != 0 ? write_errno : EIO);
    }
    return 0;
}

void add_thumbnail_entry(const std::filesystem::path& folder, std::span<const std::uint8_t> dial,
                         const dial_plan& plan) {
    // Zero-filled, so a shorter thumbnail is padded to the full block; its length must not exceed
    // database_block_size.
    std::unique_ptr<std::uint8_t[]> block{new (std::nothrow) std::uint8_t[database_block_size]()};
    if (!block) {
        return;
    }
    std::memcpy(block.get(), dial.data() + plan.thumbnail_offset, plan.thumbnail_length);

    file_handle file = open_exclusively(folder / database_name);
    if (!file) {
        return;
    }
    header_area header;
    if (std::fread(header.data(), 1, header.size(), file.get()) != header.size()) {
        return;
    }
    const std::uint8_t used = header[database_entry_count_offset];
    // Keeps the entry index below inside the header's table.
    if (used >= database_max_entries) {
        debug_line("-thumbnial.db is full, entries:%d\n", used);
        return;
    }
    if (std::fseek(file.get(), 0, SEEK_END) != 0) {
        return;
    }
    const long block_offset = std::ftell(file.get());
    // The entry has only 32 bits for the offset.
    if (block_offset < 0 || static_cast<unsigned long>(block_offset) > UINT32_MAX) {
        return;
    }
    fill_entry(header.data() + database_entries + database_entry_size * used, dial, plan,
               static_cast<std::uint32_t>(block_offset));
    header[database_entry_count_offset] = static_cast<std::uint8_t>(used + 1);
    // The seek back is needed both to overwrite the old header and because an update stream must
    // be repositioned between reading and writing.
    if (std::fseek(file.get(), 0, SEEK_SET) != 0 ||
        std::fwrite(header.data(), 1, header.size(), file.get()) != header.size() ||
        std::fseek(file.get(), 0, SEEK_END) != 0) {
        return;
    }
    std::fwrite(block.get(), 1, database_block_size, file.get());
}

}  // namespace corvane::dial
