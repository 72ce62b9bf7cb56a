/*
 * Connects a page to the service client: responses arrive in listener_ on the dispatch thread,
 * leave it as SignalWin and are queued to update_data on the page's thread, while send wraps a
 * request name and its payload into one message.
 */
#include "ui_develop/service_page.h"

namespace corvane {

service_page::service_page(service_client& client, QObject* parent)
    : QObject(parent), client_(client), listener_([this](const json& response) {
          emit SignalWin(response);
      }) {
    qRegisterMetaType<corvane::json>();
    // Queued: the signal is emitted on the dispatch thread, the widgets live here.
    connect(this, &service_page::SignalWin, this, [this](const json& response) {
            // Checked on delivery, because responses queued before stop_listening still arrive
            // after it.
            if (listening_) update_data(response);
        }, Qt::QueuedConnection);
}

service_page::~service_page() { stop_listening(); }

void service_page::start_listening(std::vector<std::string> names) {
    if (listening_) return;
    listening_ = true;
    client_.do_register(&listener_, std::move(names));
}

void service_page::stop_listening() {
    if (!listening_) return;
    listening_ = false;
    client_.do_unregister(&listener_);
}

void service_page::send(const std::string& request, json payload) {
    client_.do_send(json{{"request", request}, {"payload", std::move(payload)}});
}

}  // namespace corvane
