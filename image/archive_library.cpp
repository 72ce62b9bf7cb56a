#include "archive_library.h"

#include "platform/shared_library.h"

namespace corvane::detail {
namespace {

// Stores the looked-up address in `fn`, whose own type decides the type asked for, and reports
// whether it was found.
template <typename Fn>
bool bind(const platform::shared_library& library, Fn& fn, const char* name) {
    fn = library.function<Fn>(name);
    return fn != nullptr;
}

struct loaded_archive_library {
    // The library stays loaded for the life of the process (CORVANE_LIBARCHIVE
    // is the versioned file name of the library the build was made against).
    platform::shared_library library{CORVANE_LIBARCHIVE};
    archive_api api{};
    bool complete = false;

    loaded_archive_library() {
        const auto& l = library;
        complete = l.loaded() && bind(l, api.read_new, "archive_read_new") &&
                   bind(l, api.read_support_filter_gzip, "archive_read_support_filter_gzip") &&
                   bind(l, api.read_support_filter_bzip2, "archive_read_support_filter_bzip2") &&
                   bind(l, api.read_support_filter_xz, "archive_read_support_filter_xz") &&
                   bind(l, api.read_support_format_tar, "archive_read_support_format_tar") &&
                   bind(l, api.read_open_memory, "archive_read_open_memory") &&
                   bind(l, api.read_next_header, "archive_read_next_header") &&
                   bind(l, api.read_data, "archive_read_data") && bind(l, api.read_free, "archive_read_free") &&
                   bind(l, api.write_new, "archive_write_new") &&
                   bind(l, api.write_set_format_pax_restricted, "archive_write_set_format_pax_restricted") &&
                   bind(l, api.write_open_memory, "archive_write_open_memory") &&
                   bind(l, api.write_header, "archive_write_header") &&
                   bind(l, api.write_data, "archive_write_data") && bind(l, api.write_close, "archive_write_close") &&
                   bind(l, api.write_free, "archive_write_free") && bind(l, api.entry_new, "archive_entry_new") &&
                   bind(l, api.entry_free, "archive_entry_free") &&
                   bind(l, api.entry_filetype, "archive_entry_filetype") &&
                   bind(l, api.entry_pathname, "archive_entry_pathname") &&
                   bind(l, api.entry_size, "archive_entry_size") &&
                   bind(l, api.entry_perm, "archive_entry_perm") &&
                   bind(l, api.entry_mtime, "archive_entry_mtime") &&
                   bind(l, api.entry_set_pathname_utf8, "archive_entry_set_pathname_utf8") &&
                   bind(l, api.entry_set_filetype, "archive_entry_set_filetype") &&
                   bind(l, api.entry_set_perm, "archive_entry_set_perm") &&
                   bind(l, api.entry_set_size, "archive_entry_set_size") &&
                   bind(l, api.entry_set_mtime, "archive_entry_set_mtime");
    }
};

}  // namespace

const archive_api* archive_library() {
    static const loaded_archive_library loaded;  // thread-safe one-time load
    // The pointer refers to the static object, so callers do not free it. A failed load is
    // remembered and not tried again.
    return loaded.complete ? &loaded.api : nullptr;
}

}  // namespace corvane::detail
