#pragma once
// Keeps a library's console lines out of a command's standard output while the
// object lives: brindle prints every variable it unpacks, and `--json` output
// must stay parseable.

namespace corvane::cli {

class quiet_stdout {
public:
    quiet_stdout();
    ~quiet_stdout();
    quiet_stdout(const quiet_stdout&) = delete;
    quiet_stdout& operator=(const quiet_stdout&) = delete;

private:
    int saved_fd_ = -1;
};

}  // namespace corvane::cli
