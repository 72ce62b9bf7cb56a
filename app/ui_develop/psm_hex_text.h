#pragma once
// How the PSM editor shows variable values: upper-case two-digit hex bytes
// separated by single blanks, and the tool tip that reads them as text.

#include <QByteArray>
#include <QString>
#include <optional>

namespace corvane {

// "41 42" for the bytes 0x41 0x42; empty for no bytes.
QString hex_text(const QByteArray& value);

// The bytes of a hex text: pairs of digits (either case), blanks allowed
// between pairs; an empty or all-blank text is no bytes. Null when a digit
// has no partner (an odd count, or a blank inside a pair) or a character is
// neither a digit nor a blank.
std::optional<QByteArray> read_hex_text(const QString& text);

// The value as ASCII text when every byte is below 0x80, else its hex text.
QString value_tool_tip(const QByteArray& value);

}  // namespace corvane
