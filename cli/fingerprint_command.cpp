/*
 * Judges each file by itself, so a refused one costs its own line and the exit status but never
 * stops the rest.
 */
#include "fingerprint_command.h"

#include <cstdio>

#include "image/fingerprint.h"
#include "input_refusal.h"

namespace corvane::cli {

int print_fingerprints(const std::vector<std::string>& paths) {
    int status = 0;
    for (const auto& path : paths) {
        std::string text;
        if (const auto why = up_file_refusal(path)) {
            std::fprintf(stderr, "corvane-cli: %s: %s\n", path.c_str(), why->c_str());
        } else {
            text = acquire_up_file_md5(path);
        }
        // Empty after a refusal or when no hash came back.
        if (text.empty()) {
            status = 1;
            continue;
        }
        // Counts the names given, so failures don't change the format.
        if (paths.size() == 1)
            std::printf("%s\n", text.c_str());
        else
            std::printf("%s  %s\n", text.c_str(), path.c_str());
    }
    return status;
}

}  // namespace corvane::cli
