#include "image/upex.h"

#include <locale.h>

#include <algorithm>
#include <functional>
#include <memory>

#include "archive_library.h"
#include "runtime/utility.h"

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
    // A unique_ptr holding null does not call its deleter, so a null api here is never followed.
    if (!api || content.empty()) return reader_ptr(nullptr, reader_deleter{api});
    reader_ptr reader(api->read_new(), reader_deleter{api});
    if (!reader) return reader;
    // With just these filters and the tar format enabled, other archive kinds have no handler and
    // the open below fails. Opening already looks into the content to choose the format.
    api->read_support_filter_gzip(reader.get());
    api->read_support_filter_bzip2(reader.get());
    api->read_support_filter_xz(reader.get());
    api->read_support_format_tar(reader.get());
    // The reader works on the caller's bytes without copying them, so content must outlive it.
    if (api->read_open_memory(reader.get(), content.data(), content.size()) != ARCHIVE_OK) reader.reset();
    return reader;
}

bool fail(std::string* why, std::string reason) {
    if (why) *why = std::move(reason);
    return false;
}

tar_entry_kind kind_of(const archive_api& api, archive_entry* entry) {
    const auto type = api.entry_filetype(entry);
    return type == AE_IFREG   ? tar_entry_kind::regular
           : type == AE_IFDIR ? tar_entry_kind::directory
           : type == AE_IFLNK ? tar_entry_kind::symlink
                              : tar_entry_kind::other;
}

std::string size_text(std::uint64_t size) { return std::to_string(size) + " bytes"; }

std::string too_large_text(const std::string& name, std::uint64_t size, std::uint64_t limit) {
    return "the member \"" + name + "\" holds " + size_text(size) + ", more than the " + size_text(limit) +
           " a member may hold";
}

// The archive library converts names through the C library's locale. In the
// "C" locale every program starts in, it cannot convert a name beyond ASCII,
// and its pax writer then reads a null name (and crashes). While the writer
// runs, this thread's character type is UTF-8, the names' own encoding; the
// process's locale and other threads are left alone.
class utf8_names_on_this_thread {
public:
    // Without a base locale the other categories are those of C. If the system has no C.UTF-8,
    // utf8_ is null and the thread keeps its locale.
    utf8_names_on_this_thread() : utf8_(::newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{})) {
        if (utf8_) previous_ = ::uselocale(utf8_);
    }
    ~utf8_names_on_this_thread() {
        // The previous locale is put back before the free, because a locale still in use by a
        // thread must not be freed.
        if (!utf8_) return;
        ::uselocale(previous_);
        ::freelocale(utf8_);
    }
    utf8_names_on_this_thread(const utf8_names_on_this_thread&) = delete;
    utf8_names_on_this_thread& operator=(const utf8_names_on_this_thread&) = delete;

    bool active() const { return utf8_ != locale_t{}; }

private:
    locale_t utf8_;
    locale_t previous_{};
};

bool is_ascii(const std::string& text) {
    // char may be signed, and a byte such as 0xE8 would then be negative and pass as below 0x80.
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

}  // namespace

std::string normal_member_name(std::string_view name) {
    std::string out;
    if (name.starts_with('/')) out = "/";
    std::size_t at = 0;
    while (at <= name.size()) {
        const std::size_t slash = std::min(name.find('/', at), name.size());
        const std::string_view component = name.substr(at, slash - at);
        if (!component.empty() && component != ".") {
            if (!out.empty() && out.back() != '/') out += '/';
            out += component;
        }
        at = slash + 1;
    }
    return out;
}

bool is_upex_file(byte_view content) { return open_tar(detail::archive_library(), content) != nullptr; }

