#include "output_checks.h"

#include <stdlib.h>

#include <filesystem>
#include <system_error>

#include "platform/paths.h"
#include "util_up/file_helpers.h"

namespace corvane::cli {
namespace fs = std::filesystem;

std::optional<std::string> output_file_refusal(const std::string& input, const std::string& out) {
    if (same_file(input, out)) return "the output must not replace the input " + input;
    std::error_code ec;
    const auto status = fs::symlink_status(out, ec);
    if (ec || !fs::exists(status)) return std::nullopt;
    if (fs::is_symlink(status))
        return out + ": is a link (outputs are never written through links)";
    if (fs::is_directory(status)) return out + ": is a folder";
    if (!fs::is_regular_file(status)) return out + ": not a regular file";
    return std::nullopt;
}

std::optional<std::string> output_folder_refusal(const std::string& folder, bool must_be_empty) {
    std::error_code ec;
    const auto status = fs::symlink_status(folder, ec);
    if (ec || !fs::exists(status)) return std::nullopt;
    if (fs::is_symlink(status))
        return folder + ": is a link (outputs are never written through links)";
    if (!fs::is_directory(status)) return folder + ": not a folder";
    if (must_be_empty && !fs::is_empty(folder, ec)) return folder + ": not empty";
    if (ec) return folder + ": " + ec.message();
    return std::nullopt;
}

std::optional<private_folder> private_folder::create(std::string* why) {
    const auto base = platform::user_temp_dir();
    if (!base) {
        if (why) *why = "no private temporary folder can be made";
        return std::nullopt;
    }
    std::string name = (*base / "corvane-cli-XXXXXX").string();
    if (!::mkdtemp(name.data())) {
        if (why) *why = "no private temporary folder can be made in " + base->string();
        return std::nullopt;
    }
    return private_folder(name);
}

private_folder::~private_folder() {
    if (path_.empty()) return;
    std::error_code ec;
    fs::remove_all(path_, ec);
}

}  // namespace corvane::cli
