#include "fingerprint_command.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>

#include "image/fingerprint.h"
#include "image/up_file.h"

namespace corvane::cli {
namespace {

struct file_closer {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

// Why `path` has no fingerprint, or nullopt when it is an up file. Only the
// start of the file is read: the header and the layout at the flash image's start.
std::optional<std::string> refusal(const std::string& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) return errno == ENOENT ? "no such file" : std::strerror(errno);
    if (S_ISDIR(status.st_mode)) return "is a folder";
    if (!S_ISREG(status.st_mode)) return "not a regular file";
    std::unique_ptr<std::FILE, file_closer> file(std::fopen(path.c_str(), "rb"));
    if (!file) return std::strerror(errno);
    bytes start(up_file_min_size);
    start.resize(std::fread(start.data(), 1, start.size(), file.get()));
    if (start.size() < up_file_min_size) return "not an up file (shorter than an up file can be)";
    if (!is_up_file(start)) return "not an up file (bad header)";
    return std::nullopt;
}

}  // namespace

int print_fingerprints(const std::vector<std::string>& paths) {
    int status = 0;
    for (const auto& path : paths) {
        std::string text;
        if (const auto why = refusal(path)) {
            std::fprintf(stderr, "corvane-cli: %s: %s\n", path.c_str(), why->c_str());
        } else {
            text = acquire_up_file_md5(path);
        }
        if (text.empty()) {
            status = 1;
            continue;
        }
        if (paths.size() == 1)
            std::printf("%s\n", text.c_str());
        else
            std::printf("%s  %s\n", text.c_str(), path.c_str());
    }
    return status;
}

}  // namespace corvane::cli
