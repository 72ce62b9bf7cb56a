#include "runtime/utility.h"
#include "runtime/console_sink.h"

#include <fcntl.h>
#include <malloc.h>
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

// Follows the keys by pointer and copies just the node it ends on. A missing key, a null value and
// a step into something that is not an object all give null, so callers cannot tell them apart.
// With no keys the whole map comes back.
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

// nullopt means failure, already reported on the console; an empty file gives an empty vector
// instead. A path whose existence cannot be determined is reported as missing.
std::optional<std::vector<unsigned char>> get_file_data(const std::filesystem::path& path) {
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) {
        console_line("Error: " + path.string() + " file is not exist.");
        return std::nullopt;
    }
    std::string why;
    auto data = read_regular_file(path, &why);
    if (!data) console_line("Error: " + path.string() + " cannot be read: " + why);
    return data;
}

// "void corvane::flash::_report(int)" -> "_report"
static std::string bare_function_name(std::string_view signature) {
    // Parameters are cut off first, so that spaces or "::" inside them are not taken for the
    // function's own. The example shrinks to "void corvane::flash::_report", then
    // "corvane::flash::_report", then "_report".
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
    // The remainder is the part within the current second: 1700000000042 ms gives 42, printed as
    // ".042".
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

namespace {
std::mutex console_mutex;
console_sink console_target;  // guarded by console_mutex
}  // namespace

void set_console_sink(console_sink sink) {
    std::lock_guard lock(console_mutex);
    console_target = std::move(sink);
}

// The sink runs with console_mutex held, which keeps lines from different threads apart. A sink
// must therefore not call console_line or set_console_sink itself, as the mutex is not recursive.
void console_line(std::string_view line) {
    std::lock_guard lock(console_mutex);
    if (console_target) {
        console_target(line);
        return;
    }
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fputc('\n', stderr);
    std::fflush(stderr);
}

void give_back_free_memory() {
    // glibc keeps what a thread freed in that thread's heap; a burn's worker
    // threads would leave the service megabytes above its idle size.
    // One trim at a time: glibc sets up its heap on the first call of a
    // process whose allocations never reached it (under a sanitizer's
    // allocator), and a second thread trimming meanwhile reads the heap half
    // made (jobs ending together crashed there).
    static std::mutex trimming;
    const std::lock_guard lock(trimming);
    ::malloc_trim(0);
}

std::size_t utf8_sequence_length(std::string_view text, std::size_t at) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    if (lead < 0x80) return 1;
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;   // no overlong forms
        if (lead == 0xED) high = 0x9F;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;  // nothing beyond U+10FFFF
    } else {
        return 0;
    }
    if (at + length > text.size()) return 0;
    if (byte(at + 1) < low || byte(at + 1) > high) return 0;
    for (std::size_t i = 2; i < length; ++i)
        if (byte(at + i) < 0x80 || byte(at + i) > 0xBF) return 0;
    return length;
}

bool is_valid_utf8(std::string_view text) {
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t length = utf8_sequence_length(text, at);
        if (length == 0) return false;
        at += length;
    }
    return true;
}

std::string escape_for_display(std::string_view text) {
    static const char* digits = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    const auto escape = [&](unsigned char c) {
        out += "\\x";
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    };
    for (std::size_t at = 0; at < text.size();) {
        const auto c = static_cast<unsigned char>(text[at]);
        const std::size_t length = utf8_sequence_length(text, at);
        // C1 controls are U+0080..U+009F, written C2 80..C2 9F.
        const bool c1 = length == 2 && c == 0xC2 && static_cast<unsigned char>(text[at + 1]) < 0xA0;
        if (length == 0 || c < 0x20 || c == 0x7F || c == '\\' || c1) {
            const std::size_t bad = length == 0 ? 1 : length;
            for (std::size_t i = 0; i < bad; ++i) escape(static_cast<unsigned char>(text[at + i]));
            at += bad;
            continue;
        }
        out.append(text.substr(at, length));
        at += length;
    }
    return out;
}

std::string shortened_for_display(std::string_view text, std::size_t limit) {
    if (text.size() <= limit) return escape_for_display(text);
    return escape_for_display(text.substr(0, limit)) + " ... (" + std::to_string(text.size()) + " bytes in all)";
}

std::string escape_invalid_utf8(std::string_view text) {
    static const char* digits = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t length = utf8_sequence_length(text, at);
        if (length == 0) {
            const auto c = static_cast<unsigned char>(text[at++]);
            out += "\\x";
            out.push_back(digits[c >> 4]);
            out.push_back(digits[c & 15]);
            continue;
        }
        out.append(text.substr(at, length));
        at += length;
    }
    return out;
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
        // Needs two characters after the '%'. A short or non-hex escape such as "%4" or "%zz" is
        // copied as it stands, while "%2F" gives 2 * 16 + 15 = 47, a slash.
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

std::string service_url_of(const std::filesystem::path& path) {
    std::error_code ec;
    const auto absolute = std::filesystem::absolute(path, ec);
    return percent_encode_path((ec ? path : absolute).string());
}

std::string percent_encode_path(std::string_view text) {
    static const char* digits = "0123456789ABCDEF";
    std::string out;
    // Unsigned, so that c >> 4 stays within 0..15 for bytes from 0x80 up: C3 picks digits 12 and
    // 3, giving "%C3".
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

}  // namespace corvane
