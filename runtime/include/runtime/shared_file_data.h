#pragma once
// Whole-file contents shared by everyone reading the same unchanged file at the
// same time: a burn into eight devices reads its image once, not eight times.

#include <filesystem>
#include <memory>
#include <vector>

namespace corvane {

// The whole file, shared with the other holders of the same file as long as
// it is unchanged (same device, inode, size and modification time) and anyone
// still holds it; null after printing "Error: %s file is not exist.".
std::shared_ptr<const std::vector<unsigned char>> get_shared_file_data(const std::filesystem::path& path);

}  // namespace corvane
