#include "input_refusal.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "image/up_file.h"

namespace corvane::cli {
namespace {

struct file_closer {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

}  // namespace

std::optional<std::string> input_file_refusal(const std::string& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0)
        return errno == ENOENT ? "no such file" : std::strerror(errno);
    if (S_ISDIR(status.st_mode)) return "is a folder";
    if (!S_ISREG(status.st_mode)) return "not a regular file";
    return std::nullopt;
}

std::optional<std::string> up_content_refusal(byte_view start) {
    if (start.size() < up_file_min_size) return "not an up file (shorter than an up file can be)";
    if (!is_up_file(start.first(up_file_min_size))) return "not an up file (bad header)";
    return std::nullopt;
}

std::optional<std::string> up_file_refusal(const std::string& path) {
    if (auto why = input_file_refusal(path)) return why;
    std::unique_ptr<std::FILE, file_closer> file(std::fopen(path.c_str(), "rb"));
    if (!file) return std::strerror(errno);
    bytes start(up_file_min_size);
    start.resize(std::fread(start.data(), 1, start.size(), file.get()));
    return up_content_refusal(start);
}

}  // namespace corvane::cli
