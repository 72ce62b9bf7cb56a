/*
 * Converts UTF-16 paths and UTF-8 id text into well-formed UTF-8, one code point at a time. Both
 * conversions first turn their input into a code point, with U+FFFD standing in for malformed
 * parts, and then pass it to one shared encoder. Id text is also limited in length and stripped of
 * path separators between those two steps. Nothing is kept between calls.
 */
#include "text_encoding.h"

#include <cstdint>
#include <vector>

namespace corvane::dial {
namespace {

constexpr char32_t replacement = 0xFFFD;
constexpr std::size_t max_id_units = 31;  // a 32-unit wide buffer with its terminator

// Expects a valid code point, since surrogates and values above 0x10FFFF are replaced by the
// callers. U+20AC takes the three-byte branch and gives E2 82 AC.
void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | c >> 6);
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | c >> 12);
        out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | c >> 18);
        out += static_cast<char>(0x80 | (c >> 12 & 0x3F));
        out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// Decodes one UTF-8 sequence at `i`, advancing it; malformed input gives U+FFFD
// and consumes one byte.
char32_t next_code_point(std::string_view text, std::size_t& i) {
    const auto lead = static_cast<std::uint8_t>(text[i++]);
    if (lead < 0x80) {
        return lead;
    }
    struct sequence {
        std::uint8_t mask;
        std::uint8_t pattern;
        int extra;
        char32_t minimum;  // smaller values are overlong forms
    };
    static constexpr sequence sequences[] = {{0xE0, 0xC0, 1, 0x80}, {0xF0, 0xE0, 2, 0x800}, {0xF8, 0xF0, 3, 0x10000}};
    const sequence* kind = nullptr;
    for (const sequence& s : sequences) {
        if ((lead & s.mask) == s.pattern) {
            kind = &s;
        }
    }
    // Continuation bytes (0x80 to 0xBF) and leads from 0xF8 up match no pattern.
    if (kind == nullptr) {
        return replacement;
    }
    const int extra = kind->extra;
    const char32_t minimum = kind->minimum;
    char32_t c = lead & static_cast<std::uint8_t>(~kind->mask);
    if (i + static_cast<std::size_t>(extra) > text.size()) {
        return replacement;
    }
    for (int k = 0; k < extra; ++k) {
        const auto next = static_cast<std::uint8_t>(text[i + static_cast<std::size_t>(k)]);
        if ((next & 0xC0) != 0x80) {
            return replacement;
        }
        c = c << 6 | (next & 0x3F);
    }
    // The bytes C0 AF decode to 0x2F, below the two-byte minimum of 0x80, so an overlong slash
    // becomes U+FFFD instead of a second spelling of '/'.
    if (c < minimum || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
        return replacement;
    }
    i += static_cast<std::size_t>(extra);
    return c;
}

}  // namespace

std::filesystem::path path_from_utf16(const char16_t* text) {
    std::string utf8;
    for (const char16_t* p = text; *p != 0; ++p) {
        char32_t c = *p;
        // Reading p[1] stays in bounds because *p is not the terminator. The pair D83D DE00 gives
        // 0x10000 + 0xF400 + 0x200 = 0x1F600.
        if (c >= 0xD800 && c <= 0xDBFF && p[1] >= 0xDC00 && p[1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (char32_t{p[1]} - 0xDC00);
            ++p;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            c = replacement;
        }
        append_utf8(utf8, c);
    }
    return std::filesystem::path{utf8};
}

std::string file_name_id(std::string_view id_text) {
    std::string name;
    std::size_t units = 0;
    for (std::size_t i = 0; i < id_text.size();) {
        char32_t c = next_code_point(id_text, i);
        // Code points above 0xFFFF count as two units. With 30 units used such a character would
        // make 32, so the name ends before it and is never cut inside a pair.
        const std::size_t width = c >= 0x10000 ? 2 : 1;
        if (units + width > max_id_units) {
            break;
        }
        units += width;
        if (c == U'/' || c == U'\\') {
            c = U'_';
        }
        append_utf8(name, c);
    }
    return name;
}

}  // namespace corvane::dial
