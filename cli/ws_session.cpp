/*
 * Lets a blocking caller talk to the service through a Qt WebSocket that lives on a loop thread.
 * Requests are posted to that thread, and JSON objects that arrive go into a queue for the caller
 * to read. The connection state is shared under a mutex and moves from connecting to open to
 * ended, or straight to ended. The constructor returns only after the socket has opened and the
 * service has accepted this client.
 */
#include "ws_session.h"

#include <CLI/CLI.hpp>
#include <QCoreApplication>
#include <QUrl>
#include <QWebSocket>
#include <iostream>

#include "app_exit.h"
#include "console_output.h"
#include "runtime/protocol.h"

namespace corvane::cli {

using namespace std::chrono_literals;

[[noreturn]] static void fail(const std::string& message, int status) {
    note("corvane-cli: " + message);
    throw CLI::RuntimeError(status);
}

ws_session::ws_session(const std::string& address) : address_(address) {
    const QUrl url(QString::fromStdString(address), QUrl::StrictMode);
    if (!url.isValid() || url.scheme() != "ws" || url.host().isEmpty() || url.port() <= 0)
        fail("bad service address \"" + address + "\": expected ws://HOST:PORT", exit_status::usage);
    if (!QCoreApplication::instance()) {
        // Static because QCoreApplication keeps references to them for as long as it lives.
        static int argc = 1;
        static char name[] = "corvane-cli";
        static char* argv[] = {name, nullptr};
        app_ = std::make_unique<QCoreApplication>(argc, argv);
    }
    loop_ = std::make_unique<event_loop_thread>(
        [this, url] {
            socket_ = new QWebSocket();
            QObject::connect(socket_, &QWebSocket::textMessageReceived, socket_,
                             [this](const QString& text) {
                                 // With exceptions off, bad JSON gives a discarded value, which is
                                 // not an object and is dropped like an array or a number.
                                 json response = json::parse(text.toStdString(), nullptr, false);
                                 if (response.is_object()) responses_.put(std::move(response));
                             });
            QObject::connect(socket_, &QWebSocket::connected, socket_,
                             [this] { set_state(state::open); });
            QObject::connect(socket_, &QWebSocket::disconnected, socket_, [this] {
                set_state(state::ended, socket_->closeReason().isEmpty()
                                            ? "the connection to the service ended"
                                            : "the service closed the connection: " +
                                                  socket_->closeReason().toStdString());
            });
            QObject::connect(socket_, qOverload<QAbstractSocket::SocketError>(&QWebSocket::error),
                             socket_, [this](QAbstractSocket::SocketError) {
                                 set_state(state::ended, socket_->errorString().toStdString());
                             });
            socket_->open(url);
        },
        [this] {
            delete socket_;
            socket_ = nullptr;
        });
    loop_->start();
    // The wait also succeeds when the state went straight to ended, hence the second test. After a
    // timeout broken() is empty and the message says "no answer".
    if (!wait_state(state::connecting, 10s) || broken())
        fail("cannot connect to the burn service at " + address + ": " +
                 broken().value_or("no answer"),
             exit_status::failure);
    // The service's first text says whether this client is served.
    const auto answer = wait_for("connection", 10s);
    if (!answer) fail("the burn service at " + address + " did not confirm the connection", exit_status::failure);
    // An answer without a code counts as -1, and so as a refusal.
    const int code = (*answer)["payload"].value("error_code", -1);
    if (code == error_code::connection_refused)
        fail("the burn service at " + address + " serves another client (1020)", exit_status::failure);
    if (code != 0)
        fail("the burn service at " + address + " refused the connection (" + std::to_string(code) +
                 ")",
             exit_status::failure);
}

ws_session::~ws_session() {
    // After the requests posted so far; the service handles what it received.
    loop_->post([this] {
        if (socket_) socket_->close();
    });
    // Returns at once if the connection has already ended; otherwise a silent service delays the
    // end by 3 seconds at most.
    wait_state(state::open, 3s);
    loop_.reset();
}

void ws_session::send(const json& request) {
    // The text is made on the calling thread, so the request need not outlive the call.
    loop_->post([this, text = serialize_message(request)] {
        if (socket_) socket_->sendTextMessage(QString::fromStdString(text));
    });
}

std::optional<std::string> ws_session::broken() const {
    std::lock_guard lock(mutex_);
    if (state_ != state::ended) return std::nullopt;
    return why_;
}

void ws_session::set_state(state now, const std::string& why) {
    {
        std::lock_guard lock(mutex_);
        // The first reason stays: a disconnect that follows an error does not replace its text.
        if (state_ == state::ended) return;
        state_ = now;
        why_ = why;
    }
    changed_.notify_all();
}

bool ws_session::wait_state(state from, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return state_ != from; });
}

}  // namespace corvane::cli
