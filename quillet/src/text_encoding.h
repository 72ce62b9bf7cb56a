#pragma once
// Text conversions at the library's edges: UTF-16 paths of the C exports and
// the dial's narrow id text that names the output files.

#include <filesystem>
#include <string>
#include <string_view>

namespace corvane::dial {

// A NUL-terminated UTF-16 path; unpaired surrogates become U+FFFD.
std::filesystem::path path_from_utf16(const char16_t* text);

// The id as it appears in output file names: at most 31 UTF-16 characters of
// the id text (read as UTF-8, the system's narrow encoding), with path
// separators replaced by '_' so a name never leaves the output folder.
std::string file_name_id(std::string_view id_text);

}  // namespace corvane::dial
