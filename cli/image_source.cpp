#include "image_source.h"

#include <cstdio>

#include "image/up_file.h"
#include "image/upex.h"
#include "runtime/utility.h"

namespace corvane::cli {

std::optional<image_source> load_image_source(const std::string& path) {
    auto content = get_file_data(path);
    if (!content) return std::nullopt;
    if (is_up_file(*content)) {
        image_source source;
        source.chip_name = get_up_chip_name_lower(*content);
        source.up_file = std::move(*content);
        return source;
    }
    if (!is_upex_file(*content)) {
        std::fprintf(stderr, "%s: not an up file or upex package\n", path.c_str());
        return std::nullopt;
    }
    auto members = read_tar_members(*content);
    if (!members) {
        std::fprintf(stderr, "%s: the package cannot be read\n", path.c_str());
        return std::nullopt;
    }
    for (auto& member : *members) {
        if (member.name != upex_main_member || !is_up_file(member.data)) continue;
        return image_source{std::move(member.data), true, get_up_chip_name_lower(*content)};
    }
    std::fprintf(stderr, "%s: the package holds no valid %s\n", path.c_str(), upex_main_member);
    return std::nullopt;
}

}  // namespace corvane::cli
