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

// Null (after a line on standard error) when FILE is missing, or neither an up
// file nor a package holding a valid one.
std::optional<image_source> load_image_source(const std::string& path);

}  // namespace corvane::cli
