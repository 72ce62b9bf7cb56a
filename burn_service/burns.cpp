#include "burn_service/burns.h"

#include <QCoreApplication>
#include <QHostAddress>
#include <QTimer>
#include <QWebSocket>
#include <QWebSocketCorsAuthenticator>
#include <QWebSocketServer>
#include <algorithm>
#include <chrono>
#include <future>

#include "burn_service/burn_manager.h"
#include "burn_service/event_loop_thread.h"
#include "burn_service/factory_burn_manager.h"
#include "runtime/blocking_queue.h"
#include "runtime/layout.h"
#include "runtime/utility.h"
#include "runtime/version.h"

namespace corvane {

struct burns::connection {
    // Server thread only; null once the connection has ended.
    QWebSocket* socket = nullptr;
    // The texts of this connection for the manager, handled in order by `worker`.
    blocking_queue<std::string> requests;
    std::thread worker;
    std::atomic<bool> done{false};
    // Stopped when the connection ends: what it still asked for is dropped,
    // and a request under way for it (an image fetch) gives up.
    std::stop_source gone;
    // Server thread only: closed for having more waiting than it may, and
    // when its last message came.
    bool overflowed = false;
    std::chrono::steady_clock::time_point last_message;
};

struct burns::server_state {
    std::unique_ptr<QWebSocketServer> server;
    // Open connections, in arrival order.
    std::vector<std::shared_ptr<connection>> connections;
    // Ended connections whose worker may still be finishing their requests.
    std::vector<std::shared_ptr<connection>> retired;
};


burns::burns(burns_settings settings, burns_owner* gui)
    : settings_(std::move(settings)), gui_(gui), server_(std::make_unique<server_state>()) {
    // Before the manager touches the configuration files of the data directory.
    std::string why;
    instance_ = service_lock::take(layout::data_dir(), &why);
    if (!instance_) {
        failure_ = why;
        stopped_.store(true);
        return;
    }
    std::promise<void> listening;
    auto started = listening.get_future();
    loop_ = std::make_unique<event_loop_thread>(
        [this, &listening] {
            start_server();
            listening.set_value();
        },
        [this] { stop_server(); });
    // Started once loop_ is set: the manager's threads post through it.
    loop_->start();
    started.wait();
    if (failure_) {
        loop_->stop();
        loop_->join();
        stopped_.store(true);
        instance_.reset();
        return;
    }
    monitor_thread_ = std::thread([this] { monitor(); });
}

burns::~burns() {
    set_exit();
    if (monitor_thread_.joinable()) monitor_thread_.join();
    if (loop_) {
        loop_->stop();
        loop_->join();
    }
    // The loop has ended: the connections' workers finish what they were given.
    reap_workers(true);
    mgr_.store(nullptr);
    mgr_owned_.reset();
}

// ---- server thread ----------------------------------------------------------------

void burns::start_server() {
    auto server = std::make_unique<QWebSocketServer>(QStringLiteral("corvane-service"),
                                                     QWebSocketServer::NonSecureMode);
    // Browsers name the page that opens a WebSocket in the Origin header;
    // only listed pages get in (HTTP 403 otherwise). Line clients send none.
    QObject::connect(server.get(), &QWebSocketServer::originAuthenticationRequired, server.get(),
                     [this](QWebSocketCorsAuthenticator* authenticator) {
                         const std::string origin = authenticator->origin().toStdString();
                         const auto& allowed = settings_.allowed_origins;
                         const bool ok = origin.empty() || std::find(allowed.begin(), allowed.end(),
                                                                     origin) != allowed.end();
                         authenticator->setAllowed(ok);
                         if (!ok)
                             console_line("refused a connection from the web page " +
                                          shortened_for_display(origin) + " (not in allowed_origins)");
                     });
    QObject::connect(server.get(), &QWebSocketServer::newConnection, server.get(),
                     [this] { on_new_connection(); });
    // Only this computer; QTcpServer reuses the address (a restarted service
    // binds at once while old connections linger in TIME_WAIT).
    if (!server->listen(QHostAddress::LocalHost, settings_.port)) {
        failure_ = "cannot listen on 127.0.0.1:" + std::to_string(settings_.port) + ": " +
                   server->errorString().toStdString();
        return;
    }
    port_ = server->serverPort();
    server_->server = std::move(server);

    auto send_out = [this](const std::string& text) { send(text); };
    auto callback_out = [this](const std::string& word) { callback(word); };
    if (settings_.mode == "fac") {
        mgr_owned_ =
            std::make_unique<factory::burn_manager>(send_out, callback_out, program_version);
    } else {
        mgr_owned_ = std::make_unique<burn_manager>(send_out, callback_out, program_version);
    }
    mgr_.store(mgr_owned_.get());
}

void burns::stop_server() {
    // Sockets of ended connections still waiting for their deletion.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    if (!server_->server) return;
    server_->server->close();
    for (auto& client : server_->connections) {
        QObject::disconnect(client->socket, nullptr, nullptr, nullptr);
        // As for any connection that ends: what it still runs (an image fetch
        // from a slow server) stops now instead of holding up the worker's join.
        client->gone.request_stop();
        client->socket->close(QWebSocketProtocol::CloseCodeGoingAway,
                              QStringLiteral("the burn service stops"));
        client->socket->flush();
        delete client->socket;
        client->socket = nullptr;
        client->requests.close();
        server_->retired.push_back(client);
    }
    server_->connections.clear();
    server_->server.reset();
}

void burns::on_new_connection() {
    reap_workers(false);
    while (QWebSocket* socket = server_->server->nextPendingConnection()) {
        if (server_->connections.size() >= burns_max_connections) {
            console_line("cut off a connection: " + std::to_string(burns_max_connections) +
                         " connections are open already");
            socket->abort();
            socket->deleteLater();
            continue;
        }
        auto client = std::make_shared<connection>();
        client->socket = socket;
        // Bigger messages are never buffered: Qt ends the connection with
        // close code 1009 (message too big) as soon as their length is known.
        socket->setMaxAllowedIncomingFrameSize(burns_max_message);
        socket->setMaxAllowedIncomingMessageSize(burns_max_message);
        connection* raw = client.get();
        client->worker = std::thread([this, raw] {
            while (auto text = raw->requests.get()) {
                // One request at a time, whichever connection it came from: a
                // client that has just left never acts beside the next one.
                std::lock_guard serial(request_mutex_);
                if (raw->gone.stop_requested()) {
                    console_line("dropped a request of a connection that has ended: " + shortened_for_display(*text));
                    continue;
                }
                mgr_.load()->request(*text, raw->gone.get_token());
            }
            raw->done.store(true);
        });
        QObject::connect(
            socket, &QWebSocket::textMessageReceived, socket,
            [this, client](const QString& text) { message(client, text.toStdString()); });
        QObject::connect(
            socket, &QWebSocket::binaryMessageReceived, socket, [](const QByteArray& data) {
                console_line("dropped a binary message of " + std::to_string(data.size()) +
                             " bytes: requests are text messages");
            });
        QObject::connect(
            socket, qOverload<QAbstractSocket::SocketError>(&QWebSocket::error), socket,
            [socket](QAbstractSocket::SocketError error) {
                // A client that goes without a close frame is an ordinary leave.
                if (error != QAbstractSocket::RemoteHostClosedError)
                    console_line("client connection: " + socket->errorString().toStdString());
            });
        QObject::connect(socket, &QWebSocket::disconnected, socket,
                         [this, client] { client_left(client); });
        server_->connections.push_back(client);
        new_client(client);
    }
}

void burns::new_client(const std::shared_ptr<connection>& client) {
    console_line("new clients connected, now clients number: " +
                 std::to_string(server_->connections.size()));
    std::lock_guard lock(client_lock_);
    if (client_) {
        // Told why, then closed: refused connections left open piled up
        // until the process had no descriptors left for its devices.
        QWebSocket* socket = client->socket;
        socket->sendTextMessage(QString::fromUtf8(connection_refused_text));
        socket->close(static_cast<QWebSocketProtocol::CloseCode>(burns_refused_close_code),
                      QStringLiteral("another client is being served; try again later"));
        QTimer::singleShot(burns_refused_grace, socket, [socket] {
            if (socket->state() != QAbstractSocket::UnconnectedState) socket->abort();
        });
        return;
    }
    exit_delay_ev_.store(false);
    client_ = client;
    client->socket->sendTextMessage(QString::fromUtf8(connection_accepted_text));
}

void burns::client_left(const std::shared_ptr<connection>& client) {
    auto& open = server_->connections;
    if (client->socket->closeCode() == QWebSocketProtocol::CloseCodeTooMuchData)
        console_line("dropped a message above " + std::to_string(burns_max_message) +
                     " bytes; the connection was closed with 1009 (message too big)");
    console_line("A clients disconnected, now clients number: " + std::to_string(open.size()));
    // Only the last connection's leaving frees the service for a newcomer;
    // an accepted client that leaves before a refused one stays accepted.
    if (open.size() <= 1) {
        exit_delay_ev_.store(true);
        std::lock_guard lock(client_lock_);
        client_.reset();
    }
    open.erase(std::remove(open.begin(), open.end(), client), open.end());
    client->socket->deleteLater();
    client->socket = nullptr;
    // What it asked for and was not done yet is dropped: run for the next
    // client, a late image fetch would end that client's run.
    client->gone.request_stop();
    drop_waiting(*client, "a client that has gone");
    client->requests.close();
    server_->retired.push_back(client);
}

void burns::message(const std::shared_ptr<connection>& client, const std::string& text) {
    client->last_message = std::chrono::steady_clock::now();
    if (!mgr_.load() || client->overflowed) return;
    {
        std::lock_guard lock(client_lock_);
        if (client_ != client) return;
    }
    if (client->requests.size() >= burns_max_waiting_requests)
        return close_overflowing(client, "more than " + std::to_string(burns_max_waiting_requests) +
                                             " requests waiting");
    client->requests.put(text);
}

void burns::drop_waiting(connection& client, const std::string& why) {
    const auto dropped = client.requests.take_all();
    if (dropped.empty()) return;
    console_line("dropped " + std::to_string(dropped.size()) + " waiting request" + (dropped.size() == 1 ? "" : "s") +
                 " of " + why + ", the first: " + shortened_for_display(dropped.front()));
}

void burns::close_overflowing(const std::shared_ptr<connection>& client, const std::string& why) {
    client->overflowed = true;
    client->gone.request_stop();
    console_line("closed the client's connection with " + std::to_string(burns_overflow_close_code) + ": " + why +
                 "; runs go on");
    drop_waiting(*client, "that connection");
    // Closed once the client has stopped sending for a moment (a close while
    // its messages still arrive resets the connection, and the client never
    // sees the close frame), at the latest after the grace; what it sends
    // meanwhile is read and dropped.
    QWebSocket* socket = client->socket;
    auto* waiting = new QTimer(socket);
    const auto began = std::chrono::steady_clock::now();
    QObject::connect(waiting, &QTimer::timeout, socket, [client, socket, waiting, began, why] {
        using namespace std::chrono_literals;
        const auto now = std::chrono::steady_clock::now();
        if (now - client->last_message < 200ms && now - began < burns_overflow_grace) return;
        waiting->stop();
        socket->close(static_cast<QWebSocketProtocol::CloseCode>(burns_overflow_close_code),
                      QString::fromStdString(why));
        QTimer::singleShot(burns_refused_grace, socket, [socket] {
            if (socket->state() != QAbstractSocket::UnconnectedState) socket->abort();
        });
    });
    waiting->start(50);
}

void burns::deliver(const std::shared_ptr<connection>& client, const std::string& text) {
    if (client->overflowed) return;
    if (client->socket && client->socket->bytesToWrite() > burns_max_unread_bytes)
        return close_overflowing(client, "more than " + std::to_string(burns_max_unread_bytes) +
                                             " bytes of responses unread");
    if (!client->socket || client->socket->state() != QAbstractSocket::ConnectedState) {
        console_line("a response was not sent: the client's connection has gone");
        return;
    }
    if (client->socket->sendTextMessage(
            QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()))) <= 0)
        console_line("a response was not sent: " + client->socket->errorString().toStdString());
}

