#pragma once
// The installation settings of the update check: the release service's base
// address, the product's three credentials on it, the pinned Ed25519 key that
// installers must be signed with, and an optional CA bundle. Nothing of it is
// built into the program (docs/update.md describes the file).

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace corvane {

// A credential: it can be handed to the request that needs it, but it has no
// way to be printed, and its memory is wiped when it goes.
class secret_text {
public:
    secret_text() = default;
    explicit secret_text(std::string value) : value_(std::move(value)) {}
    secret_text(const secret_text& other) = default;
    secret_text& operator=(const secret_text& other);
    ~secret_text();

    const std::string& reveal() const { return value_; }
    // `text` with every occurrence of the secret replaced by "***".
    std::string redact(std::string text) const;

private:
    void wipe();
    std::string value_;
};

using ed25519_public_key = std::array<unsigned char, 32>;

struct update_settings {
    std::string base_url;  // https only, without a trailing "/"
    std::string firmware_id;
    std::string app_id;
    secret_text app_secret;
    ed25519_public_key public_key{};
    std::filesystem::path ca_file;  // empty: the system's certificate store
};

struct update_settings_result {
    std::optional<update_settings> settings;
    std::string error;  // why the file was refused; never holds the secret
};

// The file "update.json": in $CORVANE_HOME when set; in /etc/corvane/ when the
// program is the system installation (the Debian package); else in the data
// directory.
std::filesystem::path update_settings_path();

// Reads and checks the settings file. Refused: a file that is not a regular
// file (a link included), that other users may read, or that anyone but its
// owner may change, or whose owner is neither the user nor root (the file
// decides which code the program will run); a folder around it that others
// may change; a base address that is not https; credentials not of their
// form; a public key that is not base64 of 32 bytes.
update_settings_result load_update_settings(const std::filesystem::path& path);

// Base64 of exactly `size` bytes (padding required, surrounding white space
// ignored); nullopt for anything else.
std::optional<std::string> decode_base64_exact(std::string_view text, std::size_t size);

}  // namespace corvane
