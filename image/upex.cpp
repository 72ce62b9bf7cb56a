#include "image/upex.h"

#include <archive.h>
#include <archive_entry.h>

#include <memory>

namespace corvane {
namespace {

struct archive_reader_deleter {
    void operator()(archive* a) const { archive_read_free(a); }
};
struct archive_writer_deleter {
    void operator()(archive* a) const { archive_write_free(a); }
};
struct entry_deleter {
    void operator()(archive_entry* e) const { archive_entry_free(e); }
};
using reader_ptr = std::unique_ptr<archive, archive_reader_deleter>;

// A reader over `content` that accepts tar only, behind no filter or one of the
// three compressions; null when it does not open.
reader_ptr open_tar(byte_view content) {
    if (content.empty()) return nullptr;
    reader_ptr reader(archive_read_new());
    if (!reader) return nullptr;
    archive_read_support_filter_gzip(reader.get());
    archive_read_support_filter_bzip2(reader.get());
    archive_read_support_filter_xz(reader.get());
    archive_read_support_format_tar(reader.get());
    if (archive_read_open_memory(reader.get(), content.data(), content.size()) != ARCHIVE_OK)
        return nullptr;
    return reader;
}

}  // namespace

bool is_upex_file(byte_view content) { return open_tar(content) != nullptr; }

std::optional<std::vector<tar_member>> read_tar_members(byte_view content) {
    auto reader = open_tar(content);
    if (!reader) return std::nullopt;
    std::vector<tar_member> members;
    archive_entry* entry = nullptr;
    for (;;) {
        const int status = archive_read_next_header(reader.get(), &entry);
        if (status == ARCHIVE_EOF) break;
        if (status != ARCHIVE_OK && status != ARCHIVE_WARN) return std::nullopt;
        if (archive_entry_filetype(entry) != AE_IFREG) continue;
        tar_member member;
        const char* name = archive_entry_pathname(entry);
        member.name = name ? name : "";
        std::uint8_t chunk[64 * 1024];
        for (;;) {
            const la_ssize_t got = archive_read_data(reader.get(), chunk, sizeof chunk);
            if (got < 0) return std::nullopt;
            if (got == 0) break;
            member.data.insert(member.data.end(), chunk, chunk + got);
        }
        members.push_back(std::move(member));
    }
    return members;
}

std::optional<bytes> write_pax_tar(const std::vector<tar_member>& members) {
    std::unique_ptr<archive, archive_writer_deleter> writer(archive_write_new());
    if (!writer) return std::nullopt;
    // The memory writer needs the final size up front: headers, data rounded to
    // 512-byte blocks, pax extension records, the end blocks and block padding.
    std::size_t capacity = 64 * 1024;
    for (const auto& m : members) capacity += 3 * 1024 + m.name.size() * 2 + m.data.size();
    bytes out(capacity);
    std::size_t used = 0;
    if (archive_write_set_format_pax_restricted(writer.get()) != ARCHIVE_OK ||
        archive_write_open_memory(writer.get(), out.data(), out.size(), &used) != ARCHIVE_OK)
        return std::nullopt;
    for (const auto& m : members) {
        std::unique_ptr<archive_entry, entry_deleter> entry(archive_entry_new());
        archive_entry_set_pathname_utf8(entry.get(), m.name.c_str());
        archive_entry_set_filetype(entry.get(), AE_IFREG);
        archive_entry_set_perm(entry.get(), 0644);
        archive_entry_set_size(entry.get(), static_cast<la_int64_t>(m.data.size()));
        if (archive_write_header(writer.get(), entry.get()) != ARCHIVE_OK) return std::nullopt;
        if (!m.data.empty() &&
            archive_write_data(writer.get(), m.data.data(), m.data.size()) !=
                static_cast<la_ssize_t>(m.data.size()))
            return std::nullopt;
    }
    if (archive_write_close(writer.get()) != ARCHIVE_OK) return std::nullopt;
    out.resize(used);
    return out;
}

}  // namespace corvane
