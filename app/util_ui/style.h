#pragma once
// The program's shared looks: the standard push-button style (one place for
// every push button), the command field style and the program icon.

#include <QIcon>
#include <QString>

namespace corvane {

// White text; teal when enabled, grey when disabled, dark blue under the
// mouse, blue while pressed. `enabled_background` replaces the teal (the open
// serial port button uses it).
QString standard_button_style(const QString& enabled_background = "rgb(56, 148, 148)");

// The command lines of the serial console (command rows and lineEdit_cmd).
QString command_line_style();

// "Corvix-DEV.ico" in the program directory (a null icon when it is missing).
QIcon program_icon();

// The font families the forms name, each followed by families that Linux
// installations have (Noto Sans CJK SC for Chinese, then DejaVu Sans).
// Called once after the application object exists.
void install_font_fallbacks();

// True while English is chosen (the program's translation is installed).
bool english_chosen();

}  // namespace corvane
