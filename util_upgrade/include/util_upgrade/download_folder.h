#pragma once
// The folder an installer is downloaded into: "corvane_upgrade" in the user's
// own cache folder, never a fixed name in a shared temporary folder that
// another user could create first. It is made afresh (mode 0700) before each
// download.

#include <filesystem>
#include <string>

namespace corvane {

inline constexpr const char* installer_file_name = "setup.run";
inline constexpr const char* installer_settings_name = "setup.ini";

// <user cache folder>/corvane_upgrade; empty when the user has no cache folder.
std::filesystem::path upgrade_download_dir();

// An open folder; the files of a download are made relative to its descriptor,
// so a link swapped in for the path cannot redirect them.
class download_folder {
public:
    download_folder() = default;
    download_folder(download_folder&& other) noexcept;
    download_folder& operator=(download_folder&& other) noexcept;
    ~download_folder();

    // Deletes `path` with all it holds (a link is removed, never followed),
    // creates it with mode 0700 (and its missing parents, also 0700) and checks
    // that what is there now is the user's own private folder. On failure the
    // result is not open() and `error` says why.
    static download_folder make_afresh(const std::filesystem::path& path, std::string& error);

    bool open() const { return fd_ >= 0; }
    const std::filesystem::path& path() const { return path_; }
    // Creates a new file in the folder (never through a link, never an existing
    // one) with `mode`; its descriptor (read and write) or -1.
    int create_file(const char* name, unsigned mode) const;
    // Removes a file of the folder; true when it is gone.
    bool remove_file(const char* name) const;

private:
    int fd_ = -1;
    std::filesystem::path path_;
};

}  // namespace corvane
