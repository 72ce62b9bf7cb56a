#pragma once
// The part every page controller shares: it registers with the burn service
// client for a list of response names, receives them through its signal
// SignalWin (emitted on the client's dispatch thread) and handles them in
// update_data on the user-interface thread.

#include <QObject>
#include <string>
#include <vector>

#include "service_client.h"

namespace corvane {

class service_page : public QObject {
    Q_OBJECT

public:
    service_page(service_client& client, QObject* parent);
    ~service_page() override;

signals:
    void SignalWin(const corvane::json& response);

protected:
    // Registers for `names`; responses then reach update_data.
    void start_listening(std::vector<std::string> names);
    // Unregisters; responses already on their way are dropped. Idempotent.
    void stop_listening();
    void send(const std::string& request, json payload = json::object());
    virtual void update_data(const json& response) = 0;

    service_client& client_;

private:
    page_listener listener_;
    bool listening_ = false;
};

}  // namespace corvane
