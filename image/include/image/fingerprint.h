#pragma once
// The image fingerprint shown to users: part of the MD5 of the flash image.

#include <filesystem>
#include <string>

#include "image/bytes.h"

namespace corvane {

// Fingerprint of the up file at `path`: the MD5 of its flash image (everything
// after the 256-byte header) padded with 0xFF to a multiple of 16 bytes, shown
// as digest bytes 4..11 in upper-case hex, "XXXXXXXX-XXXXXXXX". The file is
// streamed, not loaded whole. "" (after a console line) when the file does not
// exist or cannot be read.
std::string acquire_up_file_md5(const std::filesystem::path& path);

// The same fingerprint for a flash image already in memory.
std::string flash_image_fingerprint(byte_view flash);

}  // namespace corvane
