/*
 * Exercises signature decoding and verification from two sides. The first two tests sign in memory
 * with a fresh key and then alter one input at a time. The last one runs the release script
 * through the shell, reads back the key and signature it wrote, and verifies the file through a
 * descriptor, as a check on the two formats agreeing.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "release_service.h"
#include "util_upgrade/installer_signature.h"

namespace fs = std::filesystem;
using namespace corvane;
using corvane::testing::signing_key;

namespace {

std::span<const unsigned char> bytes(const std::string& text) {
    return {reinterpret_cast<const unsigned char*>(text.data()), text.size()};
}

std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

}  // namespace

TEST(InstallerSignature, HoldsOnlyForTheSignedBytesAndTheSigningKey) {
    const signing_key key, other;
    const std::string message = "installer bytes";
    const auto signature = decode_signature(key.sign_base64(message));
    ASSERT_TRUE(signature);
    auto flipped_signature = *signature;
    // One flipped bit is enough: the signature keeps its length and still differs from the real
    // one.
    flipped_signature[10] ^= 0x40;
    std::string flipped_message = message;
    flipped_message[0] ^= 1;

    EXPECT_TRUE(ed25519_verify(bytes(message), *signature, key.public_key()));
    EXPECT_FALSE(ed25519_verify(bytes(flipped_message), *signature, key.public_key()));
    EXPECT_FALSE(ed25519_verify(bytes(message + "x"), *signature, key.public_key()));
    EXPECT_FALSE(ed25519_verify(bytes(message), flipped_signature, key.public_key()));
    EXPECT_FALSE(ed25519_verify(bytes(message), *signature, other.public_key()));
    // An all-zero key is not a point of the curve.
    EXPECT_FALSE(ed25519_verify(bytes(message), *signature, ed25519_public_key{}));
}

TEST(InstallerSignature, SignatureTextIsBase64OfExactly64Bytes) {
    const signing_key key;
    const std::string good = key.sign_base64("m");
    EXPECT_TRUE(decode_signature(good));
    EXPECT_TRUE(decode_signature(good + "\n"));
    // 64 bytes take 88 characters with padding; the first 84 are 21 full groups of 3 bytes, which
    // gives 63, one too few.
    EXPECT_FALSE(decode_signature(good.substr(0, 84)));
    // Here a further group follows the padding, so the text is no longer a single well-formed
    // value.
    EXPECT_FALSE(decode_signature(good + "AAAA"));
    EXPECT_FALSE(decode_signature(""));
    // The length is right for 64 bytes, but the star is outside the base64 alphabet.
    EXPECT_FALSE(decode_signature(std::string(88, '*')));
}

// scripts/sign-release.sh signs the way the program checks.
TEST(InstallerSignature, TheReleaseScriptsSignatureVerifies) {
    // The process id keeps runs that overlap out of each other's folder.
    const fs::path dir = fs::temp_directory_path() / ("corvane-sign-release-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    const std::string script = CORVANE_SIGN_RELEASE_SCRIPT;
    const fs::path key = dir / "key.pem", file = dir / "setup.run", public_key = dir / "public";
    // The explicit length carries the string past its embedded NUL, where a plain C string would
    // stop after 10 characters. It counts the 18 written bytes and the literal's own terminator.
    std::ofstream(file, std::ios::binary) << std::string("#!/bin/sh\n\0binary\xff", 19);
    const std::string quiet = " >/dev/null 2>&1";
    ASSERT_EQ(std::system((script + " --new-key " + key.string() + quiet).c_str()), 0);
    // The private key must give no permission at all to the group or to others.
    EXPECT_EQ(fs::status(key).permissions() & (fs::perms::group_all | fs::perms::others_all), fs::perms::none);
    ASSERT_EQ(std::system((script + " --public " + key.string() + " > " + public_key.string()).c_str()), 0);
    ASSERT_EQ(std::system((script + " " + key.string() + " " + file.string() + quiet).c_str()), 0);

    const auto pinned = decode_base64_exact(read_text(public_key), 32);
    const auto signature = decode_signature(read_text(file.string() + ".sig"));
    ASSERT_TRUE(pinned);
    ASSERT_TRUE(signature);
    ed25519_public_key pinned_key;
    std::copy(pinned->begin(), pinned->end(), pinned_key.begin());
    const int fd = ::open(file.c_str(), O_RDONLY);
    EXPECT_TRUE(ed25519_verify_file(fd, *signature, pinned_key));
    ::close(fd);

    // The temporary stream is closed at the end of this statement, so the added bytes are in the
    // file before it is opened again. The old signature must not cover them.
    std::ofstream(file, std::ios::app) << "appended";
    const int changed = ::open(file.c_str(), O_RDONLY);
    EXPECT_FALSE(ed25519_verify_file(changed, *signature, pinned_key));
    ::close(changed);
    fs::remove_all(dir);
}
