#include "ui_develop/console_text.h"

#include <QTextEdit>

namespace corvane {

void append_colored(QTextEdit* console, const QString& colour, const QString& text) {
    console->append(QString("<font color=%1 size='4'>%2</font>").arg(colour, text.toHtmlEscaped()));
}

void append_plain(QTextEdit* console, const QString& text) {
    // Escaped and in a plain paragraph, so the text shows as written.
    console->append("<span>" + text.toHtmlEscaped() + "</span>");
}

}  // namespace corvane