void burns::reap_workers(bool all) {
    auto& retired = server_->retired;
    for (auto it = retired.begin(); it != retired.end();) {
        if (all || (*it)->done.load()) {
            (*it)->requests.close();
            if ((*it)->worker.joinable()) (*it)->worker.join();
            it = retired.erase(it);
        } else {
            ++it;
        }
    }
}

// ---- any thread ---------------------------------------------------------------------

void burns::send(const std::string& text) {
    // The lock orders the texts of the manager's threads; the server thread
    // writes them in that order.
    std::lock_guard lock(client_lock_);
    if (!client_) return;
    loop_->post([this, target = client_, text] { deliver(target, text); });
}

void burns::callback(const std::string& word) {
    if (word == "exit") set_exit();
}

void burns::set_exit() {
    {
        std::lock_guard lock(exit_mutex_);
        exit_ev_ = true;
    }
    exit_changed_.notify_all();
}

void burns::monitor() {
    using namespace std::chrono_literals;
    int countdown = 5;
    {
        std::unique_lock lock(exit_mutex_);
        while (!exit_ev_) {
            if (exit_changed_.wait_for(lock, 1s, [this] { return exit_ev_; })) break;
            if (exit_delay_ev_.load()) {
                if (--countdown <= 0) exit_ev_ = true;
            } else {
                countdown = 5;
            }
        }
    }
    loop_->stop();
    loop_->join();
    stopped_.store(true);
    console_line("the burn service has stopped");
    if (gui_) gui_->exit();
}

}  // namespace corvane
