// Image inspection: the fingerprint and the header and partition table of an up file or package.

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app_exit.h"
#include "commands.h"
#include "fingerprint_command.h"
#include "image/flash_layout.h"
#include "image/up_file.h"
#include "image_source.h"
#include "runtime/utility.h"

namespace corvane::cli {
namespace {

// What `info` shows, gathered once for both printers. describe_up_file fills what the image itself
// tells; the command's callback then sets is_package and truncated and replaces chip_name, which
// depend on where the image came from.
struct image_info {
    std::string chip_name;
    std::string device_type;
    std::string software_version;
    // The length the header claims, while flash_length is what the file really holds. Stays 0 when
    // the file ends before the field.
    std::uint32_t header_image_length = 0;
    std::size_t flash_length = 0;
    bool is_package = false;
    bool truncated = false;
    // Empty when no table could be read, which the printers must tell apart from a table without
    // entries.
    std::optional<partition_table> table;
};

// Tags are meant to be four ASCII letters; anything else is shown as '.'.
std::string printable_tag(const partition_entry& entry) {
    std::string tag = entry.tag_text();
    // Bytes from 0x80 up are caught whether char is signed (negative, so below 0x20) or unsigned
    // (above 0x7E). The letters PSM followed by a 0 byte come out as "PSM.".
    for (auto& c : tag)
        if (c < 0x20 || c > 0x7E) c = '.';
    return tag;
}

image_info describe_up_file(byte_view up) {
    image_info info;
    info.chip_name = get_up_chip_name_lower(up);
    info.device_type = up_header_text(up, up_device_type_offset, up_device_type_size);
    info.software_version = up_header_text(up, up_software_version_offset, up_software_version_size);
    // The field is four bytes wide, so all of them must lie inside the file before it is read.
    if (up.size() >= up_image_length_offset + 4) info.header_image_length = read_u32(up, up_image_length_offset);
    const auto flash = up_flash_image(up);
    info.flash_length = flash.size();
    info.table = read_partition_table(flash, partition_table_size);
    return info;
}

// Leaves out info.truncated: the callback warns about it on standard error, in text and JSON mode
// alike.
void print_text(const image_info& info) {
    // Header texts are whatever the file holds: printed escaped, so an image
    // cannot add lines of its own to the output.
    std::printf("chip name: %s\n", escape_for_display(info.chip_name).c_str());
    std::printf("device type: %s\n", escape_for_display(info.device_type).c_str());
    std::printf("software version: %s\n", escape_for_display(info.software_version).c_str());
    std::printf("flash image length: %zu\n", info.flash_length);
    std::printf("header image length: %u\n", info.header_image_length);
    std::printf("package: %s\n", info.is_package ? "yes" : "no");
    if (!info.table) {
        std::printf("partitions: none (no readable partition table)\n");
        return;
    }
    std::printf("partition table: address 0x%06X, count %u\n", info.table->address, info.table->count);
    for (const auto& entry : info.table->entries)
        std::printf("%s address 0x%08X length %u capacity %u\n", printable_tag(entry).c_str(), entry.address,
                    entry.length, entry.capacity);
}

// ordered_json keeps the keys in the order they are set here, so moving a line changes the output.
void print_json(const image_info& info) {
    nlohmann::ordered_json out;
    out["chip_name"] = info.chip_name;
    out["device_type"] = info.device_type;
    out["software_version"] = info.software_version;
    out["flash_length"] = info.flash_length;
    out["header_image_length"] = info.header_image_length;
    out["is_package"] = info.is_package;
    out["truncated"] = info.truncated;
    // Without a table the address is null, not 0, while "partitions" below is still present as an
    // empty array.
    out["partition_table_address"] = info.table ? nlohmann::ordered_json(info.table->address) : nullptr;
    auto partitions = nlohmann::ordered_json::array();
    if (info.table) {
        // Each entry is a brace list of pairs that start with a string, which nlohmann reads as an
        // object.
        for (const auto& entry : info.table->entries)
            partitions.push_back({{"tag", printable_tag(entry)},
                                  {"address", entry.address},
                                  {"length", entry.length},
                                  {"capacity", entry.capacity}});
    }
    out["partitions"] = partitions;
    // Header texts are whatever bytes the file holds: invalid UTF-8 is replaced.
    std::printf("%s\n", out.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace).c_str());
}

}  // namespace

void add_image_commands(CLI::App& app) {
    // The options write into this vector and the callback reads it while the command line is
    // parsed, after this function has returned. The callback's shared copy keeps it alive until
    // then; a local variable would dangle.
    auto files = std::make_shared<std::vector<std::string>>();
    auto* fingerprint = app.add_subcommand("fingerprint", "Print the image fingerprint of up files (FILE... as md5sum)");
    fingerprint->add_option("FILE", *files, "up files")->required()->check(file_argument());
    fingerprint->callback([files] {
        // A callback has no return value, so the status leaves as an exception, thrown only after
        // every file was handled.
        if (const int status = print_fingerprints(*files); status != exit_status::success)
            throw CLI::RuntimeError(status);
    });

    auto info_file = std::make_shared<std::string>();
    auto as_json = std::make_shared<bool>(false);
    auto* info = app.add_subcommand("info", "Show the header and partition table of an up file or package");
    info->add_option("FILE", *info_file, "up file or upex package")
        ->required()
        ->check(file_argument());
    info->add_flag("--json", *as_json, "machine-readable output");
    info->callback([info_file, as_json] {
        // load_image_source has already printed why it failed, so only the status is thrown.
        const auto source = load_image_source(*info_file);
        if (!source) throw CLI::RuntimeError(exit_status::failure);
        auto described = describe_up_file(source->up_file);
        // For a package this name was read from the package's content, not from the image inside,
        // so it must replace the one describe_up_file found.
        described.chip_name = source->chip_name;
        described.is_package = source->from_package;
        // Worked out before printing because the JSON carries it as a field.
        const auto truncated = truncation_problem(*info_file, *source);
        described.truncated = truncated.has_value();
        if (*as_json)
            print_json(described);
        else
            print_text(described);
        // The facts are printed: they are how the user finds out what is wrong.
        if (truncated) {
            // Standard output is buffered when redirected and standard error is not; without the
            // flush the warning could land ahead of the facts in a shared log.
            std::fflush(stdout);
            std::fprintf(stderr, "warning: %s\n", truncated->c_str());
            throw CLI::RuntimeError(exit_status::failure);
        }
    });
}

}  // namespace corvane::cli
