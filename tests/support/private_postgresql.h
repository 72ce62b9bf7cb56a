#pragma once
// A private PostgreSQL server for a test program: initdb into the temporary
// folder, listening only on a Unix socket there (no TCP port), run as
// "nobody" when the test runs as root (the server refuses root), stopped and
// removed at the end. Tests skip with the reason when it cannot start (no
// server installed).

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace corvane::testing {

class private_postgresql {
public:
    private_postgresql() = default;
    ~private_postgresql() { stop_and_remove(); }
    private_postgresql(const private_postgresql&) = delete;
    private_postgresql& operator=(const private_postgresql&) = delete;

    // Starts it; false with the reason when it cannot start here.
    bool start(std::string* why);
    // A started server (for a test suite's set-up), or null with the reason.
    static private_postgresql* start_new(std::string* why);
    // Stops it (fast: sessions are ended) and starts it again on the same data.
    bool pause();
    bool resume();
    void stop_and_remove();

    // A new, empty database and its URL ("" when it cannot be made).
    std::string new_database(const std::string& name);
    std::string url(const std::string& database, const std::string& user = "corvane") const;
    // Runs SQL of the test's own as the server's owner; false with the reason.
    bool run_sql(const std::string& database, const std::string& sql, std::string* why) const;

private:
    std::filesystem::path data() const { return folder_ / "data"; }
    std::vector<std::string> command(std::vector<std::string> arguments) const;
    std::string log_text() const;
    bool fail(std::string* why, const std::string& text);

    std::filesystem::path folder_, initdb_, pg_ctl_, log_;
    std::vector<std::string> as_user_;
};

// A test suite on one private server: each test gets a new database named
// after it (url_); every test skips with the reason when no server starts.
class postgresql_test : public ::testing::Test {
protected:
    static void SetUpTestSuite();
    static void TearDownTestSuite();
    void SetUp() override;

    static private_postgresql* server;
    static std::string server_missing;
    std::string url_;
};

}  // namespace corvane::testing
