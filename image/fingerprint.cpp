#include "image/fingerprint.h"

#include <openssl/evp.h>

#include <array>
#include <cstdio>
#include <memory>

#include "image/up_file.h"

namespace corvane {
namespace {

constexpr std::size_t md5_block_pad = 16;

// Streaming MD5 over the flash image that keeps track of the length for the padding.
class flash_digest {
public:
    flash_digest() : context_(EVP_MD_CTX_new()) {
        ok_ = context_ && EVP_DigestInit_ex(context_.get(), EVP_md5(), nullptr) == 1;
    }
    void add(const std::uint8_t* data, std::size_t size) {
        ok_ = ok_ && EVP_DigestUpdate(context_.get(), data, size) == 1;
        length_ += size;
    }
    // Pads with 0xFF to a multiple of 16 and formats the fingerprint; "" on failure.
    std::string finish() {
        const std::array<std::uint8_t, md5_block_pad> pad = filled_pad();
        if (const auto rest = length_ % md5_block_pad; rest != 0) add(pad.data(), md5_block_pad - rest);
        std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
        unsigned int size = 0;
        if (!ok_ || EVP_DigestFinal_ex(context_.get(), digest.data(), &size) != 1 || size != 16)
            return "";
        char text[18];
        std::snprintf(text, sizeof text, "%02X%02X%02X%02X-%02X%02X%02X%02X", digest[4], digest[5],
                      digest[6], digest[7], digest[8], digest[9], digest[10], digest[11]);
        return text;
    }

private:
    static std::array<std::uint8_t, md5_block_pad> filled_pad() {
        std::array<std::uint8_t, md5_block_pad> pad{};
        pad.fill(0xFF);
        return pad;
    }
    struct context_deleter {
        void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
    };
    std::unique_ptr<EVP_MD_CTX, context_deleter> context_;
    std::size_t length_ = 0;
    bool ok_ = false;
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
    // Large reads keep the digest, not the system calls, the cost of a 4 MB image.
    constexpr std::size_t chunk_size = 1 << 20;
    const auto buffer = std::make_unique<std::uint8_t[]>(chunk_size);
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