bool walk_tar(byte_view content,
              const std::function<tar_choice(const tar_entry_info&, std::uint64_t size)>& choose,
              const std::function<bool(tar_member&&)>& take, std::string* why, std::uint64_t member_limit) {
    const auto* api = detail::archive_library();
    if (!api) return fail(why, "the tar library cannot be loaded");
    auto reader = open_tar(api, content);
    if (!reader) return fail(why, "not a tar archive");
    archive_entry* entry = nullptr;
    for (;;) {
        const int status = api->read_next_header(reader.get(), &entry);
        if (status == ARCHIVE_EOF) return true;
        if (status != ARCHIVE_OK && status != ARCHIVE_WARN) return fail(why, "the archive is damaged");
        const char* name = api->entry_pathname(entry);
        const tar_entry_info info{normal_member_name(name ? name : ""), kind_of(*api, entry)};
        const la_int64_t declared = api->entry_size(entry);
        const std::uint64_t size = declared > 0 ? static_cast<std::uint64_t>(declared) : 0;
        const tar_choice choice = choose(info, size);
        if (choice == tar_choice::stop) return true;
        // Data left unread is skipped by the next header read.
        if (choice == tar_choice::skip || info.kind != tar_entry_kind::regular) continue;
        if (size > member_limit)
            return fail(why, too_large_text(info.name, size, member_limit));
        tar_member member{info.name, {}, static_cast<std::uint32_t>(api->entry_perm(entry)), api->entry_mtime(entry)};
        member.data.reserve(static_cast<std::size_t>(size));
        std::uint8_t chunk[64 * 1024];
        for (;;) {
            const la_ssize_t got = api->read_data(reader.get(), chunk, sizeof chunk);
            if (got < 0) return fail(why, "the member \"" + info.name + "\" cannot be read");
            if (got == 0) break;
            if (member.data.size() + static_cast<std::size_t>(got) > member_limit)
                return fail(why, "the member \"" + info.name + "\" holds more than the " +
                                     size_text(member_limit) + " a member may hold");
            member.data.insert(member.data.end(), chunk, chunk + got);
        }
        if (!take(std::move(member))) return fail(why, "stopped at the member \"" + info.name + "\"");
    }
}

bool tar_members_within_caps(byte_view content, std::string* why) {
    std::uint64_t total = 0;
    std::string too_large;
    const bool walked = walk_tar(
        content,
        [&](const tar_entry_info& info, std::uint64_t size) {
            if (info.kind != tar_entry_kind::regular) return tar_choice::skip;
            total += size;
            if (size > tar_member_limit)
                too_large = too_large_text(info.name, size, tar_member_limit);
            else if (total > tar_members_total_limit)
                too_large = "the members hold more than " + size_text(tar_members_total_limit) + " together";
            return too_large.empty() ? tar_choice::skip : tar_choice::stop;
        },
        [](tar_member&&) { return true; }, why);
    if (!walked) return false;
    if (!too_large.empty()) return fail(why, too_large);
    return true;
}

std::optional<std::vector<tar_member>> read_tar_members(byte_view content, std::string* why) {
    // Sizes are checked on the headers first: nothing is taken into memory
    // for a package beyond the caps.
    if (!tar_members_within_caps(content, why)) return std::nullopt;
    std::vector<tar_member> members;
    std::uint64_t total = 0;
    std::string reason;
    const bool read = walk_tar(
        content,
        [&](const tar_entry_info& info, std::uint64_t) {
            return info.kind == tar_entry_kind::regular ? tar_choice::read : tar_choice::skip;
        },
        [&](tar_member&& member) {
            // The data read, in case the headers understated it.
            total += member.data.size();
            if (total > tar_members_total_limit) {
                reason = "the members hold more than " + size_text(tar_members_total_limit) + " together";
                return false;
            }
            members.push_back(std::move(member));
            return true;
        },
        &reason);
    if (!read) {
        fail(why, reason);
        return std::nullopt;
    }
    return members;
}

std::optional<std::vector<tar_entry_info>> list_tar_entries(byte_view content) {
    std::vector<tar_entry_info> entries;
    const bool read = walk_tar(
        content,
        [&](const tar_entry_info& info, std::uint64_t) {
            // Each entry is recorded from its header and skipped, so no member data is read and
            // take is not called.
            entries.push_back(info);
            return tar_choice::skip;
        },
        [](tar_member&&) { return true; });
    if (!read) return std::nullopt;
    return entries;
}

std::optional<bytes> write_pax_tar(const std::vector<tar_member>& members) {
    const auto* api = detail::archive_library();
    if (!api) return std::nullopt;
    const utf8_names_on_this_thread utf8_names;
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
        // The writer cannot store a name that is not UTF-8, nor one beyond
        // ASCII where the system has no UTF-8 locale.
        if (!is_valid_utf8(m.name) || (!utf8_names.active() && !is_ascii(m.name))) return std::nullopt;
        std::unique_ptr<archive_entry, entry_deleter> entry(api->entry_new(), entry_deleter{api});
        if (!entry) return std::nullopt;
        api->entry_set_pathname_utf8(entry.get(), m.name.c_str());
        api->entry_set_filetype(entry.get(), AE_IFREG);
        api->entry_set_perm(entry.get(), static_cast<mode_t>(m.mode & 0777));
        api->entry_set_mtime(entry.get(), static_cast<time_t>(m.mtime), 0);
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
