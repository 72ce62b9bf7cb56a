/*
 * Moves whole files between disk and memory through C stdio. Reading tells a file that would not
 * open from one that opened but was not read in full; writing tells a failed open from a later
 * failure.
 */
#include "file_io.h"

#include <cerrno>
#include <cstdio>
#include <memory>

namespace corvane::dial {
namespace {

struct file_closer {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using file_handle = std::unique_ptr<std::FILE, file_closer>;

}  // namespace

file_bytes read_whole_file(const std::filesystem::path& path) {
    file_bytes result;
    errno = 0;
    file_handle file{std::fopen(path.c_str(), "rb")};
    if (!file) {
        // Standard C does not oblige fopen to set errno; EIO keeps the failure from reading as 0.
        result.error = errno != 0 ? errno : EIO;
        return result;
    }
    std::error_code error;
    const std::uintmax_t size = std::filesystem::file_size(path, error);
    if (error || size > UINT32_MAX) {  // the header's length field is 32-bit
        // Leaves error at 0, so only complete shows this failure.
        return result;
    }
    result.bytes.resize(static_cast<std::size_t>(size));
    const std::size_t got = std::fread(result.bytes.data(), 1, result.bytes.size(), file.get());
    result.complete = got == result.bytes.size() && !std::ferror(file.get());
    return result;
}

int write_whole_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes, bool& open_error) {
    errno = 0;
    std::FILE* file = std::fopen(path.c_str(), "wb");
    open_error = file == nullptr;
    if (file == nullptr) {
        return errno != 0 ? errno : EIO;
    }
    const bool written = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    // Saved now because fclose may overwrite errno.
    const int write_errno = errno;
    // Closing flushes buffered bytes, so a full disk may show up only here.
    const bool closed = std::fclose(file) == 0;
    if (written && closed) {
        return 0;
    }
    return write_errno != 0 ? write_errno : (errno != 0 ? errno : EIO);
}

}  // namespace corvane::dial
