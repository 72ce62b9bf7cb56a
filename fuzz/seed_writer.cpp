// fuzz_seed_writer OUT UP_TZ4101 UP_TZ4106: writes the seed corpora of the
// fuzz targets into OUT/<target>/, each seed made by the project's own
// encoders and writers (protocol frames, brindle areas, tar archives through
// libarchive, the configuration file text) or cut from the two sample up
// files that `corvane-sim make-image` wrote. fuzz/make_corpus.sh runs it.

#include <archive.h>
#include <archive_entry.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "boot_frame.h"
#include "brindle.h"
#include "control_frame.h"
#include "image/flash_layout.h"
#include "image/psm_dll.h"
#include "image/up_file.h"
#include "runtime/config_json_file.h"
#include "runtime/json.h"
#include "runtime/utility.h"
#include "runtime/virtual_ports.h"
#include "usb_commands.h"
#include "util_up/picture_partitions.h"
#include "util_up/up_file.h"

namespace {

namespace fs = std::filesystem;
using namespace corvane;
using namespace corvane::control_type;
using namespace corvane::control_func;

// Set once in main before the first seed is written; each seed path starts from it.
fs::path out_dir;

// Writes one seed file, creating the target's folder when needed. An existing file of the same
// name is replaced, so names must be unique within a target. A stream in a failed state ends the
// whole program with status 1.
void seed(const std::string& target, const std::string& name, const bytes& content) {
    const fs::path folder = out_dir / target;
    fs::create_directories(folder);
    std::ofstream file(folder / name, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
    if (!file) {
        std::fprintf(stderr, "cannot write %s/%s\n", target.c_str(), name.c_str());
        std::exit(1);
    }
}

// Stores the characters of the text alone, with no terminating zero.
void seed(const std::string& target, const std::string& name, const std::string& text) {
    seed(target, name, bytes(text.begin(), text.end()));
}

// Joins the parts in the order given. Most seeds use it to put a few leading bytes in front of
// encoded units, as in cat({{2}, request}), which gives the byte 2 followed by the request.
bytes cat(std::initializer_list<bytes> parts) {
    bytes out;
    for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

// Returns the whole file or ends the program with status 1, so callers need no check of their own.
bytes read(const fs::path& path) {
    auto content = get_file_data(path);
    if (!content) std::exit(1);
    return *content;
}

// ---- serial protocols --------------------------------------------------------

bytes control_unit(std::uint8_t type, std::uint8_t func, std::uint8_t p0, std::uint8_t p1) {
    // encode_command gives the frame without its magic, so the magic is put in front here to make
    // a unit as it appears in a byte stream.
    const auto frame = encode_command(type, func, p0, p1);
    bytes out(control_frame_magic.begin(), control_frame_magic.end());
    out.insert(out.end(), frame.begin(), frame.end());
    return out;
}

void control_frame_seeds() {
    // This seed is the bare frame: no magic and no leading bytes, unlike the stream seeds below.
    const auto one = encode_command(CMD, REQUEST_POWERON, 2, 0);
    seed("fuzz_control_frame", "one_frame", bytes(one.begin(), one.end()));
    seed("fuzz_control_frame", "power_on_off",
         cat({{0, 15}, control_unit(CMD, REQUEST_POWERON, 0, 0), control_unit(CMD, REQUEST_POWEROFF, 0, 0),
              control_unit(CMD, REQUEST_POWERON, 7, 0)}));
    seed("fuzz_control_frame", "pardon_drop_in_pieces",
         cat({{3, 4}, control_unit(CMD, REQUEST_POWERON, 1, 0), control_unit(RESP, PARDON, 0, 0),
              control_unit(IND, PROCESS_RESULT, 1, 1), control_unit(CMD, FINISH, 0, 0)}));
    bytes damaged = cat({{0, 31}, control_unit(CMD, REQUEST_POWERON, 3, 0)});
    // The index counts the two leading bytes, so this is the fourth byte of the unit. XOR with
    // 0xFF inverts it, which changes it whatever its value was.
    damaged[5] ^= 0xFF;
    seed("fuzz_control_frame", "bad_crc_then_ready", cat({damaged, {READY, READY}, control_unit(CMD, REQUEST_POWEROFF, 3, 0)}));
}

// Builds one boot frame; commands without arguments leave the payload empty. Callers number the
// frames of a seed upwards by hand through `sequence`.
bytes boot(boot_command command, std::uint8_t sequence, const bytes& payload = {}) {
    return encode_boot_frame(static_cast<std::uint8_t>(command), sequence, payload);
}

// Packs 32-bit arguments into one payload, four bytes each: le32({0x1000, 64}) is an address and a
// length in eight bytes.
bytes le32(std::initializer_list<std::uint32_t> values) {
    bytes out;
    for (auto v : values) put_le32(out, v);
    return out;
}

void uart_device_seeds() {
    bytes data(64);
    // The cast keeps the low eight bits: index 36 gives 252 and index 37 gives 259, stored as 3.
    // No value repeats within the 64 bytes, so moved or swapped data shows up.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7);
    seed("fuzz_uart_device", "boot_rom_hello", cat({{0, 63}, boot(boot_command::hello, 1), boot(boot_command::set_baud, 2, le32({1500000}))}));
    // The order follows a real burn: hello, erase, status, write, checksum. The checksum asks for
    // the same 64 bytes at 0x1000 that the write before it filled.
    seed("fuzz_uart_device", "loader_erase_write_checksum",
         cat({{1, 63}, boot(boot_command::hello, 1), boot(boot_command::chip_erase, 2), boot(boot_command::flash_status, 3),
              boot(boot_command::flash_write, 4, cat({le32({0x1000}), data})),
              boot(boot_command::checksum, 5, le32({0x1000, static_cast<std::uint32_t>(data.size())})),
              boot(boot_command::rf_start, 6), boot(boot_command::rf_read, 7), boot(boot_command::gyro_read, 8, {1, 12})}));
    // The file commands depend on each other: the partition comes first, then open, write and
    // close. The path is sent as plain characters without a terminating zero.
    seed("fuzz_uart_device", "tz4106_files",
         cat({{3, 17}, boot(boot_command::hello, 1), boot(boot_command::set_partition, 2, {50, 30}),
              boot(boot_command::file_open, 3, bytes{'/', 'a', '/', 'b', '.', 'b', 'i', 'n'}),
              boot(boot_command::file_write, 4, data), boot(boot_command::file_close, 5)}));
    bytes broken = cat({{1, 5}, boot(boot_command::flash_write, 9, cat({le32({0}), data}))});
    // Counting from the end keeps the change in the frame's last bytes whatever the payload
    // length. Only one bit flips, and the checksum request that follows is a whole, undamaged
    // frame.
    broken[broken.size() - 2] ^= 0x40;
    seed("fuzz_uart_device", "damaged_crc_write_fault", cat({broken, boot(boot_command::checksum, 10, le32({0, 64}))}));
}

// Lays out a command as the loop in fuzz_usb_device.cpp reads it: block, direction byte, length
// with the low byte first, then data. A length of 256 becomes 00 01. For `out` requests the length
// must equal the data size, or the harness would take the next request from the wrong offset.
bytes usb_request(const usb_command& block, std::uint8_t direction, std::uint16_t length, const bytes& data = {}) {
    bytes out(block.begin(), block.end());
    out.push_back(direction);
    out.push_back(static_cast<std::uint8_t>(length));
    out.push_back(static_cast<std::uint8_t>(length >> 8));
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

void usb_device_seeds() {
    constexpr std::uint8_t none = 0, in = 1, out = 2;  // the data_direction order
    const bytes page(256, 0x3C);
    // The flags byte 2 selects the tz4101 with its RAM program already running. The page is erased
    // before it is written, then read back and summed over the same 256 bytes.
    seed("fuzz_usb_device", "tz4101_flash",
         cat({{2}, usb_request(set_read_id(), in, 4), usb_request(set_erase_4K(0), none, 0),
              usb_request(set_write_page(0, 256), out, 256, page), usb_request(set_read(0, 256), in, 256),
              usb_request(set_crc(0, 256), in, 4), usb_request(set_chip_ver(), in, 4)}));
    // The flags byte 3 is the tz4106 with its program running, so the harness has sent one init
    // before the init in this seed. The reset comes last, after the RF check, erase and write.
    seed("fuzz_usb_device", "tz4106_rf_reset",
         cat({{3}, usb_request(set_init(2), none, 0), usb_request(set_start_rf_check(), none, 0),
              usb_request(set_read_rf_check(), in, 14), usb_request(set_erase_chip(), none, 0),
              usb_request(set_write_page_2(0x1000, 256), out, 256, page), usb_request(set_reset(), none, 0)}));
    // The flags byte 0x0C starts no program and turns on both faults, so this seed loads RAM
    // itself. Its 64 bytes of 0xA5 go to the same address that the run command then jumps to.
    seed("fuzz_usb_device", "boot_ram_faults",
         cat({{0x0C}, usb_request(set_write_ram(0x20000, 64), out, 64, bytes(64, 0xA5)),
              usb_request(set_run_ram(0x20000), none, 0), usb_request(set_erase_64K(0), none, 0),
              usb_request(set_fast_read(0, 32), in, 32)}));
}

// One entry leaves out the USB ids and the serial number and the other has them all, so the
// parser's optional fields are seen both absent and present. The text comes from the formatter
// whose output the harness parses again.
void virtual_port_seeds() {
    port_info console{"console1", "/dev/pts/7", "Corvane console 1", std::nullopt, std::nullopt, ""};
    port_info burn{"ttyUSB3", "/dev/pts/9", "FT4232H (ttyUSB3)", 0x0403, 0x6011, "TZ0001A"};
    seed("fuzz_virtual_port", "console", format_virtual_port(console, 4242));
    seed("fuzz_virtual_port", "burn_port", format_virtual_port(burn, 1));
}

// ---- brindle -----------------------------------------------------------------

bytes psm_area(std::uint32_t size, std::uint32_t sector_size, std::uint32_t block_size,
               const std::vector<std::pair<std::string, bytes>>& variables) {
    // Starts as erased flash, all 0xFF. The store works directly on this buffer through
    // desc.image, so the vector must keep its size until the module is closed.
    bytes area(size, 0xFF);
    flash_desc desc{};
    desc.kind = PSM_FLASH_KIND_IMAGE;
    desc.size = size;
    desc.sector_size = sector_size;
    desc.block_size = block_size;
    desc.image = area.data();
    psm_module* store = nullptr;
    if (psm_module_init(&desc, &store, nullptr) != PSM_OK) std::exit(1);
    for (const auto& [name, value] : variables)
        if (psm_set_variable(store, name.c_str(), value.data(), static_cast<std::uint32_t>(value.size())) != PSM_OK)
            std::exit(1);
    // Needs at least one variable in the list. The first one, bt_addr in the lists below, is
    // therefore deleted in each area made here.
    psm_object_delete(store, variables.front().first.c_str());  // leaves an obsolete record
    psm_module_deinit(&store);
    return area;
}

void brindle_seeds() {
    // The names and values differ widely in length, up to a name of 255 characters.
    const std::vector<std::pair<std::string, bytes>> variables{
        {"bt_addr", {0x11, 0x22, 0x33, 0x44, 0x55, 0x66}}, {"name", {'w', 'a', 't', 'c', 'h'}},
        {"counter", {1, 0, 0, 0}}, {std::string(255, 'n'), bytes(40, 0x77)}};
    // The three areas differ in geometry: two sectors of 4096, four sectors of 1024 with two
    // blocks each, and eight sectors of 256.
    seed("fuzz_psm_store", "sectors_4096", cat({{3, 9}, psm_area(8192, 4096, 4096, variables)}));
    seed("fuzz_psm_store", "sectors_1024_half_blocks", cat({{6, 20}, psm_area(4096, 1024, 512, variables)}));
    seed("fuzz_psm_store", "sectors_256_read_only", cat({{9, 3}, psm_area(2048, 256, 256, {variables[0], variables[1]})}));

    seed("fuzz_pc_psm", "area", cat({{1, 40}, psm_area(8192, 4096, 4096, variables)}));
    bytes wrap;
    // The count comes first and must match the number of variables in the loop below.
    put_le32(wrap, 2);
    for (const auto& [name, value] : {variables[0], variables[1]}) {
        // Each record is a name padded with zeros to 256 bytes, a 32-bit value length and the
        // value. For bt_addr that is 256 + 4 + 6 = 266 bytes, for name 265, so with the count the
        // wrap has 535 bytes. A name longer than 256 characters would run past the field.
        bytes field(256, 0);
        std::copy(name.begin(), name.end(), field.begin());
        wrap.insert(wrap.end(), field.begin(), field.end());
        put_le32(wrap, static_cast<std::uint32_t>(value.size()));
        wrap.insert(wrap.end(), value.begin(), value.end());
    }
    seed("fuzz_pc_psm", "wrap", cat({{2, 12}, wrap}));
}

// ---- packages ----------------------------------------------------------------

struct tar_item {
    std::string name;
    unsigned type;  // AE_IFREG, AE_IFDIR, AE_IFLNK, or 0 for a hard link
    std::string content_or_target;
};

// Builds a tar archive in memory. `filter` is 0 for plain, 1 for gzip, 2 for bzip2 and 3 for xz;
// `pax` chooses the extended format over ustar. Format and filter have to be set before the
// archive is opened.
bytes tar(const std::vector<tar_item>& items, int filter, bool pax) {
    archive* writer = archive_write_new();
    if (pax)
        archive_write_set_format_pax_restricted(writer);
    else
        archive_write_set_format_ustar(writer);
    if (filter == 1) archive_write_add_filter_gzip(writer);
    if (filter == 2) archive_write_add_filter_bzip2(writer);
    if (filter == 3) archive_write_add_filter_xz(writer);
    // A last block of one byte means no padding, so the seed does not grow to a full output block.
    archive_write_set_bytes_in_last_block(writer, 1);
    // libarchive writes into this fixed 1 MiB buffer and keeps the count in `used`, so both must
    // outlive the writer and an archive must fit.
    bytes out(1 << 20);
    std::size_t used = 0;
    archive_write_open_memory(writer, out.data(), out.size(), &used);
    for (const auto& item : items) {
        archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, item.name.c_str());
        if (item.type == AE_IFLNK) {
            archive_entry_set_filetype(entry, AE_IFLNK);
            archive_entry_set_symlink(entry, item.content_or_target.c_str());
        } else if (item.type == 0) {
            // A hard link has no type of its own in libarchive: it is a regular entry with a link
            // target, and it carries no data.
            archive_entry_set_filetype(entry, AE_IFREG);
            archive_entry_set_hardlink(entry, item.content_or_target.c_str());
        } else {
            archive_entry_set_filetype(entry, item.type);
            // The size is part of the tar header, so it must be known before archive_write_header.
            if (item.type == AE_IFREG) archive_entry_set_size(entry, static_cast<la_int64_t>(item.content_or_target.size()));
        }
        archive_entry_set_perm(entry, item.type == AE_IFDIR ? 0755 : 0644);
        archive_write_header(writer, entry);
        // For links the same field holds the target, which must not be written as file data.
        if (item.type == AE_IFREG && !item.content_or_target.empty())
            archive_write_data(writer, item.content_or_target.data(), item.content_or_target.size());
        archive_entry_free(entry);
    }
    // Closing writes the end of the archive and flushes the compressor; only then is `used` the
    // final size that the resize below relies on.
    archive_write_close(writer);
    archive_write_free(writer);
    out.resize(used);
    return out;
}

void tar_seeds(const bytes& up) {
    // Needs a sample file of at least 600 bytes.
    const std::string small_up(up.begin(), up.begin() + 600);  // a header and the start of the flash
    const std::vector<tar_item> package{{"restore.up", AE_IFREG, small_up},
                                        {"files", AE_IFDIR, ""},
                                        {"files/res/font.bin", AE_IFREG, "font"},
                                        {"files/empty", AE_IFREG, ""}};
    seed("fuzz_tar_package", "package_pax", tar(package, 0, true));
    seed("fuzz_tar_package", "package_gzip", tar(package, 1, true));
    seed("fuzz_tar_package", "package_bzip2", tar({package[0], package[2]}, 2, false));
    seed("fuzz_tar_package", "package_xz", tar({package[2]}, 3, false));
    // Covers parent steps, an absolute path and dot components. The last two items use `link`
    // first as a folder and then as a file.
    seed("fuzz_tar_package", "names_leaving_the_folder",
         tar({{"../escape", AE_IFREG, "x"}, {"/absolute", AE_IFREG, "y"}, {"a/../../b", AE_IFREG, "z"},
              {"./plain/./name", AE_IFREG, "ok"}, {"link/through", AE_IFREG, "planted link"}, {"link", AE_IFREG, "over the link"}},
             0, false));
    // The second item has a path that goes through the symbolic link made by the first, so the
    // order of the items matters.
    seed("fuzz_tar_package", "links_fifos_and_devices",
         tar({{"sym", AE_IFLNK, "/etc"}, {"sym/passwd", AE_IFREG, "x"}, {"hard", 0, "files/empty"},
              {"fifo", AE_IFIFO, ""}, {"dir/", AE_IFDIR, ""}, {"dir/file", AE_IFREG, "in a folder"}},
             0, true));
    // The first name has 150 + 1 + 120 = 271 characters, more than ustar's 100 for the name and
    // 155 for the prefix can hold, so these items need pax.
    seed("fuzz_tar_package", "long_and_unicode_names",
         tar({{std::string(150, 'd') + "/" + std::string(120, 'f'), AE_IFREG, "long"},
              {"\xE8\xA1\xA8\xE7\x9B\x98/\xE5\x9B\xBE.bin", AE_IFREG, "unicode"}},
             0, true));
}

// ---- pictures ----------------------------------------------------------------

bytes marker(std::uint8_t code, const bytes& body) {
    // A JPEG segment length is big-endian and counts its own two bytes but not the marker: the
    // 65-byte table below gets the length 67, stored as 00 43.
    bytes out{0xFF, code};
    const auto length = static_cast<std::uint16_t>(body.size() + 2);
    out.push_back(static_cast<std::uint8_t>(length >> 8));
    out.push_back(static_cast<std::uint8_t>(length));
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

bytes frame(std::uint8_t code, std::initializer_list<std::uint8_t> samplings) {
    // The frame header is 8-bit samples, height 16, width 24 and the number of components. Each
    // component adds its id, counted from 1, its sampling byte and table 0, so three components
    // make a body of 6 + 9 = 15 bytes.
    bytes body{8, 0, 16, 0, 24, static_cast<std::uint8_t>(samplings.size())};
    std::uint8_t id = 1;
    for (auto s : samplings) body.insert(body.end(), {id++, s, 0});
    return marker(code, body);
}

void jpeg_seeds(const bytes& real_jpeg) {
    const bytes soi{0xFF, 0xD8}, eoi{0xFF, 0xD9};
    const bytes jfif = marker(0xE0, {'J', 'F', 'I', 'F', 0, 1, 1, 0, 0, 1, 0, 1, 0, 0});
    const bytes dqt = marker(0xDB, bytes(65, 1));
    const bytes dht = marker(0xC4, bytes(29, 0));
    const bytes sos = marker(0xDA, {1, 1, 0, 0, 63, 0});
    // A sampling byte has the horizontal factor in its high half and the vertical one in its low
    // half. 0x22 beside two 0x11 is luma at twice the colour resolution both ways, and 0x12 below
    // doubles only the vertical.
    seed("fuzz_jpeg_walker", "baseline_420", cat({soi, jfif, dqt, frame(0xC0, {0x22, 0x11, 0x11}), dht, sos, eoi}));
    seed("fuzz_jpeg_walker", "progressive", cat({soi, jfif, dqt, dht, frame(0xC2, {0x11, 0x11, 0x11}), sos, eoi}));
    seed("fuzz_jpeg_walker", "luma_1x2", cat({soi, marker(0xE1, {'E', 'x', 'i', 'f', 0, 0}), frame(0xC0, {0x12, 0x11, 0x11}), eoi}));
    // Restart markers, stuffed zeros and fill bytes have no length field, so they are written raw
    // and not through marker(). This stream also has no end marker.
    seed("fuzz_jpeg_walker", "grey_after_dnl_restart",
         cat({soi, {0xFF, 0xD0, 0xFF, 0x00, 0xFF, 0xFF}, marker(0xDC, {0, 16}), marker(0xFE, {'c'}), frame(0xC1, {0x11})}));
    seed("fuzz_jpeg_walker", "scan_before_frame", cat({soi, dqt, sos, frame(0xC0, {0x11}), eoi}));
    seed("fuzz_jpeg_walker", "sample_logo", real_jpeg);
    seed("fuzz_quillet_jpeg", "sample_logo", real_jpeg);
}

// ---- configuration and requests ------------------------------------------------

void config_seeds() {
    const json& defaults = dev_config_defaults();
    seed("fuzz_config_file", "defaults", config_file_text(defaults));
    // A copy, as are the two below, so each seed differs from the defaults only by its own edits.
    json changed = defaults;
    changed["firmware_bt_incr"] = "41";
    changed["bron_slot"]["current"] = 4;
    changed["customer_code"] = "bron_slot/current";  // a key path for the harness
    seed("fuzz_config_file", "changed", config_file_text(changed));
    json older = defaults;
    older["cfg_version"] = "1.1.0";
    seed("fuzz_config_file", "older_version", config_file_text(older));
    json fewer = defaults;
    fewer.erase("restore_factory");
    seed("fuzz_config_file", "missing_key", config_file_text(fewer));
    seed("fuzz_config_file", "not_an_object", std::string("[1, \"two\", {\"cfg_version\": \"1.2.0\"}]"));
    seed("fuzz_config_file", "factory", config_file_text(fac_config_defaults()));
}

void burn_manager_seeds() {
    // Wraps a payload in the request envelope; dump() makes the text valid JSON. An empty payload
    // is passed as json::object() because empty braces would give null.
    const auto request = [](const std::string& name, const json& payload) {
        return json{{"request", name}, {"payload", payload}}.dump();
    };
    const std::vector<std::pair<std::string, std::string>> requests{
        {"get_config", request("get_config", json::object())},
        {"set_config", request("set_config", {{"bron_slot", 4}, {"erase_only", true}, {"firmware_bt_incr", "7"}})},
        {"set_config_image", request("set_config", {{"bron_up_file_url", "image.up"}})},
        {"psm_get", request("psm_get", {{"up_file_url", "image.up"}})},
        {"psm_set", request("psm_set", {{"up_file_url", "image.up"}, {"keys", {{"bt", "0a0b0c"}, {"new", "FF"}}}})},
        {"psm_set_long_name", request("psm_set", {{"up_file_url", "image.up"}, {"keys", {{std::string(255, 'n'), "00"}}}})},
        {"psm_set_keys_list", request("psm_set", {{"up_file_url", "image.up"}, {"keys", json::array({"bt"})}})},
        {"start_bron", request("start_bron", {{"slot_list", {0, 1, 2}}})},
        {"start_bron_upload", request("start_bron", {{"slot_list", {0}}, {"is_upload", true}})},
        {"stop_bron", request("stop_bron", {{"slot_list", {0}}})},
        {"polling", request("slot_polling", json::object())},
        {"com_polling", request("com_polling", json::object())},
        {"get_version", request("get_version", json::object())},
        {"serial_open", request("start_serial", {{"action", "open"}, {"com_description", "no such port"}})},
        {"serial_check", request("start_serial", {{"action", "check"}})},
        {"select_file", request("select_file", json::object())},
        {"not_json", "{\"request\": \"get_config\", "},
    };
    for (const auto& [name, text] : requests) seed("fuzz_burn_manager", name, text);
}

// Every request of the factory manager, in the payload shapes a line client sends.
void factory_manager_seeds() {
    const auto request = [](const std::string& name, const json& payload) {
        return json{{"request", name}, {"payload", payload}}.dump();
    };
    const std::vector<std::pair<std::string, std::string>> requests{
        {"get_config", request("get_config", json::object())},
        {"set_config", request("set_config", {{"bron_slot", 8}, {"rf_check", true}, {"gyroscope_check", false}})},
        {"set_config_address", request("set_config", {{"firmware_bt_addr", "AA:BB:CC:02:00:00"}, {"firmware_bt_incr", 7}})},
        {"set_config_image", request("set_config", {{"bron_up_file_url", "http://127.0.0.1:8080/factory%2Eup"}})},
        {"set_config_no_image", request("set_config", {{"bron_up_file_url", ""}})},
        {"com_polling", request("com_polling", json::object())},
        {"slot_polling", request("slot_polling", json::object())},
        {"start_bron", request("start_bron", {{"control_com", "Corvane Control Board (fixture-board)"},
                                               {"slot_list", {0, 1, 2}}, {"is_rebron", false}})},
        {"start_bron_incomplete", request("start_bron", {{"slot_list", {0}}})},
        {"finish_bron_pass", request("finish_bron", {{"index", 0}, {"is_success", true}})},
        {"finish_bron_fail", request("finish_bron", {{"index", 1}, {"is_success", false}})},
        {"get_version", request("get_version", json::object())},
        {"connection", "{\"request\": \"connection\"}"},
        {"not_json", "{\"request\": \"finish_bron\", "},
    };
    for (const auto& [name, text] : requests) seed("fuzz_factory_manager", name, text);
}

// ---- images ------------------------------------------------------------------

void image_seeds(const bytes& up_4101, const bytes& up_4106) {
    // One leading byte goes before the whole up file. The tz4101 sample is used twice, with a
    // different leading byte each time.
    seed("fuzz_up_file", "tz4101_boot_pictures", cat({{0x05}, up_4101}));
    seed("fuzz_up_file", "tz4106_skin_and_boot_pictures", cat({{0x0B}, up_4106}));
    seed("fuzz_up_file", "tz4101_skin_fewer_pictures", cat({{0x18}, up_4101}));
    seed("fuzz_psm_bridge", "tz4106_with_variables", up_4106);
    // Takes the variable area out of the flash part of the tz4106 sample, so the target gets both
    // a whole up file and a bare area. A sample without such an area ends the program.
    const auto location = get_psm_from_flash(up_flash_image(up_4106));
    if (!location) std::exit(1);
    seed("fuzz_psm_bridge", "device_area_8k", location->area);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: fuzz_seed_writer OUT UP_TZ4101 UP_TZ4106\n");
        return 2;
    }
    out_dir = argv[1];
    const bytes up_4101 = read(argv[2]), up_4106 = read(argv[3]);
    // Checked before any seed is written, because jpeg_seeds below takes the first picture and
    // front() on an empty list is undefined.
    auto sample = up_file::from_content(up_4101);
    if (!sample || sample->get_welc_pics().empty()) return 1;

    control_frame_seeds();
    uart_device_seeds();
    usb_device_seeds();
    virtual_port_seeds();
    brindle_seeds();
    tar_seeds(up_4101);
    jpeg_seeds(sample->get_welc_pics().front());
    config_seeds();
    burn_manager_seeds();
    factory_manager_seeds();
    image_seeds(up_4101, up_4106);
    return 0;
}
