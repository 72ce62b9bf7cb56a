/*
 * Checks md5 against known digests, with the message fed in pieces of several sizes so that data
 * held over between update() calls is covered as well as whole blocks.
 */
#include <gtest/gtest.h>

#include <string>

#include "image/md5.h"

namespace corvane {
namespace {

// The piece size must not be 0, or the loop would never advance on a non-empty message. With 80
// bytes and pieces of 63 it feeds 63, then 17; an empty message goes straight to finish().
std::string hex_digest(const std::string& message, std::size_t piece) {
    md5 digest;
    const auto* data = reinterpret_cast<const std::uint8_t*>(message.data());
    for (std::size_t at = 0; at < message.size(); at += piece)
        digest.update(data + at, std::min(piece, message.size() - at));
    std::string text;
    // Two digits and the terminating zero that snprintf writes.
    char hex[3];
    for (const auto b : digest.finish()) {
        std::snprintf(hex, sizeof hex, "%02x", b);
        text += hex;
    }
    return text;
}

TEST(md5, MatchesTheTestSuiteOfRfc1321InAnyPieces) {
    struct case_t {
        std::string message;
        const char* digest;
    };
    const case_t cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const auto& c : cases)
        for (const std::size_t piece : {1, 7, 63, 64, 65, 1000}) EXPECT_EQ(hex_digest(c.message, piece), c.digest);
}

TEST(md5, PaddingBoundaries) {
    // 55, 56 and 64 bytes: the length fits in the last block, just does not, and a whole block.
    EXPECT_EQ(hex_digest(std::string(55, 'a'), 64), "ef1772b6dff9a122358552954ad0df65");
    // Padding takes one byte and the length eight: 55 + 9 = 64 fills one block, 56 + 9 = 65 needs
    // a second.
    EXPECT_EQ(hex_digest(std::string(56, 'a'), 64), "3b0c8ac703f828b04c6c197006d17218");
    EXPECT_EQ(hex_digest(std::string(64, 'a'), 64), "014842d480b571495a4a0363793f7367");
}

}  // namespace
}  // namespace corvane
