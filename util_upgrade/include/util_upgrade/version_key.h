#pragma once
// Release versions are compared by a numeric key, never as text: "6.10.0" is
// newer than "6.9.5".

#include <cstdint>
#include <optional>
#include <string_view>

namespace corvane {

// The key of a dot-separated version: walking the parts from the last to the
// first, part × weight is added, the weight starting at 1 and growing by a
// factor of 10000 per part ("6.9.5" -> 6·10⁸ + 9·10⁴ + 5). Nullopt when a part
// is not a whole number (empty, a sign, any other character) or the key does
// not fit in 64 bits.
std::optional<std::uint64_t> version_key(std::string_view version);

// True only when both keys exist and `release`'s is strictly greater.
bool is_newer_version(std::string_view release, std::string_view own);

}  // namespace corvane
