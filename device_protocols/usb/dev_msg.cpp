/*
 * Fills and reads the fixed-size text fields of DevMsg and converts between UTF-8 and UTF-16 for
 * them. Writers zero the whole field first and leave room for a terminator; readers stop at the
 * first NUL or at the end of the field, so a field without a NUL can be read too. Conversion does
 * not fail: malformed input turns into U+FFFD. The serial number is copied as plain bytes, without
 * conversion.
 */
#include "dev_msg.h"

#include <algorithm>
#include <cstring>

namespace corvane {
namespace {

constexpr char32_t replacement = 0xFFFD;

// Decodes one code point at `pos`, advancing it; malformed sequences yield U+FFFD.
char32_t next_code_point(std::string_view text, std::size_t& pos) {
    // `pos` must be inside the text. It moves on by at least one byte even for bad input, so the
    // loop in utf8_to_utf16 ends.
    const auto lead = static_cast<unsigned char>(text[pos++]);
    if (lead < 0x80) {
        return lead;
    }
    int extra;
    char32_t value;
    if ((lead & 0xE0) == 0xC0) {
        extra = 1;
        value = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
        extra = 2;
        value = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
        extra = 3;
        value = lead & 0x07;
    } else {
        return replacement;
    }
    for (int i = 0; i < extra; ++i) {
        // The byte that breaks a sequence is not consumed and gets decoded by itself: E2 41 gives
        // U+FFFD and then "A".
        if (pos >= text.size() || (static_cast<unsigned char>(text[pos]) & 0xC0) != 0x80) {
            return replacement;
        }
        value = (value << 6) | (static_cast<unsigned char>(text[pos++]) & 0x3F);
    }
    // Smallest value for each count of continuation bytes, to reject overlong forms: C0 80 decodes
    // to 0, below 0x80. Surrogate values and those above 0x10FFFF are refused as well.
    static constexpr char32_t smallest[] = {0, 0x80, 0x800, 0x10000};
    if (value < smallest[extra] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
        return replacement;
    }
    return value;
}

void append_utf8(std::string& out, char32_t value) {
    if (value < 0x80) {
        out += static_cast<char>(value);
    } else if (value < 0x800) {
        out += static_cast<char>(0xC0 | (value >> 6));
        out += static_cast<char>(0x80 | (value & 0x3F));
    } else if (value < 0x10000) {
        out += static_cast<char>(0xE0 | (value >> 12));
        out += static_cast<char>(0x80 | ((value >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (value & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (value >> 18));
        out += static_cast<char>(0x80 | ((value >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((value >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (value & 0x3F));
    }
}

}  // namespace

std::u16string utf8_to_utf16(std::string_view text) {
    std::u16string out;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const char32_t value = next_code_point(text, pos);
        // Above 0xFFFF a pair is needed. U+1F600 leaves 0xF600, whose upper bits give D83D and
        // whose low ten bits give DE00.
        if (value >= 0x10000) {
            out += static_cast<char16_t>(0xD800 + ((value - 0x10000) >> 10));
            out += static_cast<char16_t>(0xDC00 + ((value - 0x10000) & 0x3FF));
        } else {
            out += static_cast<char16_t>(value);
        }
    }
    return out;
}

std::string utf16_to_utf8(std::u16string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char16_t unit = text[i];
        char32_t value = unit;
        // A high surrogate counts only with a low one right behind it; the bounds test must come
        // before that unit is read. A surrogate without its partner becomes U+FFFD.
        if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
            text[i + 1] <= 0xDFFF) {
            value = 0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        } else if (unit >= 0xD800 && unit <= 0xDFFF) {
            value = replacement;
        }
        append_utf8(out, value);
    }
    return out;
}

void set_dev_msg_text(std::span<char16_t> field, std::string_view text) {
    // Clearing the field first supplies the terminator and removes the rest of a longer earlier
    // text.
    std::fill(field.begin(), field.end(), u'\0');
    if (field.empty()) {
        return;
    }
    const std::u16string units = utf8_to_utf16(text);
    std::size_t count = std::min(units.size(), field.size() - 1);
    // Never keep the first half of a surrogate pair alone.
    if (count > 0 && count < units.size() && units[count - 1] >= 0xD800 && units[count - 1] <= 0xDBFF) {
        --count;
    }
    std::copy_n(units.begin(), count, field.begin());
}

std::string dev_msg_text(std::span<const char16_t> field) {
    const auto end = std::find(field.begin(), field.end(), u'\0');
    return utf16_to_utf8(std::u16string_view(field.data(), static_cast<std::size_t>(end - field.begin())));
}

void set_dev_msg_serial(DevMsg& msg, std::string_view serial) {
    std::memset(msg.serial, 0, sizeof(msg.serial));
    // At most 259 bytes are copied, so the last of the 260 stays the NUL set above.
    std::memcpy(msg.serial, serial.data(), std::min(serial.size(), sizeof(msg.serial) - 1));
}

std::string dev_msg_serial(const DevMsg& msg) {
    const auto* begin = reinterpret_cast<const char*>(msg.serial);
    // The length is bounded by the field, so a serial that fills all 260 bytes is read without a
    // terminator.
    return std::string(begin, strnlen(begin, sizeof(msg.serial)));
}

DevMsg make_dev_msg(std::string_view pid, std::string_view vid, std::string_view path,
                    std::string_view volume) {
    // Value initialization zeroes `connect` and `serial`, which the calls below leave alone.
    DevMsg msg{};
    set_dev_msg_text(msg.pid, pid);
    set_dev_msg_text(msg.vid, vid);
    set_dev_msg_text(msg.path, path);
    set_dev_msg_text(msg.volume, volume);
    return msg;
}

}  // namespace corvane
