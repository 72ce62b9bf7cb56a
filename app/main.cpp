// The desktop program `corvane`: one copy per user, the main window on the
// in-process burn service.

#include <QApplication>

#include "main_window.h"
#include "program_documents.h"
#include "service_client.h"
#include "single_instance.h"
#include "util_ui/msg_box.h"
#include "util_ui/style.h"

int main(int argc, char* argv[]) {
    if (corvane::asks_for_document(argc, argv)) return corvane::program_documents(argc, argv);
    QApplication app(argc, argv);
    corvane::install_font_fallbacks();
    corvane::single_instance guard;
    if (!guard.acquired()) {
        corvane::msg_box("抱歉!", "您已经开启了一个实例！");
        return 1;
    }
    int status = 0;
    {
        corvane::main_window window;
        window.show();
        status = app.exec();
    }
    // Running device operations finish before the service goes.
    corvane::end_bc();
    return status;
}
