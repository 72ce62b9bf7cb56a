/*
 * Runs a throwaway PostgreSQL server in a temporary folder and gives each test of a suite its own
 * database on it. Starting goes through initdb and then resume, and stopping goes through pause
 * before the folder is removed. Server programs run as child processes whose output gathers in one
 * log, which supplies the reason when a step fails. Databases are made and SQL is run through
 * libpq over the Unix socket in that folder.
 */
#include "support/private_postgresql.h"

#include <libpq-fe.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace corvane::testing {
namespace fs = std::filesystem;

namespace {

// Runs a program (no shell) and waits; its exit status, -1 when it could not run.
int run(const std::vector<std::string>& arguments, const fs::path& output) {
    const pid_t child = ::fork();
    if (child < 0) return -1;
    // The log is opened before the exec, so it is opened with the test's own rights even when the
    // program then changes user. Append mode keeps the output of earlier commands. The exec
    // returns only on failure, and _exit then reports 127 without running the parent's exit
    // handlers in the child.
    if (child == 0) {
        std::vector<char*> argv;
        for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
        argv.push_back(nullptr);
        if (FILE* out = std::freopen(output.c_str(), "a", stdout)) {
            ::dup2(::fileno(out), 2);
        }
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    int status = 0;
    if (::waitpid(child, &status, 0) != child) return -1;
    // A program ended by a signal has no exit status and gives -1, like one that could not be
    // forked.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The newest installed PostgreSQL's programs, or empty.
fs::path postgresql_programs() {
    fs::path best;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/usr/lib/postgresql", ec)) {
        const fs::path bin = entry.path() / "bin";
        // Versions are compared as numbers, since as text "9" would sort after "10". The first
        // complete folder is taken without a comparison, because best has no version yet.
        if (fs::exists(bin / "initdb", ec) && fs::exists(bin / "pg_ctl", ec) &&
            (best.empty() || std::stoi(entry.path().filename().string()) >
                                 std::stoi(best.parent_path().filename().string())))
            best = bin;
    }
    return best;
}

}  // namespace

bool private_postgresql::start(std::string* why) {
    const fs::path programs = postgresql_programs();
    if (programs.empty()) return fail(why, "no PostgreSQL server is installed (/usr/lib/postgresql/*/bin)");
    std::string folder = (fs::temp_directory_path() / "corvane-pg-XXXXXX").string();
    if (!::mkdtemp(folder.data())) return fail(why, "cannot make a temporary folder");
    folder_ = folder;
    // The server refuses to run as root: then it runs as nobody, in a folder nobody owns.
    if (::geteuid() == 0) {
        // This must come before initdb, which runs as nobody and has to create the data folder
        // inside this one.
        const passwd* nobody = ::getpwnam("nobody");
        if (!nobody || ::chown(folder_.c_str(), nobody->pw_uid, nobody->pw_gid) != 0)
            return fail(why, "cannot give the server's folder to nobody");
        as_user_ = {"runuser", "-u", "nobody", "--"};
    }
    ::chmod(folder_.c_str(), 0700);
    initdb_ = programs / "initdb";
    pg_ctl_ = programs / "pg_ctl";
    log_ = folder_ / "commands.log";
    if (run(command({initdb_.string(), "-D", data().string(), "-U", "corvane", "-A", "trust", "--no-sync", "-E",
                     "UTF8", "--locale=C"}),
            log_) != 0)
        return fail(why, "initdb failed: " + log_text());
    // The reason is put together before fail is entered, so the log is read while its folder still
    // exists.
    if (!resume()) return fail(why, "the server did not start: " + log_text());
    return true;
}

private_postgresql* private_postgresql::start_new(std::string* why) {
    auto* server = new private_postgresql;
    // The reason is written only on failure, so a caller reads it when the result is null.
    if (server->start(why)) return server;
    delete server;
    return nullptr;
}

bool private_postgresql::pause() {
    // The -w makes pg_ctl wait for the shutdown, so a true result means the data folder is no
    // longer in use.
    return run(command({pg_ctl_.string(), "-D", data().string(), "-m", "fast", "-w", "stop"}), log_) == 0;
}

// The socket lies in the private folder, so port 5432 only names the socket file and cannot clash
// with another server on the machine. It is also libpq's usual default, and url names no port.
bool private_postgresql::resume() {
    // Only a Unix socket in the folder, no TCP port; fsync off (a test's data).
    const std::string options = "-k '" + folder_.string() + "' -c listen_addresses= -c fsync=off -p 5432";
    // With -w and -t 60, pg_ctl waits up to a minute for the server to be ready, so a caller can
    // connect right after a true result.
    return run(command({pg_ctl_.string(), "-D", data().string(), "-l", (folder_ / "server.log").string(), "-w",
                        "-t", "60", "-o", options, "start"}),
               log_) == 0;
}

void private_postgresql::stop_and_remove() {
    if (folder_.empty()) return;
    // The server keeps postmaster.pid while it runs. After pause, or when initdb failed, the file
    // is absent and there is nothing to stop.
    if (fs::exists(data() / "postmaster.pid")) pause();
    std::error_code ec;
    fs::remove_all(folder_, ec);
    // The empty path marks the work as done, which makes a second call, such as the destructor's
    // after a failed start, do nothing.
    folder_.clear();
}

std::string private_postgresql::new_database(const std::string& name) {
    PGconn* admin = PQconnectdb(url("postgres").c_str());
    PGresult* made = PQexec(admin, ("CREATE DATABASE " + name).c_str());
    // A failed connection needs no branch of its own: the query then yields no result, which libpq
    // reports as a fatal error status.
    const bool ok = PQresultStatus(made) == PGRES_COMMAND_OK;
    PQclear(made);
    PQfinish(admin);
    return ok ? url(name) : "";
}

std::string private_postgresql::url(const std::string& database, const std::string& user) const {
    // The empty host part leaves the choice to the host parameter, which libpq takes as a socket
    // folder when it is an absolute path.
    return "postgresql:///" + database + "?host=" + folder_.string() + "&user=" + user;
}

bool private_postgresql::run_sql(const std::string& database, const std::string& sql, std::string* why) const {
    PGconn* admin = PQconnectdb(url(database).c_str());
    PGresult* done = PQexec(admin, sql.c_str());
    // Only SQL that ends in a command without rows succeeds. A SELECT ends with PGRES_TUPLES_OK
    // and gives false.
    const bool ok = PQresultStatus(done) == PGRES_COMMAND_OK;
    if (!ok) *why = PQerrorMessage(admin);
    PQclear(done);
    PQfinish(admin);
    return ok;
}

std::vector<std::string> private_postgresql::command(std::vector<std::string> arguments) const {
    // As root, "initdb -D x" becomes "runuser -u nobody -- initdb -D x"; otherwise the prefix is
    // empty and the words stay as they are.
    arguments.insert(arguments.begin(), as_user_.begin(), as_user_.end());
    return arguments;
}

std::string private_postgresql::log_text() const {
    std::ifstream in(log_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

bool private_postgresql::fail(std::string* why, const std::string& text) {
    *why = text;
    stop_and_remove();
    return false;
}

private_postgresql* postgresql_test::server = nullptr;
std::string postgresql_test::server_missing;

void postgresql_test::SetUpTestSuite() { server = private_postgresql::start_new(&server_missing); }

void postgresql_test::TearDownTestSuite() {
    delete server;  // stops it and removes its folder
    server = nullptr;
}

void postgresql_test::SetUp() {
    if (!server) GTEST_SKIP() << "no private PostgreSQL server: " << server_missing;
    std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    // PostgreSQL folds an unquoted name to lower case when it creates the database, but takes the
    // name in a URL as written. Lowering it first makes both agree.
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    // The server's usual limit for a name is 63 bytes. Cutting here keeps the URL equal to the
    // name the server stores.
    url_ = server->new_database(name.substr(0, 63));
    ASSERT_FALSE(url_.empty()) << "no database " << name;
}

}  // namespace corvane::testing
