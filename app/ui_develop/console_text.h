#pragma once
// Paragraphs on the shared console `ui_text_serial`, which the burn page and
// the serial console page both write to.

#include <QString>

class QTextEdit;

namespace corvane {

// "<font color=%s size='4'>%s</font>" with `colour` and the text, escaped so
// that device or file names never become markup.
void append_colored(QTextEdit* console, const QString& colour, const QString& text);
// A paragraph of plain text.
void append_plain(QTextEdit* console, const QString& text);

}  // namespace corvane
