/*
 * Turns dotted version strings into single integers so that two versions can be compared. The text
 * is split at the dots, and each part is parsed as plain decimal and summed with a weight. Text
 * that doesn't parse or fit in 64 bits gives no key, and the comparison then answers false.
 */
#include "util_upgrade/version_key.h"

#include <vector>

namespace corvane {

namespace {

std::optional<std::uint64_t> whole_number(std::string_view part) {
    if (part.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : part) {
        if (c < '0' || c > '9') return std::nullopt;
        const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
        if (__builtin_mul_overflow(value, 10u, &value) || __builtin_add_overflow(value, digit, &value))
            return std::nullopt;
    }
    return value;
}

}  // namespace

std::optional<std::uint64_t> version_key(std::string_view version) {
    std::vector<std::string_view> parts;
    for (std::size_t start = 0;;) {
        const std::size_t dot = version.find('.', start);
        // An empty version or a stray dot yields an empty part, which whole_number rejects.
        parts.push_back(version.substr(start, dot == std::string_view::npos ? dot : dot - start));
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    std::uint64_t key = 0;
    // Weights grow from the rightmost part: "1.2.3" gives 3 + 2*10000 + 1*100000000 = 100020003.
    std::uint64_t weight = 1;
    // Stays set once the sixth part from the right needs 10000^5, because weight then holds a
    // wrapped value.
    bool weight_overflowed = false;
    for (auto part = parts.rbegin(); part != parts.rend(); ++part) {
        const auto value = whole_number(*part);
        if (!value) return std::nullopt;
        if (*value != 0) {
            std::uint64_t term = 0;
            if (weight_overflowed || __builtin_mul_overflow(*value, weight, &term) ||
                __builtin_add_overflow(key, term, &key))
                return std::nullopt;
        }
        // A zero part adds nothing, however large its weight would be.
        weight_overflowed = weight_overflowed || __builtin_mul_overflow(weight, 10000u, &weight);
    }
    return key;
}

bool is_newer_version(std::string_view release, std::string_view own) {
    const auto release_key = version_key(release);
    const auto own_key = version_key(own);
    return release_key && own_key && *release_key > *own_key;
}

}  // namespace corvane
