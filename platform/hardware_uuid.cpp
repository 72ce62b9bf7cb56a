/*
 * Reads a machine identifier from one of two system files and normalises its text. Both sources go
 * through the same formatter, so a first source that is unreadable or blank comes out as an empty
 * string, and that alone makes the second one be tried.
 */
#include "platform/hardware_uuid.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iterator>

namespace corvane::platform {

static std::string read_first_line(const char* path) {
    std::ifstream in(path);
    std::string line;
    if (in) std::getline(in, line);
    return line;
}

std::string format_uuid(const std::string& text) {
    std::string clean;
    std::copy_if(text.begin(), text.end(), std::back_inserter(clean),
                 [](unsigned char c) { return !std::isspace(c); });
    std::transform(clean.begin(), clean.end(), clean.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    // Text that already has dashes is 36 characters long, fails this test and keeps its own
    // grouping.
    bool plain_hex = clean.size() == 32 &&
                     std::all_of(clean.begin(), clean.end(),
                                 [](unsigned char c) { return std::isxdigit(c) != 0; });
    if (!plain_hex) return clean;
    return clean.substr(0, 8) + "-" + clean.substr(8, 4) + "-" + clean.substr(12, 4) + "-" +
           clean.substr(16, 4) + "-" + clean.substr(20);
}

std::string hardware_uuid() {
    std::string uuid = format_uuid(read_first_line("/sys/class/dmi/id/product_uuid"));
    if (!uuid.empty()) return uuid;
    return format_uuid(read_first_line("/etc/machine-id"));
}

}  // namespace corvane::platform
