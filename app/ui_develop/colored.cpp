/*
 * Cuts a text at its escape sequences and pairs each piece with the format set by the sequence
 * before it. split does the scanning, and parse_codes turns the codes into names, by table for
 * methods and by offset for colours. Nothing is kept between calls, so each text begins with the
 * default format.
 */
#include "ui_develop/colored.h"

#include <QHash>

namespace corvane {
namespace {

const QString introducer = QStringLiteral("\x1b[");

const QHash<QString, QString>& methods() {
    static const QHash<QString, QString> table{{"0", "DEFAULT"}, {"1", "HIGH_LIGHT"}, {"4", "UNDER_LINE"},
                                               {"5", "FLASH"},   {"7", "INVERT"},     {"8", "INVISIBLE"}};
    return table;
}

// "BLACK" … "WHITE" for the codes base+0 … base+7.
QString colour_name(const QString& code, int base) {
    static const char* const names[] = {"BLACK", "RED",     "GREEN", "YELLOW",
                                        "BLUE",  "FUCHSIA", "CYAN",  "WHITE"};
    bool ok = false;
    int value = code.toInt(&ok);
    // The size test refuses spellings toInt would accept, such as "+31" or "031". With base 30,
    // "34" gives index 4, "BLUE"; with base 40 it is out of range and gives an empty name.
    if (!ok || code.size() != 2 || value < base || value > base + 7) return {};
    return names[value - base];
}

}  // namespace

Colored::format Colored::parse_codes(const QString& codes) {
    format look;
    // A later code of the same kind wins, so "31;32" ends as GREEN. An empty string splits into
    // one empty code that matches nothing, which leaves the defaults.
    for (const QString& code : codes.split(';')) {
        if (auto it = methods().find(code); it != methods().end()) {
            look.method = *it;
        } else if (QString fore = colour_name(code, 30); !fore.isEmpty()) {
            look.fore = fore;
        } else if (QString back = colour_name(code, 40); !back.isEmpty()) {
            look.back = back;
        }
    }
    return look;
}

std::vector<Colored::segment> Colored::split(const QString& text) const {
    std::vector<segment> segments;
    auto add = [&](QString part, const format& look) {
        if (!part.isEmpty()) segments.push_back({std::move(part), look});
    };
    format current;
    qsizetype position = 0;
    for (;;) {
        const qsizetype start = text.indexOf(introducer, position);
        if (start < 0) {
            add(text.mid(position), current);
            break;
        }
        const qsizetype end = text.indexOf('m', start + introducer.size());
        // Added before current changes, because this piece still belongs to the previous format.
        // In "a", ESC, "[31mb", start is 1 and end is 5: "a" keeps the defaults, the codes are the
        // 2 characters from 3, and "b" at 6 turns RED.
        add(text.mid(position, start - position), current);
        if (end < 0) break;
        current = parse_codes(text.mid(start + introducer.size(), end - start - introducer.size()));
        position = end + 1;
    }
    return segments;
}

}  // namespace corvane
