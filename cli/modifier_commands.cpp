// The firmware modifier from the command line: the partition map of an image,
// new skin and boot pictures, and unpacking and packing upex packages. Made for
// build pipelines, so an output never replaces the input it was made from.

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app_exit.h"
#include "commands.h"
#include "image_source.h"
#include "runtime/utility.h"
#include "util_up/file_helpers.h"
#include "util_up/up_file.h"
#include "util_up/upex_file.h"

namespace corvane::cli {
namespace {
namespace fs = std::filesystem;

[[noreturn]] void fail(const std::string& message) {
    std::fprintf(stderr, "%s\n", message.c_str());
    throw CLI::RuntimeError(exit_status::failure);
}

up_file open_image(const fs::path& path) {
    auto image = up_file::open(path);
    if (!image) fail(path.string() + ": " + image.error());
    return std::move(*image);
}

// Tags are meant to be four ASCII letters; anything else is shown as '.'.
std::string printable(std::string name) {
    for (auto& c : name)
        if (c < 0x20 || c > 0x7E) c = '.';
    return name;
}

// One result line on standard output (diagnostics go to standard error).
void result_line(const std::string& text) { std::printf("%s\n", text.c_str()); }

void print_partition_map(const up_file& image) {
    // Header texts are whatever the file holds: printed escaped, so an image
    // cannot add lines of its own to the output.
    result_line("Chip name: " + escape_for_display(image.get_chip_name_lower()));
    result_line("Device type: " + escape_for_display(image.get_device_type()));
    result_line("Software version: " + escape_for_display(image.get_up_software_version()));
    if (!image.editable()) result_line("The partition table is not parsed: the image cannot be edited.");
    result_line("Partition  Offset     Length     Capacity(n*4KB)  Comments");
    for (const auto& [name, part] : image.parts()) {
        char line[160];
        std::snprintf(line, sizeof line, "%-10s %-10s %-10s %-16s %s", printable(name).c_str(),
                      format_hex(part.address).c_str(), format_hex(part.length).c_str(),
                      format_hex(part.capacity).c_str(), partition_comment(name).c_str());
        std::string text = line;
        text.erase(text.find_last_not_of(' ') + 1);
        result_line(text);
    }
}

struct replacement_options {
    std::string image;
    std::string input;  // picture folder or boot picture
    std::string out;
    bool force = false;  // change a truncated image all the same
};

// Runs one replacement on IMAGE and saves the result to OUT.
void replace_and_save(const replacement_options& o, bool skin) {
    if (same_file(o.image, o.out)) fail("the output must not replace the input image " + o.image);
    up_file image = open_image(o.image);
    // A new image made from a truncated one would carry its missing part on.
    if (const auto truncated = truncation_problem(o.image, image.content())) {
        if (!o.force) fail(*truncated + "; --force changes it all the same");
        std::fprintf(stderr, "warning: %s (--force)\n", truncated->c_str());
    }
    std::string notice;
    const auto keep = [&notice](const std::string& text) { notice = text; };
    bool changed = false;
    if (skin) {
        if (!fs::is_directory(o.input)) fail(o.input + " is not a folder");
        // The colour format is a folder name somewhere on each picture's path,
        // also above the folder given ("." inside a 565 folder).
        std::error_code ec;
        const fs::path folder = fs::absolute(o.input, ec);
        if (ec) fail(o.input + ": " + ec.message());
        changed = image.make_pics_partition(get_file_list(folder), keep);
    } else {
        changed = image.make_welc_partition({fs::path(o.input)}, keep);
    }
    if (!changed) fail(notice);
    std::string why;
    if (!image.save(o.out, &why)) fail("cannot write " + o.out + ": " + why);
    result_line(notice);
}

void add_image_group(CLI::App& app) {
    auto* image = app.add_subcommand("image", "Show and change the partitions of an up file");
    image->require_subcommand(1);

    auto info_file = std::make_shared<std::string>();
    auto* info = image->add_subcommand(
        "info", "Show the header texts and the partition map of an up file or package");
    info->add_option("FILE", *info_file, "up file or upex package (its restore.up)")->required();
    info->callback([info_file] {
        const auto source = load_image_source(*info_file);
        if (!source) throw CLI::RuntimeError(exit_status::failure);
        auto opened = up_file::from_content(source->up_file);
        if (!opened) fail(*info_file + ": " + opened.error());
        print_partition_map(*opened);
        if (const auto truncated = truncation_problem(*info_file, *source)) {
            std::fflush(stdout);
            fail("warning: " + *truncated);
        }
    });

    auto skin = std::make_shared<replacement_options>();
    auto* skin_cmd =
        image->add_subcommand("skin", "Replace the skin pictures (PICS) and write a new image");
    skin_cmd->add_option("IMAGE", skin->image, "up file")->required();
    skin_cmd
        ->add_option("FOLDER", skin->input, "pictures, each below a folder 565, 565a, 2bit or 4bit")
        ->required();
    skin_cmd->add_option("-o,--out", skin->out, "new up file")->required();
    skin_cmd->add_flag("--force", skin->force, "change even a truncated image");
    skin_cmd->callback([skin] { replace_and_save(*skin, true); });

    auto boot = std::make_shared<replacement_options>();
    auto* boot_cmd =
        image->add_subcommand("boot", "Replace the boot picture (WELC) and write a new image");
    boot_cmd->add_option("IMAGE", boot->image, "up file")->required();
    boot_cmd->add_option("PICTURE", boot->input, "picture file (JPEG, PNG, BMP, ...)")->required();
    boot_cmd->add_option("-o,--out", boot->out, "new up file")->required();
    boot_cmd->add_flag("--force", boot->force, "change even a truncated image");
    boot_cmd->callback([boot] { replace_and_save(*boot, false); });
}

void add_package_group(CLI::App& app) {
    auto* package = app.add_subcommand("package", "Unpack and pack upex packages");
    package->require_subcommand(1);

    auto extract = std::make_shared<std::pair<std::string, std::string>>();
    auto* extract_cmd = package->add_subcommand("extract", "Unpack a package into a folder");
    extract_cmd->add_option("PACKAGE", extract->first, "upex package")->required();
    extract_cmd->add_option("FOLDER", extract->second, "folder to unpack into (created when missing)")->required();
    extract_cmd->callback([extract] {
        std::string why;
        if (!upex_file(extract->first).extract(extract->second, &why)) fail(why);
    });

    auto pack = std::make_shared<std::pair<std::string, std::string>>();
    auto* pack_cmd = package->add_subcommand("pack", "Pack every regular file below a folder into a new package");
    pack_cmd->add_option("FOLDER", pack->first, "folder to pack")->required();
    pack_cmd->add_option("PACKAGE", pack->second, "upex package to write")->required();
    pack_cmd->callback([pack] {
        // A package inside the folder would pack its own previous version.
        if (lies_below(pack->second, pack->first)) fail("the package must not lie inside " + pack->first);
        std::string why;
        if (!pack_directory(pack->first, pack->second, &why)) fail(why);
    });
}

}  // namespace

void add_modifier_commands(CLI::App& app) {
    add_image_group(app);
    add_package_group(app);
}

}  // namespace corvane::cli
