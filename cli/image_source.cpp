/*
 * Turns a FILE argument into an up file held in memory, whether given directly or inside a
 * package. load_image_source checks the type, reads the whole file, then tries the content as an
 * up file and after that as a package, with a line on standard error for each failure. Truncation
 * is a separate question, left to the caller.
 */
#include "image_source.h"

#include <cstdio>
#include <filesystem>

#include "image/burn_fit.h"
#include "image/up_file.h"
#include "image/upex.h"
#include "input_refusal.h"
#include "runtime/files.h"
#include "runtime/utility.h"

namespace corvane::cli {

std::optional<std::string> truncation_problem(const std::string& path, byte_view up_file) {
    return truncation_misfit(path, up_file);
}

std::optional<std::string> truncation_problem(const std::string& path, const image_source& source) {
    // For a package p.upex the message names "p.upex (its restore.up)".
    return truncation_problem(source.from_package ? path + " (its " + upex_main_member + ")" : path,
                              source.up_file);
}

std::optional<image_source> load_image_source(const std::string& path) {
    if (const auto why = input_file_refusal(path)) {
        std::fprintf(stderr, "%s: %s\n", path.c_str(), why->c_str());
        return std::nullopt;
    }
    std::string unread;
    auto content = read_regular_file(path, &unread);
    if (!content) {
        std::fprintf(stderr, "%s: %s\n", path.c_str(), unread.c_str());
        return std::nullopt;
    }
    if (is_up_file(*content)) {
        image_source source;
        // Read before the next line moves the content away.
        source.chip_name = get_up_chip_name_lower(*content);
        source.up_file = std::move(*content);
        return source;
    }
    if (!is_upex_file(*content)) {
        // The refusal looks only at the first bytes; the fallback serves content whose start
        // passes but which is_up_file rejects as a whole.
        const auto why = up_content_refusal(*content).value_or("not an up file");
        std::fprintf(stderr, "%s: %s, nor a upex package\n", path.c_str(), why.c_str());
        return std::nullopt;
    }
    // Only the image is taken into memory; the other members are skipped unread.
    std::optional<bytes> image;
    std::string why;
    const bool read = walk_tar(
        *content,
        [&](const tar_entry_info& entry, std::uint64_t) {
            // Reached at the entry after a valid image. An invalid member of that name leaves
            // `image` empty, so the walk goes on.
            if (image) return tar_choice::stop;
            return entry.kind == tar_entry_kind::regular && entry.name == upex_main_member
                       ? tar_choice::read
                       : tar_choice::skip;
        },
        [&](tar_member&& member) {
            if (is_up_file(member.data)) image = std::move(member.data);
            return true;
        },
        &why);
    // Asked before `read`, so an image once found counts however the walk ended.
    if (image) return image_source{std::move(*image), true, get_up_chip_name_lower(*content)};
    if (!read) {
        std::fprintf(stderr, "%s: the package cannot be read: %s\n", path.c_str(), why.c_str());
        return std::nullopt;
    }
    std::fprintf(stderr, "%s: the package holds no valid %s\n", path.c_str(), upex_main_member);
    return std::nullopt;
}

}  // namespace corvane::cli
