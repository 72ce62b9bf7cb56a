/*
 * Checks Ed25519 signatures with OpenSSL. The base64 text is decoded into a fixed 64-byte array,
 * which then goes with a public key to the check of bytes in memory. The file check maps the whole
 * file and hands the mapping to that same check. A failure at any step, from decoding to mapping,
 * comes back as nullopt or false.
 */
#include "util_upgrade/installer_signature.h"

#include <openssl/evp.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <cstring>
#include <memory>

namespace corvane {

std::optional<ed25519_signature> decode_signature(std::string_view text) {
    const auto bytes = decode_base64_exact(text, ed25519_signature{}.size());
    // Past this point there are exactly 64 bytes, so the copy below fills the array and reads no
    // further.
    if (!bytes) return std::nullopt;
    ed25519_signature signature;
    std::memcpy(signature.data(), bytes->data(), signature.size());
    return signature;
}

bool ed25519_verify(std::span<const unsigned char> message, const ed25519_signature& signature,
                    const ed25519_public_key& key) {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> public_key(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()), EVP_PKEY_free);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!public_key || !context) return false;
    // Ed25519 hashes internally: no digest is named, and the message goes in whole.
    if (EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, public_key.get()) != 1) return false;
    // An empty span may carry a null pointer, so a zero-length message is given a real address
    // instead.
    static const unsigned char nothing = 0;
    const unsigned char* data = message.empty() ? &nothing : message.data();
    return EVP_DigestVerify(context.get(), signature.data(), signature.size(), data, message.size()) == 1;
}

bool ed25519_verify_file(int fd, const ed25519_signature& signature, const ed25519_public_key& key) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
    const auto size = static_cast<std::size_t>(st.st_size);
    // mmap refuses a length of 0, so an empty file is verified as an empty message.
    if (size == 0) return ed25519_verify({}, signature, key);
    void* mapped = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (mapped == MAP_FAILED) return false;
    const bool good = ed25519_verify({static_cast<const unsigned char*>(mapped), size}, signature, key);
    ::munmap(mapped, size);
    return good;
}

}  // namespace corvane
