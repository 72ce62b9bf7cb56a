// The WebSocket burn service end to end: a factory burn manager behind a real
// Qt WebSocket server on a free port, driven by a WebSocket client of the
// tests' own that writes its frames itself (so it can send what browsers and
// faulty clients send): one accepted client at a time, the refusal text and
// the close after it, the exit countdown and `exit`, the Origin
// rule, and messages that are dropped while the service keeps answering.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCoreApplication>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "burn_service/burns.h"
#include "support/service_process.h"
#include "support/shared_simulator.h"
#include "support/sim_process.h"
#include "support/ws_test_client.h"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using std::chrono::steady_clock;
using testing::ws_test_client;

const testing::shared_simulator sim_;

// Qt event loops need an application object, made on the main thread.
class qt_environment : public ::testing::Environment {
public:
    void SetUp() override {
        static int argc = 1;
        static char name[] = "burns_e2e_tests";
        static char* argv[] = {name, nullptr};
        app_ = new QCoreApplication(argc, argv);
    }
    void TearDown() override { delete app_; }

private:
    QCoreApplication* app_ = nullptr;
};
[[maybe_unused]] const auto* const environment =
    ::testing::AddGlobalTestEnvironment(new qt_environment);

// The owner: records when the service told it that it stopped.
class owner : public burns_owner {
public:
    void exit() override {
        std::lock_guard lock(mutex_);
        when_ = steady_clock::now();
        told_.notify_all();
    }
    // When the service stopped, waiting at most `limit`.
    std::optional<steady_clock::time_point> wait(std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex_);
        told_.wait_for(lock, limit, [&] { return when_.has_value(); });
        return when_;
    }

private:
    std::mutex mutex_;
    std::condition_variable told_;
    std::optional<steady_clock::time_point> when_;
};

struct service {
    owner stopped;
    burns server;
    explicit service(std::vector<std::string> origins = {})
        : server(burns_settings{0, "fac", std::move(origins)}, &stopped) {}
    std::uint16_t port() const { return server.port(); }
};

bool answers(ws_test_client& client) {
    client.send_request("get_version");
    const auto answer = client.wait_for("get_version", 5s);
    return answer && (*answer)["payload"]["version"].is_string();
}

TEST(burns, OneClientAtATimeAndRefusedConnectionsAreClosed) {
    service s;
    ASSERT_FALSE(s.server.failure()) << *s.server.failure();
    ws_test_client a(s.port());
    ASSERT_TRUE(a.open()) << a.status();
    EXPECT_EQ(a.receive(5s), connection_accepted_text);
    EXPECT_EQ(std::string(connection_accepted_text),
              "{\"response\": \"connection\",\"payload\": {\"error_message\": "
              "\"连接已接受\",\"error_code\": 0}}");

    ws_test_client b(s.port());
    ASSERT_TRUE(b.open()) << b.status();
    EXPECT_EQ(b.receive(5s), connection_refused_text);
    EXPECT_EQ(std::string(connection_refused_text),
              "{\"response\": \"connection\",\"payload\": {\"error_message\": "
              "\"连接被拒绝\",\"error_code\": 1020}}");
    // The refused client is told why and closed; what it sent is ignored, the
    // accepted one is served.
    b.send_request("get_version");
    EXPECT_EQ(b.receive(5s), std::nullopt);
    EXPECT_TRUE(b.closed());
    EXPECT_EQ(b.close_code(), burns_refused_close_code);
    EXPECT_TRUE(answers(a));

    // A refused connection that keeps its side open is cut off after the
    // grace: it never holds the service up. No countdown while A is served.
    ws_test_client c(s.port());
    EXPECT_EQ(c.receive(5s), connection_refused_text);
    EXPECT_EQ(s.stopped.wait(6500ms), std::nullopt);
    EXPECT_FALSE(s.server.stopped());
    EXPECT_TRUE(answers(a));

    // The last connection gone: the service ends after the countdown.
    const auto left = steady_clock::now();
    a.close();
    const auto stopped = s.stopped.wait(10s);
    ASSERT_TRUE(stopped);
    EXPECT_GE(*stopped - left, 4s);
    EXPECT_TRUE(s.server.stopped());
    EXPECT_FALSE(ws_test_client(s.port()).open());
}

