#include "runtime/utility.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iterator>
#include <mutex>

namespace corvane {

template <typename Keys>
static json walk(const json& map, const Keys& keys) {
    const json* node = &map;
    for (const auto& key : keys) {
        if (!node->is_object()) return nullptr;
        auto it = node->find(std::string(key));
        if (it == node->end() || it->is_null()) return nullptr;
        node = &*it;
    }
    return *node;
}

json dict_read(const json& map, std::initializer_list<std::string_view> keys) {
    return walk(map, keys);
}

json dict_read(const json& map, const std::vector<std::string>& keys) { return walk(map, keys); }

std::optional<std::vector<unsigned char>> get_file_data(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::error_code ec;
    if (!in || !std::filesystem::is_regular_file(path, ec)) {
        console_line("Error: " + path.string() + " file is not exist.");
        return std::nullopt;
    }
    // One read into a buffer of the file's size (a 4 MB image byte by byte
    // through the stream would cost more than the rest of a burn's set-up).
    in.seekg(0, std::ios::end);
    const std::streamoff size = in.tellg();
    in.seekg(0, std::ios::beg);
    if (size < 0 || !in) {
        console_line("Error: " + path.string() + " cannot be read.");
        return std::nullopt;
    }
    std::vector<unsigned char> data(static_cast<std::size_t>(size));
    in.read(reinterpret_cast<char*>(data.data()), size);
    // A file cut short meanwhile yields what it still held.
    data.resize(static_cast<std::size_t>(in.gcount()));
    return data;
}

// "void corvane::flash::_report(int)" -> "_report"
static std::string bare_function_name(std::string_view signature) {
    auto paren = signature.find('(');
    if (paren != std::string_view::npos) signature = signature.substr(0, paren);
    auto space = signature.rfind(' ');
    if (space != std::string_view::npos) signature = signature.substr(space + 1);
    auto scope = signature.rfind("::");
    if (scope != std::string_view::npos) signature = signature.substr(scope + 2);
    return std::string(signature);
}

std::string code_info(code_location where) {
    std::string file = std::filesystem::path(where.file).filename().string();
    return file + " " + bare_function_name(where.function) + " " + std::to_string(where.line);
}

std::string get_time_stamp() {
    auto now = std::chrono::system_clock::now();
    std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()) %
                  1000;
    std::tm local{};
    localtime_r(&seconds, &local);
    char clock[16];
    std::strftime(clock, sizeof clock, "%H:%M:%S", &local);
    char text[32];
    std::snprintf(text, sizeof text, "[%s.%03d]: ", clock, static_cast<int>(millis.count()));
    return text;
}

void console_line(std::string_view line) {
    static std::mutex mutex;
    std::lock_guard lock(mutex);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

static int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            int high = hex_value(text[i + 1]);
            int low = hex_value(text[i + 2]);
            if (high >= 0 && low >= 0) {
                out.push_back(static_cast<char>(high * 16 + low));
                i += 2;
                continue;
            }
        }
        out.push_back(text[i]);
    }
    return out;
}

std::string percent_encode_path(std::string_view text) {
    static const char* digits = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                     c == '-' || c == '_' || c == '.' || c == '~' || c == '/';
        if (plain) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(digits[c >> 4]);
            out.push_back(digits[c & 15]);
        }
    }
    return out;
}

// Writes `text` next to `target`, flushes it to disk and renames it over the
// target, so a crash or a full disk never leaves a truncated file.
bool write_file_atomically(const std::filesystem::path& target, std::string_view text,
                           std::string* why) {
    std::filesystem::path temp = target;
    temp += ".tmp";
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        if (why) *why = std::strerror(errno);
        return false;
    }
    const char* data = text.data();
    size_t left = text.size();
    while (left > 0) {
        ssize_t n = ::write(fd, data, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (why) *why = std::strerror(errno);
            ::close(fd);
            ::unlink(temp.c_str());
            return false;
        }
        data += n;
        left -= static_cast<size_t>(n);
    }
    if (::fsync(fd) != 0 || ::close(fd) != 0) {
        if (why) *why = std::strerror(errno);
        ::unlink(temp.c_str());
        return false;
    }
    if (::rename(temp.c_str(), target.c_str()) != 0) {
        if (why) *why = std::strerror(errno);
        ::unlink(temp.c_str());
        return false;
    }
    return true;
}

}  // namespace corvane
