#pragma once
// The signals a command catches while it works (SIGINT and SIGTERM, say):
// instead of ending the process they are noted, and the command ends its work
// its own way (stops its device operations, closes its port) and then exits
// with 128 + the signal (exit_status::interrupted). Repeated signals change
// nothing: `timeout` and a terminal may send one twice.

#include <signal.h>

#include <initializer_list>
#include <vector>

namespace corvane::cli {

class signal_catcher {
public:
    // Catches `caught` and ignores `ignored` (SIGPIPE: a write to a reader
    // that went away fails instead of ending the command) until destroyed,
    // when the former handlers are back. One catcher at a time per process.
    explicit signal_catcher(std::initializer_list<int> caught = {SIGINT, SIGTERM},
                            std::initializer_list<int> ignored = {});
    ~signal_catcher();
    signal_catcher(const signal_catcher&) = delete;
    signal_catcher& operator=(const signal_catcher&) = delete;

    // The last signal caught since a catcher was made, or 0.
    static int caught();

private:
    struct saved {
        int number;
        struct sigaction action;
    };
    std::vector<saved> saved_;
};

}  // namespace corvane::cli
