#include "image/fingerprint.h"

#include <array>
#include <cstdio>
#include <memory>

#include "image/md5.h"
#include "image/up_file.h"

namespace corvane {
namespace {

constexpr std::size_t md5_block_pad = 16;

// Streaming MD5 over the flash image that keeps track of the length for the padding.
class flash_digest {
public:
    void add(const std::uint8_t* data, std::size_t size) {
        digest_.update(data, size);
        length_ += size;
    }
    // Pads with 0xFF to a multiple of 16 and formats the fingerprint.
    std::string finish() {
        std::array<std::uint8_t, md5_block_pad> pad{};
        pad.fill(0xFF);
        if (const auto rest = length_ % md5_block_pad; rest != 0) add(pad.data(), md5_block_pad - rest);
        const auto digest = digest_.finish();
        char text[18];
        std::snprintf(text, sizeof text, "%02X%02X%02X%02X-%02X%02X%02X%02X", digest[4], digest[5],
                      digest[6], digest[7], digest[8], digest[9], digest[10], digest[11]);
        return text;
    }

private:
    md5 digest_;
    std::size_t length_ = 0;
};

// The console line of a missing file; on standard error so that a program
// printing the fingerprint on standard output prints nothing for it.
void report_missing(const std::filesystem::path& path) {
    std::fprintf(stderr, "Error: %s file is not exist.\n", path.string().c_str());
}

struct file_closer {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

}  // namespace

std::string flash_image_fingerprint(byte_view flash) {
    flash_digest digest;
    digest.add(flash.data(), flash.size());
    return digest.finish();
}

std::string acquire_up_file_md5(const std::filesystem::path& path) {
    std::error_code error;
    if (!std::filesystem::is_regular_file(path, error)) {
        report_missing(path);
        return "";
    }
    std::unique_ptr<std::FILE, file_closer> file(std::fopen(path.c_str(), "rb"));
    if (!file) {
        report_missing(path);
        return "";
    }
    // 64 KiB reads: few system calls, and a buffer that stays in the cache.
    constexpr std::size_t chunk_size = 64 * 1024;
    const auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(chunk_size);
    std::size_t header_left = up_header_size;
    flash_digest digest;
    for (;;) {
        const std::size_t got = std::fread(buffer.get(), 1, chunk_size, file.get());
        const std::size_t skipped = std::min(got, header_left);
        header_left -= skipped;
        digest.add(buffer.get() + skipped, got - skipped);
        if (got < chunk_size) break;
    }
    if (std::ferror(file.get())) return "";
    return digest.finish();
}

}  // namespace corvane
