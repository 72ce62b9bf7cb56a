// The library's C entry points and its one piece of process-wide state.

#include <filesystem>
#include <system_error>

#include "dial_conversion.h"
#include "dial_checks.h"
#include "file_io.h"
#include "quillet/quillet.h"
#include "text_encoding.h"
#include "thumbnail_database.h"

namespace {

namespace fs = std::filesystem;
using namespace corvane::dial;

constexpr std::int32_t rejected = 6;
constexpr std::int32_t folder_unavailable = 1;

// Set by the last successful quillet_init; empty until then.
fs::path output_folder;

// Removes the folder's own files (links included); subfolders stay untouched.
void remove_files_in(const fs::path& folder) {
    std::error_code error;
    for (fs::directory_iterator it{folder, error}, end; !error && it != end; it.increment(error)) {
        std::error_code ignored;
        // is_directory follows links, so a link to a folder needs the second test to be removed;
        // only the link itself goes.
        if (!it->is_directory(ignored) || it->is_symlink(ignored)) {
            fs::remove(it->path(), ignored);
        }
    }
}

}  // namespace

// Returns 0 on success. An existing folder is emptied of files before the new database is made,
// while output_folder changes only after that succeeds, so a failed call keeps the earlier folder
// setting.
extern "C" int32_t quillet_init(const char16_t* folder) {
    if (folder == nullptr) {
        return folder_unavailable;
    }
    const fs::path path = path_from_utf16(folder);
    std::error_code error;
    if (!fs::exists(path, error)) {
        // Only the last path component is created; a missing parent makes this fail.
        if (!fs::create_directory(path, error)) {
            return folder_unavailable;
        }
    } else {
        remove_files_in(path);
    }
    const std::int32_t status = create_thumbnail_database(path);
    if (status == 0) {
        output_folder = path;
    }
    return status;
}

// Reads and checks the whole dial before writing anything, then writes the video if there is one,
// the fixed dial and the thumbnail entry, in that order.
extern "C" int32_t quillet_append_dial_file(const char16_t* path) {
    if (path == nullptr) {
        return rejected;
    }
    const file_bytes source = read_whole_file(path_from_utf16(path));
    if (source.error != 0) {
        return source.error;
    }
    if (!source.complete) {
        return rejected;
    }
    const std::optional<dial_plan> plan = inspect_dial(source.bytes);
    if (!plan) {
        return rejected;
    }
    // The dial has been fully checked by now, so a bad file is reported even without an output
    // folder, and a good one returns 0 with nothing written.
    if (output_folder.empty()) {  // no folder to write to yet
        return 0;
    }
    const std::string id = file_name_id(plan->id_text);
    if (plan->has_video) {
        bool open_error = false;
        const std::span<const std::uint8_t> video{source.bytes.data() + plan->video_offset, plan->video_length};
        const int status = write_whole_file(output_folder / ("fixed_" + id + ".h264"), video, open_error);
        // A failed video write ends the call only when open_error is not set; otherwise the dial
        // and thumbnail are still handled.
        if (status != 0 && !open_error) {
            return status;
        }
    }
    bool ignored = false;
    write_whole_file(output_folder / ("fixed_" + id + ".dial"), fixed_dial(source.bytes, *plan), ignored);
    add_thumbnail_entry(output_folder, source.bytes, *plan);
    return 0;
}
