#pragma once
// Small helpers every module of the burn service uses.

#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/files.h"
#include "runtime/json.h"

namespace corvane {

// Walks nested maps along `keys`; null as soon as a value is not a map, a key
// is missing or a key's value is null. With no keys: the map itself.
json dict_read(const json& map, std::initializer_list<std::string_view> keys);
json dict_read(const json& map, const std::vector<std::string>& keys);

// The whole regular file, or nullopt after printing "Error: %s file is not
// exist." (or, for something that is not a regular file or cannot be read, the
// reason). A FIFO or a device is never opened for reading.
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

// Prints one console line on standard error, whole, from any thread (standard
// output stays clean for what a program is asked for, such as --json output).
void console_line(std::string_view line);

// Hands the memory freed in this process back to the system where the
// allocator keeps it (the per-thread heaps of finished device operations).
void give_back_free_memory();

// True when `text` is well-formed UTF-8 (no overlong forms, no surrogates).
bool is_valid_utf8(std::string_view text);
// Length of the well-formed UTF-8 sequence at `text[at]`, 0 when none starts
// there (a bad lead byte, a missing continuation, an overlong form, a
// surrogate, beyond U+10FFFF).
std::size_t utf8_sequence_length(std::string_view text, std::size_t at);
// `text` with each byte that is not part of well-formed UTF-8 written as
// "\xNN", everything else as it is (for a display that shows control
// characters its own way, such as the desktop's console).
std::string escape_invalid_utf8(std::string_view text);

// `text` made safe to print as one line: control characters (C0, DEL, C1),
// bytes that are not UTF-8 and the backslash are written as "\xNN", so text
// taken from a file can neither break nor forge output lines.
std::string escape_for_display(std::string_view text);

// The same, cut after its first `limit` bytes with " ... (N bytes in all)":
// outside text (a request, a line) for one console line of bounded length.
std::string shortened_for_display(std::string_view text, std::size_t limit = 1000);

// Percent-decoding of a path text ("%20" -> " "); invalid escapes stay as they are.
std::string percent_decode(std::string_view text);
// Percent-encoding of a path text, "/" left as it is.
std::string percent_encode_path(std::string_view text);
// A file's path as every client hands it to the burn service in a request:
// absolute and percent-encoded (the service decodes it, so a "%" in a name
// must reach it as "%25"). percent_decode gives the path back.
std::string service_url_of(const std::filesystem::path& path);

}  // namespace corvane
