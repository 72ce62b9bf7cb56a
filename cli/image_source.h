#pragma once
// The up file behind a command's FILE argument: the file itself, or the
// "restore.up" member of a upex package.

#include <optional>
#include <string>

#include "image/bytes.h"

namespace corvane::cli {

struct image_source {
    bytes up_file;
    bool from_package = false;
    std::string chip_name;  // as the burn service reads it ("tz4106" for any package)
};

// When the image (a package's restore.up) holds less flash image than its
// header names: "FILE is truncated: its header gives an image length of N
// bytes, the file holds M". Every command that burns, changes or describes an
// image tells it with these words.
std::optional<std::string> truncation_problem(const std::string& path, const image_source& source);

// The same for up file content read by the caller.
std::optional<std::string> truncation_problem(const std::string& path, byte_view up_file);

// Null (after a line on standard error) when FILE is missing, or neither an up
// file nor a package holding a valid one.
std::optional<image_source> load_image_source(const std::string& path);

}  // namespace corvane::cli
