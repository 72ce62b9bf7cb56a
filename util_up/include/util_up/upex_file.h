#pragma once
// Upex packages on disk: unpacking one into a working directory and packing a
// working directory into a new package; and the thumbnail of a prepared dial.

#include <filesystem>
#include <optional>
#include <string>

#include "image/bytes.h"

namespace corvane {

class upex_file {
public:
    explicit upex_file(std::filesystem::path path) : path_(std::move(path)) {}

    // Unpacks every regular-file and folder member into `dir` (created as
    // needed) and remembers `dir`. Members that would land outside `dir`
    // (absolute names, ".." steps, paths through existing links), links and
    // special files are not written; each gets a console line. Members are
    // read one at a time. False, with the reason in `why`, when the package
    // cannot be read or passes the size caps of `tar_members_within_caps`
    // (then nothing is written), or a member cannot be written.
    bool extract(const std::filesystem::path& dir, std::string* why = nullptr);

    // Packs the remembered working directory into a new pax archive at
    // `upex_file_path` (replaced whole or not at all). False when nothing was
    // extracted before or the archive cannot be written.
    bool generate(const std::filesystem::path& upex_file_path, std::string* why = nullptr) const;

    const std::filesystem::path& path() const { return path_; }
    const std::optional<std::filesystem::path>& working_directory() const { return dir_; }

private:
    std::filesystem::path path_;
    std::optional<std::filesystem::path> dir_;
};

// A pax tar archive at `package` holding every regular file below `dir` under
// its relative path ("/" between folders), in walk order; folders and links are
// not stored.
bool pack_directory(const std::filesystem::path& dir, const std::filesystem::path& package,
                    std::string* why = nullptr);

// A prepared dial file ("fixed_….dial").
class dial_file {
public:
    explicit dial_file(std::filesystem::path path) : path_(std::move(path)) {}

    // The thumbnail JPEG: the offset T of the thumbnail record is the u32 at
    // 48; the JPEG's offset and length are the two u32 at T + 2. Null when the
    // file cannot be read or these point outside it.
    std::optional<bytes> get_thumbnail_jpg() const;

private:
    std::filesystem::path path_;
};

}  // namespace corvane
