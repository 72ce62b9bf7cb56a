// PSM variables of an image, read through the PSM bridge and brindle.

#include <cstdio>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "app_exit.h"
#include "commands.h"
#include "image/psm_dll.h"
#include "image_source.h"
#include "quiet_stdout.h"
#include "runtime/utility.h"

namespace corvane::cli {
namespace {

// The manager's PSM requests use slot 0; a command-line process has no other user.
constexpr std::uint32_t cli_psm_slot = 0;

// Loads the image, opens the bridge on it and prints name and value of each variable. Each failure
// is reported on standard error and thrown as the exit status, so standard output holds nothing
// but the list.
void list_variables(const std::string& path, bool as_json) {
    const auto source = load_image_source(path);
    if (!source) throw CLI::RuntimeError(exit_status::failure);
    std::optional<psm_dll> bridge;
    {
        // The inner block limits the silence to the loading: standard output must be back before
        // the printing below, or the list itself would be lost.
        const quiet_stdout quiet;
        bridge = psm_dll::create(cli_psm_slot, source->up_file, {});
    }
    if (!bridge) {
        std::fprintf(stderr, "%s: the PSM library cannot be loaded or cannot read the PSM area\n", path.c_str());
        throw CLI::RuntimeError(exit_status::failure);
    }
    // Loading can succeed without a PSM area, so this is a separate failure with its own message.
    if (!bridge->psm_buff()) {
        std::fprintf(stderr, "%s: the image has no PSM area\n", path.c_str());
        throw CLI::RuntimeError(exit_status::failure);
    }
    // Only a warning: the variables that can be read are still listed and the command succeeds.
    if (!bridge->has_psm_data())
        std::fprintf(stderr, "%s: the image ends inside its PSM area; the missing bytes read as erased\n",
                     path.c_str());

    const auto vars = bridge->get_vars();
    if (!as_json) {
        for (const auto& v : vars)
            std::printf("%s %s\n", escape_for_display(std::string(v.name.begin(), v.name.end())).c_str(),
                        to_lower_hex(v.value).c_str());
        return;
    }
    // Starts as an array, so an image without variables prints [] and not null.
    auto out = nlohmann::ordered_json::array();
    for (const auto& v : vars)
        out.push_back({{"name", std::string(v.name.begin(), v.name.end())}, {"value", to_lower_hex(v.value)}});
    // Names are whatever bytes the area holds: invalid UTF-8 is replaced.
    std::printf("%s\n", out.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace).c_str());
}

}  // namespace

void add_psm_commands(CLI::App& app) {
    auto* psm = app.add_subcommand("psm", "PSM variables of an image");
    psm->require_subcommand(1);
    // Shared with the callback, which runs during parsing, after this function has returned.
    auto file = std::make_shared<std::string>();
    auto as_json = std::make_shared<bool>(false);
    auto* list = psm->add_subcommand("list", "List the PSM variables of an up file or package (name, value in hex)");
    list->add_option("FILE", *file, "up file or upex package")->required();
    list->add_flag("--json", *as_json, "machine-readable output");
    list->callback([file, as_json] { list_variables(*file, *as_json); });
}

}  // namespace corvane::cli