TEST(burns, ANewcomerDuringTheCountdownIsAcceptedAndTheServiceGoesOn) {
    service s;
    ASSERT_FALSE(s.server.failure());
    {
        ws_test_client a(s.port());
        EXPECT_EQ(a.receive(5s), connection_accepted_text);
        a.close();
    }
    std::this_thread::sleep_for(2s);
    ws_test_client c(s.port());
    EXPECT_EQ(c.receive(5s), connection_accepted_text);
    EXPECT_EQ(s.stopped.wait(6s), std::nullopt);
    EXPECT_TRUE(answers(c));
}

TEST(burns, ExitStopsTheServiceWithinAboutASecond) {
    service s;
    ASSERT_FALSE(s.server.failure());
    ws_test_client a(s.port());
    EXPECT_EQ(a.receive(5s), connection_accepted_text);
    const auto asked = steady_clock::now();
    a.send_request("exit");
    const auto stopped = s.stopped.wait(5s);
    ASSERT_TRUE(stopped);
    EXPECT_LT(*stopped - asked, 2500ms);
    // The server has stopped although A never left.
    EXPECT_FALSE(ws_test_client(s.port()).open());
}

TEST(burns, OnlyListedOriginsMayConnect) {
    service s({"http://localhost:8080"});
    ASSERT_FALSE(s.server.failure());
    struct origin_case {
        std::string origin;  // "" sends no Origin header
        bool accepted;
    };
    const std::vector<origin_case> cases{{"", true},
                                         {"http://localhost:8080", true},
                                         {"http://localhost:8081", false},
                                         {"https://evil.example", false},
                                         {"null", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE("origin \"" + c.origin + "\"");
        ws_test_client client(s.port(), c.origin);
        if (c.accepted) {
            EXPECT_TRUE(client.open()) << client.status();
            EXPECT_EQ(client.receive(5s), connection_accepted_text);
            EXPECT_TRUE(answers(client));
        } else {
            EXPECT_NE(client.status().find(" 403 "), std::string::npos) << client.status();
            EXPECT_FALSE(client.open());
        }
        client.close();
        // The next case's client is the only connection again.
        std::this_thread::sleep_for(300ms);
    }
}

TEST(burns, MessagesThatAreNoRequestsAreDroppedAndTheServiceKeepsAnswering) {
    service s;
    ASSERT_FALSE(s.server.failure());
    ws_test_client a(s.port());
    EXPECT_EQ(a.receive(5s), connection_accepted_text);
    a.send_text("this is not JSON");
    a.send_text("{\"request\": \"no_such_request\"}");
    a.send_binary(std::string("\x00\x01\x02", 3));
    EXPECT_TRUE(answers(a));
    // Nothing was answered to the dropped messages.
    EXPECT_EQ(a.receive(1s), std::nullopt);
    // A message above the cap is never read: the connection ends with
    // 1009, and the service serves the next client.
    a.send_text(std::string(burns_max_message + 1, ' '));
    EXPECT_EQ(a.receive(5s), std::nullopt);
    EXPECT_TRUE(a.closed());
    // The close frame is lost when the rest of the unread message resets the connection.
    if (a.close_code() != 0) {
        EXPECT_EQ(a.close_code(), 1009);
    }
    ws_test_client b(s.port());
    EXPECT_EQ(b.receive(5s), connection_accepted_text);
    EXPECT_TRUE(answers(b));
    // The cap itself is taken.
    b.send_text("{\"request\": \"get_version\", \"payload\": {}}" +
                std::string(burns_max_message - 41, ' '));
    const auto answer = b.wait_for("get_version", 5s);
    EXPECT_TRUE(answer);
}

// Two limits of Qt WebSockets (6.4), which parses the frames before this
// service sees a message; docs/line-client-protocol.md names them. These tests
// show what it does: when one fails, Qt keeps the rule of RFC 6455, and the
// test becomes a test of that rule (and the note in the docs goes).
//
// RFC 6455 5.6: a text message must be UTF-8 as a whole, and its frames may
// split a character. Qt checks each frame on its own and fails the
// connection with 1007; the service is unharmed and serves the next client.
TEST(burns, ATextMessageSplitInsideACharacterIsClosedWith1007AsQtWebSocketsDecides) {
    service s;
    ASSERT_FALSE(s.server.failure());
    const std::string request = "{\"request\": \"get_version\", \"payload\": {\"note\": \"\xe8\x93\x9d\"}}";
    const std::size_t cut = request.find('\xe8') + 1;  // after the first of the character's three bytes
    {
        ws_test_client a(s.port());
        EXPECT_EQ(a.receive(5s), connection_accepted_text);
        // The same message in two frames cut between characters is one valid message.
        a.send_frame(false, 0x1, std::string_view(request).substr(0, cut - 1));
        a.send_frame(true, 0x0, std::string_view(request).substr(cut - 1));
        EXPECT_TRUE(a.wait_for("get_version", 5s));
        a.send_frame(false, 0x1, std::string_view(request).substr(0, cut));
        a.send_frame(true, 0x0, std::string_view(request).substr(cut));
        EXPECT_EQ(a.wait_for("get_version", 5s), std::nullopt);
        EXPECT_TRUE(a.closed());
        EXPECT_EQ(a.close_code(), 1007);
    }
    ws_test_client b(s.port());
    EXPECT_EQ(b.receive(5s), connection_accepted_text);
    EXPECT_TRUE(answers(b));
}

// RFC 6455 5.1: a server must close the connection (1002) when a client
// frame is not masked. Qt takes the frame and the request is answered.
TEST(burns, AnUnmaskedClientFrameIsTakenAsQtWebSocketsDecides) {
    service s;
    ASSERT_FALSE(s.server.failure());
    ws_test_client a(s.port());
    EXPECT_EQ(a.receive(5s), connection_accepted_text);
    a.send_frame(true, 0x1, "{\"request\": \"get_version\", \"payload\": {}}", false);
    EXPECT_TRUE(a.wait_for("get_version", 5s));
    EXPECT_FALSE(a.closed());
}

TEST(burns, ASecondServiceOnTheDataDirectoryIsRefused) {
    service first;
    ASSERT_FALSE(first.server.failure());
    burns second(burns_settings{0, "fac", {}});
    ASSERT_TRUE(second.failure());
    EXPECT_NE(second.failure()->find("another burn service"), std::string::npos)
        << *second.failure();
    EXPECT_TRUE(second.stopped());
}

TEST(burns, APortInUseIsAClearFailure) {
    // Another program listens on the port.
    const int taken = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(taken, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(taken, 1), 0);
    ASSERT_EQ(::getsockname(taken, reinterpret_cast<sockaddr*>(&address), &size), 0);
    const std::uint16_t port = ntohs(address.sin_port);
    {
        burns service(burns_settings{port, "fac", {}});
        ASSERT_TRUE(service.failure());
        EXPECT_NE(service.failure()->find("cannot listen on 127.0.0.1:" + std::to_string(port)),
                  std::string::npos)
            << *service.failure();
        EXPECT_TRUE(service.stopped());
    }
    // The program says so and ends with status 1, without its listening line.
    testing::service_process program({"--port", std::to_string(port)},
                                     sim_->home() / "port_in_use.log");
    EXPECT_EQ(program.first_line(), "");
    EXPECT_EQ(program.wait(10s), 1);
    const auto log = testing::read_file(sim_->home() / "port_in_use.log");
    EXPECT_NE(
        std::string(log.begin(), log.end()).find("corvane-service: cannot listen on 127.0.0.1:"),
        std::string::npos);
    ::close(taken);
}

}  // namespace
}  // namespace corvane
