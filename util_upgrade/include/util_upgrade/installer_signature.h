#pragma once
// Installers are signed with Ed25519 over their exact bytes; the signature is
// published beside the installer as base64 of its 64 bytes (scripts/sign-release.sh
// makes both). Checked with OpenSSL against the key pinned in the settings.

#include <array>
#include <optional>
#include <span>
#include <string_view>

#include "util_upgrade/update_settings.h"

namespace corvane {

using ed25519_signature = std::array<unsigned char, 64>;

// Base64 of exactly 64 bytes (white space around it is allowed); nullopt otherwise.
std::optional<ed25519_signature> decode_signature(std::string_view text);

// True when `signature` is `key`'s Ed25519 signature of `message`.
bool ed25519_verify(std::span<const unsigned char> message, const ed25519_signature& signature,
                    const ed25519_public_key& key);

// The same over the whole regular file open at `fd` (mapped, not copied, so
// the bytes checked are the bytes of that very file).
bool ed25519_verify_file(int fd, const ed25519_signature& signature, const ed25519_public_key& key);

}  // namespace corvane
