#pragma once
// Checks made before a command writes a new file or folder, so that a refused
// output is refused before any work is done (the writers refuse the same again).

#include <filesystem>
#include <optional>
#include <string>

namespace corvane::cli {

// Why a new file cannot be written at `out` for the input `input`, or nullopt:
// it names the input, or it is a link, a folder or something else than a
// regular file (outputs are never written through links).
std::optional<std::string> output_file_refusal(const std::string& input, const std::string& out);

// Why `folder` cannot take new files, or nullopt: it is a link or not a
// folder, or (when `must_be_empty`) a folder that holds anything.
std::optional<std::string> output_folder_refusal(const std::string& folder, bool must_be_empty);

// A folder of this process's own below the user's private temporary folder
// (named uniquely, mode 0700), removed with its contents at the end: where a
// command prepares what it writes out at the end.
class private_folder {
public:
    // Null, with the reason in `why`, when it cannot be made.
    static std::optional<private_folder> create(std::string* why);
    ~private_folder();
    private_folder(private_folder&& other) noexcept : path_(std::move(other.path_)) {
        other.path_.clear();
    }
    private_folder& operator=(private_folder&&) = delete;
    private_folder(const private_folder&) = delete;
    private_folder& operator=(const private_folder&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    explicit private_folder(std::filesystem::path path) : path_(std::move(path)) {}
    std::filesystem::path path_;
};

}  // namespace corvane::cli
