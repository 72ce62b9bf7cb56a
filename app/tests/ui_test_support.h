#pragma once
// Support for the page tests: a service client that records requests and
// hands responses to the registered pages, and a data directory of its own.

#include <QCoreApplication>
#include <QSettings>
#include <QStandardPaths>
#include <QTest>
#include <QTemporaryDir>
#include <QTextEdit>
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "service_client.h"

// Compares two JSON values by their text, which a failure then shows.
#define COMPARE_JSON(actual, expected)                                  \
    QCOMPARE(QString::fromStdString(corvane::json(actual).dump()),      \
             QString::fromStdString(corvane::json(expected).dump()))

namespace corvane::testing {

class recording_client : public service_client {
public:
    void do_send(const json& request) override { sent.push_back(request); }
    void do_register(response_listener* listener, std::vector<std::string> names) override {
        registrations.emplace_back(listener, std::move(names));
    }
    void do_unregister(response_listener* listener) override {
        auto it = std::find_if(registrations.begin(), registrations.end(),
                               [&](const auto& entry) { return entry.first == listener; });
        if (it != registrations.end()) registrations.erase(it);
    }

    // Hands a response to every page registered for its name, as the
    // dispatch thread does, and lets the queued signals arrive.
    void answer(const std::string& name, const json& payload) {
        json response{{"response", name}, {"payload", payload}};
        for (auto& [listener, names] : registrations)
            if (std::find(names.begin(), names.end(), name) != names.end()) listener->SignalWin(response);
        QCoreApplication::processEvents();
    }

    // Requests named `name`, in the order sent.
    std::vector<json> requests(const std::string& name) const {
        std::vector<json> found;
        for (const json& request : sent)
            if (request["request"] == name) found.push_back(request);
        return found;
    }

    std::vector<json> sent;
    std::vector<std::pair<response_listener*, std::vector<std::string>>> registrations;
};

// Points CORVANE_HOME at a fresh folder while it lives.
class temp_home {
public:
    temp_home() { qputenv("CORVANE_HOME", dir.path().toLocal8Bit()); }
    ~temp_home() { qunsetenv("CORVANE_HOME"); }
    QString file(const QString& name) const { return dir.filePath(name); }
    QTemporaryDir dir;
};

// Settings (the window placement) and temporary folder of this test program
// only: test programs run in parallel, each closes windows, which saves their
// placement, and each main window makes the modifier's working directory afresh.
inline void private_settings() {
    static QTemporaryDir dir;
    static QTemporaryDir temp;
    QStandardPaths::setTestModeEnabled(true);
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, dir.path());
    qputenv("TMPDIR", temp.path().toLocal8Bit());
}

// The console's paragraphs as plain text.
inline QStringList console_lines(const QTextEdit* console) {
    return console->toPlainText().split('\n');
}

}  // namespace corvane::testing
