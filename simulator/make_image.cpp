// make-image: writes a sample up file (and optionally a upex package) that looks
// like a real firmware image: bootloader header, partition table, a program area
// of pseudo-random bytes, skin pictures, a boot logo and an empty PSM store.

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <variant>
#include <vector>

// jpeglib.h needs size_t and FILE declared before it.
#include <jpeglib.h>

#include "commands.h"
#include "image/flash_layout.h"
#include "image/psm_dll.h"
#include "image/up_file.h"
#include "image/upex.h"
#include "runtime/utility.h"

namespace corvane::sim {
namespace {

namespace fs = std::filesystem;

constexpr std::uint32_t table_address = 0x1000;
constexpr std::uint32_t code_address = table_address + partition_table_size;
constexpr std::uint32_t device_flash_base = 0xC00000;  // where the device sees flash offset 0
constexpr std::size_t welc_list_size = 1024;
constexpr unsigned max_flash_kb = 16 * 1024;

struct make_image_options {
    std::string chip = "tz4101";
    unsigned flash_kb = 1024;
    unsigned psm_kb = 8;
    std::uint32_t seed = 1;
    std::string device_type = "watch";
    std::string software_version = "1.0.0";
    std::string out;
    std::string package;
    std::vector<std::string> members;
    std::vector<psm_variable> psm_vars;  // in command-line order
};

// Rounds up: 0 bytes need no sector, sector_size bytes need one, and one byte more needs two.
std::uint32_t sectors_for(std::size_t length) {
    return static_cast<std::uint32_t>((length + sector_size - 1) / sector_size);
}

// Takes the generator by reference, so successive calls continue one sequence. The order of the
// calls in build_flash() therefore decides which bytes each area gets for a given seed.
bytes pseudo_random_bytes(std::mt19937& generator, std::size_t count) {
    bytes out(count);
    for (auto& b : out) b = static_cast<std::uint8_t>(generator() >> 24);
    return out;
}

// One skin picture: LVGL colour format code, size and raw pixel data.
struct picture {
    std::uint32_t format_code;
    std::uint32_t width;
    std::uint32_t height;
    bytes data;
};

// Packs 5 bits of red, 6 of green and 5 of blue: (255, 0, 0x80) gives 31 << 11 | 0 | 16 = 0xF810,
// stored as F8 10, or as 10 F8 with little_end.
void append_rgb565(bytes& out, unsigned r, unsigned g, unsigned b, bool little_end) {
    const auto colour = static_cast<std::uint16_t>((r >> 3) << 11 | (g >> 2) << 5 | (b >> 3));
    const auto high = static_cast<std::uint8_t>(colour >> 8);
    const auto low = static_cast<std::uint8_t>(colour & 0xFF);
    out.push_back(little_end ? low : high);
    out.push_back(little_end ? high : low);
}

// Red grows with x and green with y. A pixel takes two bytes, or three with alpha, so the 16 x 16
// picture has 512 bytes and the 8 x 8 one with alpha has 192.
picture true_colour_picture(std::uint32_t size, bool with_alpha, bool little_end) {
    picture p{with_alpha ? 5u : 4u, size, size, {}};
    for (std::uint32_t y = 0; y < size; ++y)
        for (std::uint32_t x = 0; x < size; ++x) {
            const unsigned alpha = with_alpha && x == 0 ? 0 : 0xFF;  // a transparent left column
            if (alpha == 0)
                p.data.insert(p.data.end(), {0, 0});
            else
                append_rgb565(p.data, x * 255 / size, y * 255 / size, 0x80, little_end);
            if (with_alpha) p.data.push_back(static_cast<std::uint8_t>(alpha));
        }
    return p;
}

// An indexed picture of `bits` per pixel: palette (blue, green, red, 0xFF) then
// the indices packed most significant first.
picture indexed_picture(unsigned bits, std::uint32_t width, std::uint32_t height) {
    const unsigned colours = 1u << bits;
    picture p{bits == 2 ? 8u : 9u, width, height, {}};
    for (unsigned i = 0; i < colours; ++i) {
        const auto level = static_cast<std::uint8_t>(i * 255 / (colours - 1));
        p.data.insert(p.data.end(), {level, static_cast<std::uint8_t>(255 - level), 0x40, 0xFF});
    }
    const unsigned per_byte = 8 / bits;
    // Each row starts on a byte of its own; a width that is no multiple of per_byte is filled up
    // to a whole byte.
    for (std::uint32_t y = 0; y < height; ++y)
        for (std::uint32_t x = 0; x < width; x += per_byte) {
            std::uint8_t packed = 0;
            // Shifting left before adding puts the leftmost pixel in the highest bits. With 2
            // bits, the first byte of row 0 holds the indices 0, 1, 2, 3 and becomes 0x1B; in row
            // 1 it holds 1, 2, 3, 0 and becomes 0x6C.
            for (unsigned k = 0; k < per_byte; ++k)
                packed = static_cast<std::uint8_t>(packed << bits | ((x + k + y) % colours));
            p.data.push_back(packed);
        }
    return p;
}

// The "PICS" partition: count, 12-byte descriptors, then the pixel data padded to 4 bytes.
bytes pics_partition(const std::string& chip, std::uint32_t address) {
    // The chip affects only the true colour pixels: tz4101 gets the high byte first, the other
    // chip the low one.
    const bool little_end = chip != "tz4101";
    const std::vector<picture> pictures{true_colour_picture(16, false, little_end),
                                        true_colour_picture(8, true, little_end), indexed_picture(4, 8, 4),
                                        indexed_picture(2, 8, 2)};
    bytes out;
    append_le(out, static_cast<std::uint32_t>(pictures.size()), 4);
    // Descriptors hold absolute device addresses, so the partition's own address must be known.
    // Four pictures put the first data 4 + 12 * 4 = 52 bytes in; lengths of 512, 192, 80 and 20
    // place the others at 564, 756 and 836.
    std::uint32_t data_address = device_flash_base + address + 4 + 12 * static_cast<std::uint32_t>(pictures.size());
    for (const auto& p : pictures) {
        // The format code is in the low bits, the width in bits 10 to 20 and the height in bits 21
        // to 31: format 4 at 16 x 16 gives 0x02004004. A side must stay below 2048, or its upper
        // bits are lost.
        append_le(out, p.format_code | ((p.width << 10) & 0x1FFC00) | ((p.height << 21) & 0xFFE00000), 4);
        append_le(out, static_cast<std::uint32_t>(p.data.size()), 4);
        append_le(out, data_address, 4);
        data_address += static_cast<std::uint32_t>((p.data.size() + 3) / 4 * 4);
    }
    for (const auto& p : pictures) {
        out.insert(out.end(), p.data.begin(), p.data.end());
        // Must pad just as data_address was advanced above. Rounding the total size works because
        // the 52 bytes before the data are themselves a multiple of 4.
        out.resize((out.size() + 3) / 4 * 4, 0);
    }
    return out;
}

// A small baseline JPEG (libjpeg's defaults are baseline, 4:2:0, Huffman-optimised off).
bytes baseline_jpeg(std::uint32_t width, std::uint32_t height) {
    jpeg_compress_struct info{};
    jpeg_error_mgr errors{};
    // libjpeg's standard error manager ends the process on a fatal error, so the calls below have
    // no status to check.
    info.err = jpeg_std_error(&errors);
    jpeg_create_compress(&info);
    // Starting from null makes jpeg_mem_dest allocate the memory; it is released with free() at
    // the end, since destroying the compressor does not do so.
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&info, &buffer, &size);
    info.image_width = width;
    info.image_height = height;
    info.input_components = 3;
    info.in_color_space = JCS_RGB;
    jpeg_set_defaults(&info);
    jpeg_set_quality(&info, 90, TRUE);
    jpeg_start_compress(&info, TRUE);
    std::vector<unsigned char> row(width * 3);
    while (info.next_scanline < height) {
        for (std::uint32_t x = 0; x < width; ++x) {
            row[3 * x] = static_cast<unsigned char>(x * 255 / width);
            row[3 * x + 1] = static_cast<unsigned char>(info.next_scanline * 255 / height);
            row[3 * x + 2] = 0xC0;
        }
        JSAMPROW rows[] = {row.data()};
        jpeg_write_scanlines(&info, rows, 1);
    }
    // buffer and size are final only after this call.
    jpeg_finish_compress(&info);
    bytes out(buffer, buffer + size);
    jpeg_destroy_compress(&info);
    std::free(buffer);
    return out;
}

// The "WELC" partition: entry list (size, name, NUL; ended by five zero bytes)
// in the first 1024 bytes, then the pictures.
bytes welc_partition() {
    const bytes logo = baseline_jpeg(16, 16);
    bytes out;
    append_le(out, static_cast<std::uint32_t>(logo.size()), 4);
    for (char c : std::string("logo")) out.push_back(static_cast<std::uint8_t>(c));
    out.push_back(0);
    // With one entry the list takes 4 + 5 + 5 = 14 bytes and is padded with zeros, so the logo
    // starts at offset 1024.
    out.insert(out.end(), 5, 0);
    out.resize(welc_list_size, 0);
    out.insert(out.end(), logo.begin(), logo.end());
    return out;
}

struct placed_partition {
    partition_entry entry;
    bytes data;
};

// `tag` is meant to be a four-character literal, whose length the array type checks at compile
// time; its NUL is not copied. `capacity` counts sectors, while the entry's length counts bytes.
placed_partition place(const char (&tag)[5], std::uint32_t address, bytes data, std::uint32_t capacity) {
    placed_partition p;
    std::memcpy(p.entry.tag.data(), tag, 4);
    p.entry.address = address;
    p.entry.length = static_cast<std::uint32_t>(data.size());
    p.entry.capacity = static_cast<std::uint16_t>(capacity);
    p.data = std::move(data);
    return p;
}

// "NAME=VALUE" split at the first '='; null without one or with an empty name.
std::optional<std::pair<std::string, std::string>> split_assignment(const std::string& text) {
    // `A=B=C` gives the name A and the value B=C; `A=` gives an empty value.
    const auto equals = text.find('=');
    if (equals == std::string::npos || equals == 0) return std::nullopt;
    return std::pair{text.substr(0, equals), text.substr(equals + 1)};
}

// The flash image, or an error text.
std::variant<bytes, std::string> build_flash(const make_image_options& o) {
    if (o.chip != "tz4101" && o.chip != "tz4106") return "--chip must be tz4101 or tz4106";
    if (o.flash_kb % 4 != 0 || o.psm_kb % 4 != 0) return "--flash-kb and --psm-kb must be multiples of 4";
    if (o.psm_kb < 8) return "--psm-kb must be at least 8 (two sectors)";
    if (o.flash_kb > max_flash_kb) return "--flash-kb must not exceed 16384";

    std::mt19937 generator(o.seed);
    const std::uint32_t flash_size = o.flash_kb * 1024;
    const std::uint32_t psm_size = o.psm_kb * 1024;
    const bytes welc = welc_partition();
    // The partition's length does not depend on its address, so a trial build at address 0 is
    // enough to size it; the real one is built once its place is known.
    const std::uint32_t pics_capacity = sectors_for(pics_partition(o.chip, 0).size());
    const std::uint32_t welc_capacity = sectors_for(welc.size()) + 1;  // room for a larger logo
    // Everything except CODE: the boot area and table, PICS, WELC, one sector of USER and the PSM
    // area. CODE takes the rest, at least one sector, so the last partition ends exactly at
    // flash_size.
    const std::uint32_t fixed = code_address + (pics_capacity + welc_capacity + 1) * sector_size + psm_size;
    if (flash_size < fixed + sector_size)
        return "--flash-kb is too small: at least " + std::to_string((fixed + sector_size) / 1024) + " needed";
    const std::uint32_t code_size = flash_size - fixed;

    std::vector<placed_partition> parts;
    std::uint32_t at = code_address;
    parts.push_back(place("CODE", at, pseudo_random_bytes(generator, code_size), code_size / sector_size));
    at += code_size;
    parts.push_back(place("PICS", at, pics_partition(o.chip, at), pics_capacity));
    at += pics_capacity * sector_size;
    parts.push_back(place("WELC", at, welc, welc_capacity));
    at += welc_capacity * sector_size;
    parts.push_back(place("USER", at, pseudo_random_bytes(generator, sector_size), 1));
    at += sector_size;
    parts.push_back(place("PSMP", at, bytes(psm_size, 0xFF), psm_size / sector_size));

    // Drawn after CODE and USER, so a different code size changes these bytes too. The two writes
    // below must follow, as they replace part of the random content.
    bytes flash = pseudo_random_bytes(generator, table_address);  // boot area
    std::memcpy(flash.data(), "QZWD", 4);
    write_le(flash, 32, table_address, 3);
    bytes table;
    append_le(table, static_cast<std::uint32_t>(parts.size()), 4);
    table.resize(partition_table_head_size, 0);
    for (const auto& p : parts) {
        const auto entry = encode_partition_entry(p.entry);
        table.insert(table.end(), entry.begin(), entry.end());
    }
    // Fills the unused entries with 0xFF, the value of erased flash. resize() can also cut, so an
    // added partition must still fit into partition_table_size.
    table.resize(partition_table_size, 0xFF);
    flash.insert(flash.end(), table.begin(), table.end());
    for (const auto& p : parts) {
        // Fills the gap between the end of the previous data and this partition, such as the spare
        // sector after WELC. The partitions have to come in ascending address order without
        // overlap, or resize() would cut off data already placed.
        flash.resize(p.entry.address, 0xFF);
        flash.insert(flash.end(), p.data.begin(), p.data.end());
    }
    flash.resize(flash_size, 0xFF);
    return flash;
}

// Longer text is cut to the field's width and gets no NUL; shorter text leaves the rest of the
// field as it was.
void put_text(bytes& header, std::size_t offset, std::size_t width, const std::string& text) {
    std::memcpy(header.data() + offset, text.data(), std::min(width, text.size()));
}

bool write_file(const fs::path& path, const bytes& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
    return static_cast<bool>(out.flush());
}

[[noreturn]] void fail(const std::string& message) {
    std::fprintf(stderr, "make-image: %s\n", message.c_str());
    throw CLI::RuntimeError(1);
}

// Writes the variables into the image's PSM area through the PSM bridge, as
// the burn service does; checks that every one of them was stored.
bytes with_psm_variables(const bytes& flash, const std::vector<psm_variable>& vars) {
    // The bridge takes a whole up file, so a blank header goes in front and is dropped again at
    // the end; run_make_image() makes the real one later.
    bytes up(up_header_size, 0);
    up.insert(up.end(), flash.begin(), flash.end());
    auto bridge = psm_dll::create(0, up, {});
    if (!bridge) fail("the PSM library brindle cannot be loaded from the engine folder or cannot read the area");
    if (!bridge->set_vars(vars)) fail("the PSM variables do not fit into the PSM area (or a name is too long)");
    const auto rebuilt = bridge->get_up_file_data();
    if (!rebuilt) fail("brindle could not write the PSM area");
    // Opens the rebuilt image afresh and compares the complete lists, so a variable lost in
    // writing ends the command instead of giving an incomplete image.
    const auto reread = psm_dll::create(0, *rebuilt, {});
    if (!reread || reread->get_vars() != vars) fail("not every PSM variable fits into the PSM area; try a larger --psm-kb");
    return bytes(rebuilt->begin() + up_header_size, rebuilt->end());
}

void run_make_image(const make_image_options& o) {
    auto built = build_flash(o);
    if (auto* error = std::get_if<std::string>(&built)) fail(*error);
    bytes flash = std::move(std::get<bytes>(built));
    // Comes before make_up_header(), which is given the flash contents and would otherwise see an
    // image without the variables.
    if (!o.psm_vars.empty()) flash = with_psm_variables(flash, o.psm_vars);

    auto header = make_up_header(flash);
    if (!header) fail("the CRC library quorn cannot be loaded from the engine folder");
    put_text(*header, up_chip_name_offset, up_chip_name_size, o.chip);
    put_text(*header, up_device_type_offset, up_device_type_size, o.device_type);
    put_text(*header, up_software_version_offset, up_software_version_size, o.software_version);
    bytes up = std::move(*header);
    up.insert(up.end(), flash.begin(), flash.end());
    // The up file is written before the package is begun, so an unreadable member file ends the
    // command but leaves the up file in place.
    if (!write_file(o.out, up)) fail("cannot write " + o.out);

    if (o.package.empty()) return;
    // `up` is moved away here and must not be used afterwards. The image comes first in the
    // package, then the extra files in command-line order under their bare names: `x/a.bin`
    // becomes `a.bin`.
    std::vector<tar_member> members{{upex_main_member, std::move(up)}};
    for (const auto& path : o.members) {
        auto data = get_file_data(path);
        if (!data) fail("cannot read member file " + path);
        members.push_back({fs::path(path).filename().string(), std::move(*data)});
    }
    const auto package = write_pax_tar(members);
    if (!package || !write_file(o.package, *package)) fail("cannot write " + o.package);
}

}  // namespace

