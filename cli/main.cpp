// corvane-cli: the command-line client of Corvane.
//
// This program is a light front end. `corvane-cli fingerprint FILE`, which
// scripts run over many files one process each, is answered here without the
// command-line parser, Qt or the burn service, so it starts as fast as any small
// tool; `corvane-cli fingerprint FILE...` (several files, as md5sum takes them)
// too. Every other command line, help included, is handed to corvane-cli-full
// beside it, which knows all commands.

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "fingerprint_command.h"
#include "runtime/layout.h"

int main(int argc, char** argv) {
    if (argc >= 3 && std::string_view{argv[1]} == "fingerprint") {
        std::vector<std::string> files(argv + 2, argv + argc);
        // Options (--help) are the parser's.
        if (std::none_of(files.begin(), files.end(), [](const std::string& f) { return f.empty() || f[0] == '-'; }))
            return corvane::cli::print_fingerprints(files);
    }

    const std::string full = (corvane::layout::files_dir() / "corvane-cli-full").string();
    ::execv(full.c_str(), argv);
    std::fprintf(stderr, "corvane-cli: cannot start %s: %s\n", full.c_str(), std::strerror(errno));
    return 127;
}
