// The firmware modifier from the command line: the partition map of an image,
// new skin and boot pictures and the skin pictures written out, unpacking and
// packing upex packages and preparing their preset dials. Made for build
// pipelines, so an output never replaces the input it was made from.

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app_exit.h"
#include "commands.h"
#include "console_output.h"
#include "image/upex.h"
#include "image_source.h"
#include "input_refusal.h"
#include "util_up/modifier_messages.h"
#include "output_checks.h"
#include "runtime/files.h"
#include "runtime/utility.h"
#include "util_up/dial_import.h"
#include "util_up/file_helpers.h"
#include "util_up/up_file.h"
#include "util_up/upex_file.h"

namespace corvane::cli {
namespace {
namespace fs = std::filesystem;

// The reason on standard error (with an English line after each of the
// modifier's own texts), status 1.
[[noreturn]] void fail(const std::string& message) {
    for (const auto& line : with_english(message)) note("corvane-cli: " + line);
    throw CLI::RuntimeError(exit_status::failure);
}

up_file open_image(const std::string& path) {
    if (const auto why = up_file_refusal(path)) fail(path + ": " + *why);
    auto image = up_file::open(path);
    if (!image) fail(path + ": " + image.error());
    return std::move(*image);
}

// The image of an up file or package FILE (its restore.up).
up_file open_image_source(const std::string& path) {
    const auto source = load_image_source(path);
    if (!source) throw CLI::RuntimeError(exit_status::failure);
    auto opened = up_file::from_content(source->up_file);
    if (!opened) fail(path + ": " + opened.error());
    return std::move(*opened);
}

// Tags are meant to be four ASCII letters; anything else is shown as '.'.
std::string printable(std::string name) {
    for (auto& c : name)
        if (c < 0x20 || c > 0x7E) c = '.';
    return name;
}

// One result line on standard output (diagnostics go to standard error).
void result_line(const std::string& text) {
    std::printf("%s\n", text.c_str());
}

// A result of the modifier, with an English line after each of its own texts.
void result_lines(const std::string& text) {
    for (const auto& line : with_english(text)) result_line(line);
}

void print_partition_map(const up_file& image) {
    // Header texts are whatever the file holds: printed escaped, so an image
    // cannot add lines of its own to the output.
    result_line("Chip name: " + escape_for_display(image.get_chip_name_lower()));
    result_line("Device type: " + escape_for_display(image.get_device_type()));
    result_line("Software version: " + escape_for_display(image.get_up_software_version()));
    if (!image.editable())
        result_line("The partition table is not parsed: the image cannot be edited.");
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
    if (const auto why = output_file_refusal(o.image, o.out)) fail(*why);
    up_file image = open_image(o.image);
    // A new image made from a truncated one would carry its missing part on.
    if (const auto truncated = truncation_problem(o.image, image.content())) {
        if (!o.force) fail(*truncated + "; --force changes it all the same");
        note("corvane-cli: warning: " + *truncated + " (--force)");
    }
    std::string notice;
    const auto keep = [&notice](const std::string& text) { notice = text; };
    bool changed = false;
    if (skin) {
        std::error_code exists_ec;
        if (!fs::exists(o.input, exists_ec)) fail(o.input + ": no such folder");
        if (!fs::is_directory(o.input)) fail(o.input + ": not a folder");
        // The colour format is a folder name somewhere on each picture's path,
        // also above the folder given ("." inside a 565 folder).
        std::error_code ec;
        const fs::path folder = fs::absolute(o.input, ec);
        if (ec) fail(o.input + ": " + ec.message());
        changed = image.make_pics_partition(get_file_list(folder), keep);
    } else {
        if (const auto why = input_file_refusal(o.input)) fail(o.input + ": " + *why);
        changed = image.make_welc_partition({fs::path(o.input)}, keep);
    }
    if (!changed) fail(notice);
    std::string why;
    if (!image.save(o.out, &why)) fail("cannot write " + o.out + ": " + why);
    result_lines(notice);
}

// Picture k of n is named by its position, zero-padded to one width, so that
// `image skin` (which orders pictures by file name) takes them in this order.
std::string skin_picture_name(std::size_t index, std::size_t count) {
    std::size_t digits = 3;
    for (std::size_t limit = 1000; limit < count; limit *= 10) ++digits;
    std::string number = std::to_string(index);
    return std::string(digits - number.size(), '0') + number + ".png";
}

// Writes the skin pictures of IMAGE into FOLDER (new, or empty), each in the
// folder of its colour format; prints the files written. A failure takes away
// what was written.
void extract_skin(const std::string& image_path, const std::string& folder) {
    if (const auto why = output_folder_refusal(folder, true))
        fail(*why + " (the skin pictures are written into a new or empty folder)");
    const up_file image = open_image_source(image_path);
    const auto pictures = image.get_pics_partition_pics();
    if (!pictures) fail(image_path + ": " + pictures.error());

    std::error_code ec;
    const bool made_folder = !fs::exists(folder, ec);
    fs::create_directories(folder, ec);
    if (ec) fail("cannot create " + folder + ": " + ec.message());
    std::vector<fs::path> written;
    const auto undo = [&] {
        std::error_code ignored;
        if (made_folder) {
            fs::remove_all(folder, ignored);
            return;
        }
        for (const auto& format : supported_colors)
            fs::remove_all(fs::path(folder) / std::string(format), ignored);
    };
    for (std::size_t i = 0; i < pictures->size(); ++i) {
        const auto& picture = (*pictures)[i];
        const fs::path sub = fs::path(folder) / picture.format;
        fs::create_directory(sub, ec);
        const fs::path file = sub / skin_picture_name(i, pictures->size());
        std::string why;
        if (ec || !write_file_atomically(
                      file,
                      std::string_view(reinterpret_cast<const char*>(picture.png.data()),
                                       picture.png.size()),
                      &why)) {
            undo();
            fail("cannot write " + file.string() + ": " + (ec ? ec.message() : why));
        }
        written.push_back(file);
    }
    if (written.empty())
        note("corvane-cli: " + image_path + ": the PICS partition holds no pictures");
    for (const auto& file : written) result_line(file.string());
}

void add_image_group(CLI::App& app) {
    auto* image = app.add_subcommand("image", "Show and change the partitions of an up file");
    image->require_subcommand(1);

    auto info_file = std::make_shared<std::string>();
    auto* info = image->add_subcommand(
        "info", "Show the header texts and the partition map of an up file or package");
    info->add_option("FILE", *info_file, "up file or upex package (its restore.up)")
        ->required()
        ->check(file_argument());
    info->callback([info_file] {
        const up_file shown = open_image_source(*info_file);
        print_partition_map(shown);
        // The facts are printed: they are how the user finds out what is wrong.
        if (const auto truncated = truncation_problem(*info_file, shown.content())) {
            std::fflush(stdout);
            fail("warning: " + *truncated);
        }
    });

    auto skin = std::make_shared<replacement_options>();
    auto* skin_cmd =
        image->add_subcommand("skin", "Replace the skin pictures (PICS) and write a new image");
    skin_cmd->add_option("IMAGE", skin->image, "up file")->required()->check(file_argument());
    skin_cmd
        ->add_option("FOLDER", skin->input, "pictures, each below a folder 565, 565a, 2bit or 4bit")
        ->required()
        ->check(folder_argument());
    skin_cmd->add_option("-o,--out", skin->out, "new up file")->required()->check(file_argument());
    skin_cmd->add_flag("--force", skin->force, "change even a truncated image");
    skin_cmd->callback([skin] { replace_and_save(*skin, true); });

    auto extract = std::make_shared<std::pair<std::string, std::string>>();
    auto* extract_cmd = image->add_subcommand(
        "extract-skin",
        "Write the skin pictures (PICS) as PNG files in their colour-format folders");
    extract_cmd->add_option("IMAGE", extract->first, "up file or upex package")
        ->required()
        ->check(file_argument());
    extract_cmd->add_option("FOLDER", extract->second, "new or empty folder (created when missing)")
        ->required()
        ->check(folder_argument());
    extract_cmd->callback([extract] { extract_skin(extract->first, extract->second); });

    auto boot = std::make_shared<replacement_options>();
    auto* boot_cmd =
        image->add_subcommand("boot", "Replace the boot picture (WELC) and write a new image");
    boot_cmd->add_option("IMAGE", boot->image, "up file")->required()->check(file_argument());
    boot_cmd->add_option("PICTURE", boot->input, "picture file (JPEG, PNG, BMP, ...)")
        ->required()
        ->check(file_argument());
    boot_cmd->add_option("-o,--out", boot->out, "new up file")->required()->check(file_argument());
    boot_cmd->add_flag("--force", boot->force, "change even a truncated image");
    boot_cmd->callback([boot] { replace_and_save(*boot, false); });
}

// Why the files of `folder` make no package that can be burned or opened, or
// nullopt: a package is read through its "restore.up", the image, at its top.
std::optional<std::string> package_folder_refusal(const fs::path& folder) {
    const fs::path image = folder / upex_main_member;
    std::error_code ec;
    const auto status = fs::symlink_status(image, ec);
    if (ec || !fs::exists(status))
        return folder.string() + " holds no " + upex_main_member +
               " at its top: a package without its image cannot be burned or opened";
    // Links are not packed: the package would lack its image all the same.
    if (fs::is_symlink(status)) return image.string() + ": is a link (links are not packed)";
    if (const auto why = up_file_refusal(image.string())) return image.string() + ": " + *why;
    return std::nullopt;
}

void pack_folder(const fs::path& folder, const std::string& package) {
    if (const auto why = package_folder_refusal(folder)) fail(*why);
    std::string why;
    if (!pack_directory(folder, package, &why)) fail(why);
}

struct dial_options {
    std::string target;  // a package, or a folder holding a package's files
    std::vector<std::string> dials;
    std::string out;  // the new package, for a package target
};

// Has the dial library prepare `dials` into `dial_folder` (emptied first, as
// the desktop's dial import does); fails naming each dial it refused.
void prepare_dials(const fs::path& dial_folder, const std::vector<std::string>& dials) {
    const auto done = import_dials(dial_folder, std::vector<fs::path>(dials.begin(), dials.end()));
    if (!done) fail(done.error());
    if (done->refused.empty()) return;
    for (const auto& [source, status] : done->refused)
        note("corvane-cli: " + source.string() + ": the dial library refused it (status " +
             std::to_string(status) + ")");
    fail("no dial was imported and nothing was written");
}

// The prepared dials of `prepared` replace everything in `dial_folder`.
void replace_dial_folder(const fs::path& prepared, const fs::path& dial_folder) {
    std::error_code ec;
    fs::create_directories(dial_folder, ec);
    if (!fs::is_directory(fs::symlink_status(dial_folder, ec)))
        fail("cannot create the folder " + dial_folder.string());
    clear_directory(dial_folder);
    for (const auto& file : get_file_list(prepared)) {
        const fs::path to = dial_folder / file.lexically_relative(prepared);
        fs::create_directories(to.parent_path(), ec);
        fs::copy_file(file, to, fs::copy_options::overwrite_existing, ec);
        if (ec) fail("cannot write " + to.string() + ": " + ec.message());
    }
}

std::string dial_count(std::size_t count) {
    return std::to_string(count) + (count == 1 ? " dial file" : " dial files");
}

// Imports preset dials into a package's "dial" folder: into a folder of
// unpacked package files in place, or into a package written anew as OUT.
// Everything is prepared in a private folder first, so a dial the library
// refuses leaves the target as it was.
void import_package_dials(const dial_options& o) {
    for (const auto& dial : o.dials)
        if (const auto why = input_file_refusal(dial)) fail(dial + ": " + *why);
    if (const auto refused = input_file_refusal(o.target); refused && *refused == "is a folder") {
        if (!o.out.empty())
            throw CLI::ValidationError("--out",
                                       "a folder is changed in place: -o is for a package");
        if (const auto link = output_folder_refusal(o.target, false)) fail(*link);
        const fs::path dial_folder = fs::path(o.target) / "dial";
        if (const auto dial_why = output_folder_refusal(dial_folder.string(), false))
            fail(*dial_why);
        std::string why;
        const auto scratch = private_folder::create(&why);
        if (!scratch) fail(why);
        prepare_dials(scratch->path() / "dial", o.dials);
        replace_dial_folder(scratch->path() / "dial", dial_folder);
        result_line(std::to_string(o.dials.size()) + " dial files prepared in " +
                    dial_folder.string());
        return;
    } else if (refused) {
        fail(o.target + ": " + *refused);
    }
    if (o.out.empty())
        throw CLI::ValidationError("--out",
                                   "a package is never changed in place: name the new one with -o");
    if (const auto why = output_file_refusal(o.target, o.out)) fail(*why);
    std::string why;
    const auto scratch = private_folder::create(&why);
    if (!scratch) fail(why);
    const fs::path work = scratch->path() / "package";
    if (!upex_file(o.target).extract(work, &why)) fail(why);
    prepare_dials(work / "dial", o.dials);
    pack_folder(work, o.out);
    result_line(dial_count(o.dials.size()) + " prepared; " + o.out + " written");
}

void add_package_group(CLI::App& app) {
    auto* package = app.add_subcommand("package", "Unpack and pack upex packages");
    package->require_subcommand(1);

    auto extract = std::make_shared<std::pair<std::string, std::string>>();
    auto* extract_cmd = package->add_subcommand("extract", "Unpack a package into a folder");
    extract_cmd->add_option("PACKAGE", extract->first, "upex package")
        ->required()
        ->check(file_argument());
    extract_cmd
        ->add_option("FOLDER", extract->second, "folder to unpack into (created when missing)")
        ->required()
        ->check(folder_argument());
    extract_cmd->callback([extract] {
        std::string why;
        if (!upex_file(extract->first).extract(extract->second, &why)) fail(why);
    });

    auto pack = std::make_shared<std::pair<std::string, std::string>>();
    auto* pack_cmd = package->add_subcommand(
        "pack", "Pack every regular file below a folder into a new package");
    pack_cmd->add_option("FOLDER", pack->first, "folder to pack")
        ->required()
        ->check(folder_argument());
    pack_cmd->add_option("PACKAGE", pack->second, "upex package to write")
        ->required()
        ->check(file_argument());
    pack_cmd->callback([pack] {
        if (const auto why = input_file_refusal(pack->first); why && *why != "is a folder")
            fail(pack->first + ": " + *why);
        // A package inside the folder would pack its own previous version.
        if (lies_below(pack->second, pack->first))
            fail("the package must not lie inside " + pack->first);
        pack_folder(pack->first, pack->second);
    });

    auto dials = std::make_shared<dial_options>();
    auto* dials_cmd = package->add_subcommand(
        "dials",
        "Prepare dial files through the dial library into the \"dial\" folder of a package");
    dials_cmd
        ->add_option("TARGET", dials->target, "upex package, or a folder of unpacked package files")
        ->required();
    dials_cmd->add_option("DIAL", dials->dials, "source dial files, in the order they are prepared")
        ->required();
    dials_cmd->add_option("-o,--out", dials->out, "the new package (required for a package TARGET)")
        ->check(file_argument());
    dials_cmd->callback([dials] { import_package_dials(*dials); });
}

}  // namespace

void add_modifier_commands(CLI::App& app) {
    add_image_group(app);
    add_package_group(app);
}

}  // namespace corvane::cli
