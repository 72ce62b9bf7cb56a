#pragma once
// Why a command's input file cannot be taken, in the same words for every
// command: "no such file", "is a folder", "not a regular file", "not an up
// file (bad header)", ...

#include <optional>
#include <string>

#include "image/bytes.h"

namespace corvane::cli {

// Why `path` is not a regular file that can be read, or nullopt when it is one.
// Nothing is opened: a FIFO or a device is refused by its type.
std::optional<std::string> input_file_refusal(const std::string& path);

// Why `start` (the first bytes of a file, up_file_min_size or fewer when the
// file is shorter) is not the start of an up file, or nullopt when it is.
std::optional<std::string> up_content_refusal(byte_view start);

// Both: why `path` is not an up file, or nullopt when it is one. Only the start
// of the file is read.
std::optional<std::string> up_file_refusal(const std::string& path);

}  // namespace corvane::cli
