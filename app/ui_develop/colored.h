#pragma once
// Splits a device's console text at its ANSI colour sequences (ESC "[" codes
// "m") into segments with a method, a foreground and a background name.

#include <QString>
#include <vector>

namespace corvane {

class Colored {
public:
    struct format {
        QString method = "DEFAULT";
        QString fore = "BLACK";
        QString back = "#E3EDCD";
        bool operator==(const format&) const = default;
    };
    struct segment {
        QString text;
        format look;
        bool operator==(const segment&) const = default;
    };

    // Segments of `text`, empty ones dropped. Every escape sequence starts from
    // the defaults (sequences do not accumulate). A sequence without its "m"
    // ends the text: it is not shown, the text before it is.
    std::vector<segment> split(const QString& text) const;

    // Format named by the codes between "[" and "m" ("1;32;44"); unknown codes are ignored.
    static format parse_codes(const QString& codes);
};

}  // namespace corvane
