#pragma once
// Small helpers every module of the burn service uses.

#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/json.h"

namespace corvane {

// Walks nested maps along `keys`; null as soon as a value is not a map, a key
// is missing or a key's value is null. With no keys: the map itself.
json dict_read(const json& map, std::initializer_list<std::string_view> keys);
json dict_read(const json& map, const std::vector<std::string>& keys);

// The whole file, or nullopt after printing "Error: %s file is not exist.".
std::optional<std::vector<unsigned char>> get_file_data(const std::filesystem::path& path);

// A caller's source location (the compiler builtins work with gcc and clang alike).
struct code_location {
    const char* file;
    const char* function;
    unsigned line;
    static code_location current(const char* file = __builtin_FILE(),
                                 const char* function = __builtin_FUNCTION(),
                                 unsigned line = __builtin_LINE()) {
        return {file, function, line};
    }
};

// The caller's source location: "file.cpp function line".
std::string code_info(code_location where = code_location::current());

// "[HH:MM:SS.mmm]: " in local time, the prefix of the managers' trace lines.
std::string get_time_stamp();

// Prints one line on standard output, whole, from any thread.
void console_line(std::string_view line);

// Replaces `target` with `data`: writes a temporary file in the same folder,
// flushes it to disk and renames it over the target, so a crash or a full disk
// never leaves a truncated file. False (with the reason in `why`) on failure;
// the target is then untouched.
bool write_file_atomically(const std::filesystem::path& target, std::string_view data,
                           std::string* why = nullptr);

// Percent-decoding of a path text ("%20" -> " "); invalid escapes stay as they are.
std::string percent_decode(std::string_view text);
// Percent-encoding of a path text, "/" left as it is.
std::string percent_encode_path(std::string_view text);

}  // namespace corvane
