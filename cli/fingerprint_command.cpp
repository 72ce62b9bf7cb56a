#include "fingerprint_command.h"

#include <cstdio>

#include "image/fingerprint.h"

namespace corvane::cli {

int print_fingerprint(const std::string& path) {
    const auto text = acquire_up_file_md5(path);
    if (text.empty()) return 1;
    std::printf("%s\n", text.c_str());
    return 0;
}

}  // namespace corvane::cli
