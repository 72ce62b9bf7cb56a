/*
 * Converts variable values to hex text and back, and picks the form of their tool tip. Whatever
 * hex_text writes, read_hex_text turns back into the same bytes.
 */
#include "ui_develop/psm_hex_text.h"

#include <algorithm>

namespace corvane {
namespace {
int digit_value(QChar c) {
    const char16_t u = c.unicode();
    if (u >= '0' && u <= '9') return u - '0';
    if (u >= 'a' && u <= 'f') return u - 'a' + 10;
    if (u >= 'A' && u <= 'F') return u - 'A' + 10;
    return -1;
}
}  // namespace

QString hex_text(const QByteArray& value) {
    return QString::fromLatin1(value.toHex(' ').toUpper());
}

std::optional<QByteArray> read_hex_text(const QString& text) {
    QByteArray value;
    for (qsizetype i = 0; i < text.size();) {
        if (text[i] == ' ') {
            ++i;
            continue;
        }
        // A last digit without a partner ends here, which also keeps text[i + 1] in range below.
        if (i + 1 >= text.size()) return std::nullopt;
        const int high = digit_value(text[i]), low = digit_value(text[i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        // For "4a" this is 4 * 16 + 10 = 74, the byte 0x4A.
        value.append(static_cast<char>(high * 16 + low));
        i += 2;
    }
    return value;
}

QString value_tool_tip(const QByteArray& value) {
    // The cast is needed where char is signed: bytes from 0x80 up would be negative and pass as
    // ASCII. An empty value counts as ASCII and gives an empty tip.
    const bool ascii = std::all_of(value.begin(), value.end(),
                                   [](char byte) { return static_cast<unsigned char>(byte) < 0x80; });
    return ascii ? QString::fromLatin1(value) : hex_text(value);
}

}  // namespace corvane
