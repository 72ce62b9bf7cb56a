#include "corvane/burn_source.h"

#include "image/up_file.h"

namespace corvane {

std::optional<burn_source> burn_source_of(std::shared_ptr<const bytes> file, std::string* why) {
    auto fail = [&](std::string reason) -> std::optional<burn_source> {
        if (why) *why = std::move(reason);
        return std::nullopt;
    };
    burn_source source;
    source.file = std::move(file);
    if (is_up_file(*source.file)) return source;
    if (!is_upex_file(*source.file)) return fail("it is no up file and no package");
    std::string reason;
    auto members = read_tar_members(*source.file, &reason);
    if (!members) return fail("the package cannot be read: " + reason);
    for (auto& member : *members) {
        if (member.name == upex_main_member && !source.package) {
            source.package_image = std::move(member.data);
            source.package = true;
        } else {
            source.storage_files.push_back(std::move(member));
        }
    }
    if (!source.package) return fail(std::string("the package holds no member \"") + upex_main_member + "\"");
    if (!is_up_file(source.package_image)) return fail(std::string("the package's ") + upex_main_member + " is no up file");
    return source;
}

}  // namespace corvane
