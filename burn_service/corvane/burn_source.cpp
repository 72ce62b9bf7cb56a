/*
 * Turns the bytes of a file into a burn_source: either a plain image, or a package split into its
 * main image and its storage files. Sources are shared, so callers passing the same byte object
 * get the same unpacked result for as long as one of them keeps it. The factory entry point builds
 * on the general one and adds a truncation check. A refused file gives null, with the reason in
 * why if the caller passed one.
 */
#include "corvane/burn_source.h"

#include <map>
#include <mutex>

#include "image/burn_fit.h"
#include "image/psm_dll.h"
#include "image/up_file.h"

namespace corvane {
namespace {

std::optional<burn_source> read_burn_source(std::shared_ptr<const bytes> file, std::string* why) {
    auto fail = [&](std::string reason) -> std::optional<burn_source> {
        if (why) *why = std::move(reason);
        return std::nullopt;
    };
    burn_source source;
    source.file = std::move(file);
    if (is_up_file(*source.file)) return source;
    // Asked before the package check, so that such an image gets its own reason instead of being
    // called no package.
    if (psm_area_overlaps_layout(up_flash_image(*source.file)))
        return fail("its PSM area lies over the bootloader header, the partition table or another partition");
    if (!is_upex_file(*source.file)) return fail("it is no up file and no package");
    std::string reason;
    auto members = read_tar_members(*source.file, &reason);
    if (!members) return fail("the package cannot be read: " + reason);
    for (auto& member : *members) {
        // The first member of that name is the image; a later one counts as a storage file.
        // Members a, main, main (main being that name) give one image and two storage files.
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

}  // namespace

std::shared_ptr<const burn_source> burn_source_of(std::shared_ptr<const bytes> file, std::string* why) {
    // A source holds its content, so a content's address names it for as
    // long as the entry can be locked. Held while reading: jobs starting
    // together wait for one unpacking.
    static std::mutex mutex;
    static std::map<const bytes*, std::weak_ptr<const burn_source>> sources;
    const std::lock_guard lock(mutex);
    std::erase_if(sources, [](const auto& entry) { return entry.second.expired(); });
    if (const auto found = sources.find(file.get()); found != sources.end())
        if (auto shared = found->second.lock()) return shared;
    // Taken before the move below, which leaves file empty.
    const bytes* key = file.get();
    auto source = read_burn_source(std::move(file), why);
    // A failure is not remembered: the same bytes are read again next time, and that caller gets
    // the reason too.
    if (!source) return nullptr;
    auto shared = std::make_shared<const burn_source>(std::move(*source));
    sources[key] = shared;
    return shared;
}

std::shared_ptr<const burn_source> factory_burn_source_of(std::shared_ptr<const bytes> file, std::string* why) {
    auto source = burn_source_of(std::move(file), why);
    if (!source) return source;
    const auto truncated =
        truncation_misfit(source->package ? std::string("its ") + upex_main_member : std::string("the image"), source->up());
    if (!truncated) return source;
    if (why) *why = *truncated;
    return nullptr;
}

}  // namespace corvane
