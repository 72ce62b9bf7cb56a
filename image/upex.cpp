#include "image/upex.h"

#include <functional>
#include <memory>

#include "archive_library.h"

namespace corvane {
namespace {

using detail::archive_api;

// Owners that free through the loaded library.
struct reader_deleter {
    const archive_api* api;
    void operator()(archive* a) const { api->read_free(a); }
};
struct writer_deleter {
    const archive_api* api;
    void operator()(archive* a) const { api->write_free(a); }
};
struct entry_deleter {
    const archive_api* api;
    void operator()(archive_entry* e) const { api->entry_free(e); }
};
using reader_ptr = std::unique_ptr<archive, reader_deleter>;

// A reader over `content` that accepts tar only, behind no filter or one of the
// three compressions; null when it does not open.
reader_ptr open_tar(const archive_api* api, byte_view content) {
    if (!api || content.empty()) return reader_ptr(nullptr, reader_deleter{api});
    reader_ptr reader(api->read_new(), reader_deleter{api});
    if (!reader) return reader;
    api->read_support_filter_gzip(reader.get());
    api->read_support_filter_bzip2(reader.get());
    api->read_support_filter_xz(reader.get());
    api->read_support_format_tar(reader.get());
    if (api->read_open_memory(reader.get(), content.data(), content.size()) != ARCHIVE_OK) reader.reset();
    return reader;
}

// Calls `visit` for each entry of the tar in `content`, in archive order; false
// when the archive does not open, an entry is unreadable, or `visit` says so.
bool for_each_tar_entry(byte_view content,
                        const std::function<bool(const archive_api&, archive*, archive_entry*)>& visit) {
    const auto* api = detail::archive_library();
    auto reader = open_tar(api, content);
    if (!reader) return false;
    archive_entry* entry = nullptr;
    for (;;) {
        const int status = api->read_next_header(reader.get(), &entry);
        if (status == ARCHIVE_EOF) return true;
        if (status != ARCHIVE_OK && status != ARCHIVE_WARN) return false;
        if (!visit(*api, reader.get(), entry)) return false;
    }
}

}  // namespace

bool is_upex_file(byte_view content) { return open_tar(detail::archive_library(), content) != nullptr; }

std::optional<std::vector<tar_member>> read_tar_members(byte_view content) {
    std::vector<tar_member> members;
    const bool read = for_each_tar_entry(content, [&](const archive_api& api, archive* reader, archive_entry* entry) {
        if (api.entry_filetype(entry) != AE_IFREG) return true;
        tar_member member;
        const char* name = api.entry_pathname(entry);
        member.name = name ? name : "";
        std::uint8_t chunk[64 * 1024];
        for (;;) {
            const la_ssize_t got = api.read_data(reader, chunk, sizeof chunk);
            if (got < 0) return false;
            if (got == 0) break;
            member.data.insert(member.data.end(), chunk, chunk + got);
        }
        members.push_back(std::move(member));
        return true;
    });
    if (!read) return std::nullopt;
    return members;
}

std::optional<std::vector<tar_entry_info>> list_tar_entries(byte_view content) {
    std::vector<tar_entry_info> entries;
    const bool read = for_each_tar_entry(content, [&](const archive_api& api, archive*, archive_entry* entry) {
        const char* name = api.entry_pathname(entry);
        const auto type = api.entry_filetype(entry);
        entries.push_back({name ? name : "", type == AE_IFREG   ? tar_entry_kind::regular
                                             : type == AE_IFDIR ? tar_entry_kind::directory
                                             : type == AE_IFLNK ? tar_entry_kind::symlink
                                                                : tar_entry_kind::other});
        return true;
    });
    if (!read) return std::nullopt;
    return entries;
}

std::optional<bytes> write_pax_tar(const std::vector<tar_member>& members) {
    const auto* api = detail::archive_library();
    if (!api) return std::nullopt;
    std::unique_ptr<archive, writer_deleter> writer(api->write_new(), writer_deleter{api});
    if (!writer) return std::nullopt;
    // The memory writer needs the final size up front: headers, data rounded to
    // 512-byte blocks, pax extension records, the end blocks and block padding.
    std::size_t capacity = 64 * 1024;
    for (const auto& m : members) capacity += 3 * 1024 + m.name.size() * 2 + m.data.size();
    bytes out(capacity);
    std::size_t used = 0;
    if (api->write_set_format_pax_restricted(writer.get()) != ARCHIVE_OK ||
        api->write_open_memory(writer.get(), out.data(), out.size(), &used) != ARCHIVE_OK)
        return std::nullopt;
    for (const auto& m : members) {
        std::unique_ptr<archive_entry, entry_deleter> entry(api->entry_new(), entry_deleter{api});
        if (!entry) return std::nullopt;
        api->entry_set_pathname_utf8(entry.get(), m.name.c_str());
        api->entry_set_filetype(entry.get(), AE_IFREG);
        api->entry_set_perm(entry.get(), 0644);
        api->entry_set_size(entry.get(), static_cast<la_int64_t>(m.data.size()));
        if (api->write_header(writer.get(), entry.get()) != ARCHIVE_OK) return std::nullopt;
        if (!m.data.empty() &&
            api->write_data(writer.get(), m.data.data(), m.data.size()) != static_cast<la_ssize_t>(m.data.size()))
            return std::nullopt;
    }
    if (api->write_close(writer.get()) != ARCHIVE_OK) return std::nullopt;
    out.resize(used);
    return out;
}

}  // namespace corvane
