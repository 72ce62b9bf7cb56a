#pragma once
// A corvane-service process for end-to-end tests: started beside the running
// test with the test's environment (its simulator and data folders), its
// listening line read for the port, its exit status collected.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace corvane::testing {

class service_process {
public:
    // Starts bin/corvane-service with `arguments` and waits up to 30 s for
    // its first line on standard output. Its standard error goes to `log`.
    service_process(const std::vector<std::string>& arguments, const std::filesystem::path& log);
    // Ends the process when it still runs.
    ~service_process();
    service_process(const service_process&) = delete;
    service_process& operator=(const service_process&) = delete;

    // The first line it printed ("" when it printed none before ending).
    const std::string& first_line() const { return first_line_; }
    // The port named in "listening on ws://127.0.0.1:PORT"; 0 when none.
    std::uint16_t port() const;
    // Its process id (-1 when it could not be started).
    int pid() const { return pid_; }
    // Sends the process a signal (SIGKILL: a service killed mid-run).
    void signal(int number);
    // Its exit status once it has ended within `limit`; nullopt while it runs.
    std::optional<int> wait(std::chrono::milliseconds limit);

private:
    int pid_ = -1;
    std::optional<int> status_;
    std::string first_line_;
};

}  // namespace corvane::testing
