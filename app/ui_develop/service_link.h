#pragma once
// A dialog's connection to the burn service: the registration, delivery and
// sending of service_page, with the responses handed to a function of the
// dialog (a dialog cannot derive from the page base as well).

#include <functional>
#include <utility>

#include "ui_develop/service_page.h"

namespace corvane {

class service_link : public service_page {
    Q_OBJECT

public:
    service_link(service_client& client, QObject* parent, std::function<void(const json&)> handler)
        : service_page(client, parent), handler_(std::move(handler)) {}

    using service_page::send;
    using service_page::start_listening;
    using service_page::stop_listening;

protected:
    void update_data(const json& response) override { handler_(response); }

private:
    std::function<void(const json&)> handler_;
};

}  // namespace corvane
