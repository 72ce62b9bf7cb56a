#include "util_ui/style.h"

#include <QCoreApplication>

#include <QFileInfo>
#include <QFont>

#include "runtime/layout.h"

namespace corvane {

QString standard_button_style(const QString& enabled_background) {
    // The disabled rule comes last so that a disabled button under the mouse still looks disabled.
    return QString(
               "QPushButton { color: white; background-color: %1; }"
               "QPushButton:hover { background-color: rgb(2, 65, 132); }"
               "QPushButton:pressed { background-color: rgb(6, 94, 187); }"
               "QPushButton:disabled { background-color: rgb(180, 180, 180); }")
        .arg(enabled_background);
}

QString command_line_style() {
    return "QLineEdit { border: 1px solid #A0A0A0; border-radius: 3px; padding-left: 5px;"
           " background-color: #F2F2F2; color: #000000; selection-background-color: #A0A0A0;"
           " selection-color: #F2F2F2; font-family: \"Microsoft YaHei\"; font-size: 10pt; }";
}

QIcon program_icon() {
    QString path = QString::fromStdString((layout::files_dir() / "Corvix-DEV.ico").string());
    return QFileInfo(path).isFile() ? QIcon(path) : QIcon();
}

void install_font_fallbacks() {
    const QStringList linux_families{"Noto Sans CJK SC", "DejaVu Sans"};
    // The list order is the order of preference.
    for (const char* family : {"Microsoft YaHei UI", "Microsoft YaHei", "Arial"})
        QFont::insertSubstitutions(family, linux_families);
}

bool english_chosen() {
    // The window title's source text is translated exactly when the
    // translation is installed.
    return QCoreApplication::translate("MainWindow", "固件工具") != QString("固件工具");
}

}  // namespace corvane