void add_make_image_command(CLI::App& app) {
    auto o = std::make_shared<make_image_options>();
    auto* cmd = app.add_subcommand("make-image", "Write a sample up file (and optionally a upex package)");
    cmd->add_option("OUT", o->out, "up file to write")->required();
    cmd->add_option("--chip", o->chip, "chip model")->check(CLI::IsMember({"tz4101", "tz4106"}));
    cmd->add_option("--flash-kb", o->flash_kb, "flash image size in KiB (multiple of 4)");
    cmd->add_option("--psm-kb", o->psm_kb, "PSM area size in KiB (multiple of 4, at least 8)");
    cmd->add_option("--seed", o->seed, "seed of the pseudo-random program area");
    cmd->add_option("--device-type", o->device_type, "header device type text");
    cmd->add_option("--software-version", o->software_version, "header software version text");
    cmd->add_option("--package", o->package, "also write a upex package holding the image as restore.up");
    cmd->add_option("--member", o->members, "extra file for the package (repeatable)");
    // Both PSM options fill one list in command-line order, hence on-parse callbacks.
    cmd->add_option_function<std::string>(
           "--psm",
           [o](const std::string& text) {
               const auto assignment = split_assignment(text);
               // A missing '=' and bad hex both end as null here, so one message covers them.
               const auto value = assignment ? parse_hex(assignment->second) : std::nullopt;
               if (!value) throw CLI::ValidationError("--psm", "expects NAME=HEX with an even number of hex digits");
               o->psm_vars.push_back({bytes(assignment->first.begin(), assignment->first.end()), *value});
           },
           "PSM variable with a value in hex, NAME=HEX (repeatable)")
        ->trigger_on_parse();
    cmd->add_option_function<std::string>(
           "--psm-text",
           [o](const std::string& text) {
               const auto assignment = split_assignment(text);
               if (!assignment) throw CLI::ValidationError("--psm-text", "expects NAME=TEXT");
               o->psm_vars.push_back({bytes(assignment->first.begin(), assignment->first.end()),
                                      bytes(assignment->second.begin(), assignment->second.end())});
           },
           "PSM variable with a text value, NAME=TEXT (repeatable)")
        ->trigger_on_parse();
    cmd->callback([o] { run_make_image(*o); });
}

}  // namespace corvane::sim
