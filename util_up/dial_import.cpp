#include "util_up/dial_import.h"

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>

#include "platform/shared_library.h"
#include "runtime/layout.h"
#include "util_up/file_helpers.h"

namespace corvane {
namespace fs = std::filesystem;

namespace {
using init_fn = std::int32_t (*)(const char16_t*);
using append_fn = std::int32_t (*)(const char16_t*);

// The library takes NUL-terminated UTF-16 paths; null for a name that is not UTF-8.
std::optional<std::u16string> wide(const fs::path& path) {
    try {
        return path.u16string();
    } catch (const std::exception&) {
        return std::nullopt;
    }
}
}  // namespace

fs::path quillet_library_path() { return layout::files_dir() / platform::library_file_name("quillet"); }

outcome<dial_import_result> import_dials(const fs::path& dial_folder, const std::vector<fs::path>& sources,
                                         const fs::path& library) {
    using result = outcome<dial_import_result>;
    const platform::shared_library quillet(library);
    if (!quillet.loaded())
        return result::failure("the dial library cannot be loaded: " + quillet.error());
    const auto init = quillet.function<init_fn>("quillet_init");
    const auto append = quillet.function<append_fn>("quillet_append_dial_file");
    if (!init || !append) return result::failure("the dial library lacks its calls: " + library.string());
    const auto folder = wide(dial_folder);
    if (!folder) return result::failure("the dial folder's name is not UTF-8: " + dial_folder.string());

    std::error_code ec;
    // symlink_status does not follow links, so a dial folder that is itself a link is not emptied
    // here. A missing folder is skipped too and left to init.
    if (fs::is_directory(fs::symlink_status(dial_folder, ec))) clear_directory(dial_folder);
    if (const std::int32_t status = init(folder->c_str()); status != 0)
        return result::failure("the dial folder cannot be prepared: " + dial_folder.string() + " (status " +
                               std::to_string(status) + ")");

    dial_import_result done;
    for (const auto& source : sources) {
        const auto name = wide(source);
        // A source whose name cannot be converted never reaches the library; it is listed as
        // refused with status 6.
        const std::int32_t status = name ? append(name->c_str()) : 6;
        if (status == 0)
            ++done.prepared;
        else
            done.refused.emplace_back(source, status);
    }
    return done;
}

}  // namespace corvane
