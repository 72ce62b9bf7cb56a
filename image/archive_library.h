#pragma once
// libarchive, loaded on first use rather than at program start: the library and
// what it pulls in (XML, ICU, compressors) cost every program that links the
// image code several milliseconds before main, and most runs never open a tar.

#include <archive.h>
#include <archive_entry.h>

namespace corvane::detail {

struct archive_api {
    decltype(&::archive_read_new) read_new;
    decltype(&::archive_read_support_filter_gzip) read_support_filter_gzip;
    decltype(&::archive_read_support_filter_bzip2) read_support_filter_bzip2;
    decltype(&::archive_read_support_filter_xz) read_support_filter_xz;
    decltype(&::archive_read_support_format_tar) read_support_format_tar;
    decltype(&::archive_read_open_memory) read_open_memory;
    decltype(&::archive_read_next_header) read_next_header;
    decltype(&::archive_read_data) read_data;
    decltype(&::archive_read_free) read_free;
    decltype(&::archive_write_new) write_new;
    decltype(&::archive_write_set_format_pax_restricted) write_set_format_pax_restricted;
    decltype(&::archive_write_open_memory) write_open_memory;
    decltype(&::archive_write_header) write_header;
    decltype(&::archive_write_data) write_data;
    decltype(&::archive_write_close) write_close;
    decltype(&::archive_write_free) write_free;
    decltype(&::archive_entry_new) entry_new;
    decltype(&::archive_entry_free) entry_free;
    decltype(&::archive_entry_filetype) entry_filetype;
    decltype(&::archive_entry_pathname) entry_pathname;
    decltype(&::archive_entry_size) entry_size;
    decltype(&::archive_entry_perm) entry_perm;
    decltype(&::archive_entry_mtime) entry_mtime;
    decltype(&::archive_entry_set_pathname_utf8) entry_set_pathname_utf8;
    decltype(&::archive_entry_set_filetype) entry_set_filetype;
    decltype(&::archive_entry_set_perm) entry_set_perm;
    decltype(&::archive_entry_set_size) entry_set_size;
    decltype(&::archive_entry_set_mtime) entry_set_mtime;
};

// The functions of the system's libarchive, loaded once; null when the library
// or one of its functions is missing.
const archive_api* archive_library();

}  // namespace corvane::detail
