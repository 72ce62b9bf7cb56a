#include "corvane/burn_source.h"

#include "image/psm_dll.h"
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
    if (psm_area_overlaps_layout(up_flash_image(*source.file)))
        return fail("its PSM area lies over the bootloader header, the partition table or another partition");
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
    if (!is_up_file(source.package_image))
        return fail(std::string("the package's ") + upex_main_member +
                    (psm_area_overlaps_layout(up_flash_image(source.package_image))
                         ? " has its PSM area over the bootloader header, the partition table or another partition"
                         : " is no up file"));
    return source;
}

std::optional<burn_source> factory_burn_source_of(std::shared_ptr<const bytes> file, std::string* why) {
    auto source = burn_source_of(std::move(file), why);
    if (!source) return source;
    const auto truncation = find_up_truncation(source->up());
    if (!truncation) return source;
    if (why)
        *why = (source->package ? std::string("its ") + upex_main_member + " is truncated: "
                                : std::string("the image is truncated: ")) +
               describe_up_truncation(*truncation);
    return std::nullopt;
}

}  // namespace corvane
