#include "corvane/flash_usb.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

#include "corvane/burn_source.h"
#include "chip_name.h"
#include "dev_msg.h"
#include "flash_id.h"
#include "image/burn_fit.h"
#include "image/up_file.h"
#include "image/upex.h"
#include "corvane/mass_storage_dll_loader.h"
#include "rf_result.h"
#include "runtime/layout.h"
#include "runtime/protocol.h"
#include "runtime/shared_file_data.h"
#include "runtime/utility.h"

namespace corvane {
namespace {

using std::chrono::milliseconds;

// This is both the download step and the span erased by erase_64K, so the two must stay equal: a
// larger block would be written over flash that was not erased.
constexpr std::uint32_t block_size = 0x10000;
// Short blocks are padded and erased in this unit, so it has to match the span of erase_4K.
constexpr std::uint32_t sector_size = 0x1000;
constexpr std::uint32_t read_back_size = 0x2000;
constexpr int write_attempts = 3;
// Polls are 100 ms apart, so 50 of them give the RF check at least 5 seconds before it counts as
// timed out.
constexpr int rf_polls = 50;


void sleep_for(milliseconds pause) { std::this_thread::sleep_for(pause); }

// Gives lower-case digits without a prefix, so callers add "0x" themselves. A 32-bit value needs
// at most 8 digits plus the terminator, which fits the buffer.
std::string hex_text(std::uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "%x", value);
    return text;
}

// The bytes of a program file from `offset` on; null when the file is missing.
std::optional<bytes> program_tail(const std::filesystem::path& path, std::size_t offset) {
    std::ifstream in(path, std::ios::binary);
    std::error_code ec;
    // Opening a directory can succeed on some platforms, so the path must also be a regular file.
    // The error_code overload keeps a failed lookup from throwing.
    if (!in || !std::filesystem::is_regular_file(path, ec)) return std::nullopt;
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    bytes all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Without this test an offset past the end would form an iterator outside the buffer. A file
    // no longer than the offset gives an empty result, which is distinct from null.
    if (all.size() <= offset) return bytes{};
    return bytes(all.begin() + static_cast<std::ptrdiff_t>(offset), all.end());
}

}  // namespace

flash_usb::flash_usb(data_notifyer& bus, config_json_file& config, const job_parameters& made_with,
                     const mass_storage_dll_loader& bridge, int index, std::string pid,
                     std::string vid, std::string path, std::string volume, std::string serial)
    : flash(bus, config, index,
            {.chip = _usb_serial_to_chip_name(serial).value_or(""),
             .pid = std::move(pid),
             .vid = std::move(vid),
             .path = std::move(path),
             .volume = std::move(volume),
             .usb_serial = serial}),
      bridge_(bridge) {
    profile_ = chip_profile_of(chip_name());
    rf_check_ = made_with.rf_check;
    restore_factory_ = made_with.restore_factory;
    load_programs();
}

flash_usb::flash_usb(data_notifyer& bus, config_json_file& config,
                     const mass_storage_dll_loader& bridge, int index, std::string pid,
                     std::string vid, std::string path, std::string volume, std::string serial)
    : flash_usb(bus, config, job_parameters_of(config.get_all()), bridge, index, std::move(pid),
                std::move(vid), std::move(path), std::move(volume), std::move(serial)) {}

// Runs once, from the constructor, so later burns use the bytes held in memory. Without a profile
// nothing is loaded and nothing is recorded as missing.
void flash_usb::load_programs() {
    if (!profile_) return;
    struct wanted {
        std::filesystem::path path;
        std::size_t offset;
        // Points at the member that receives the bytes; it is used only within this call, while
        // the object is alive.
        bytes* target;
    };
    std::vector<wanted> programs;
    auto want = [&](const std::optional<ram_program>& program, bytes* target) {
        if (program) programs.push_back({program->file(), program->offset, target});
    };
    want(profile_->flash_program, &flash_program_);
    want(profile_->rf_program, &rf_program_);
    want(profile_->restart_program, &restart_program_);
    if (profile_->loaded_program) {
        // The stub is needed only to carry the loaded program into RAM, so it is requested
        // together with it and taken from the start of its file.
        programs.push_back({tz4106_loading_path().stub_file(), 0, &loading_stub_});
        want(profile_->loaded_program, &loaded_program_);
    }
    for (const auto& program : programs) {
        auto content = program_tail(program.path, program.offset);
        if (!content) {
            // Only the first missing path is kept for the later refusal, but the loop goes on so
            // that the log names each missing file.
            if (missing_program_.empty()) missing_program_ = program.path.string();
            console_line("Error: RAM program " + program.path.string() + " is missing; device " +
                         volume() + " cannot be served.");
            continue;
        }
        *program.target = std::move(*content);
    }
    // Trims a longer stub file to the stub's share of a page. A shorter one is filled up with
    // zeros when the pages are built.
    if (loading_stub_.size() > tz4106_loading_path().stub_size) loading_stub_.resize(tz4106_loading_path().stub_size);
}

bool flash_usb::refuse_without_programs() {
    if (missing_program_.empty()) return false;
    console_line("Error: RAM program " + missing_program_ + " is missing.");
    set_error_code(corvane::error_code::loader_failed);
    _report();
    return true;
}

// ---- primitives -------------------------------------------------------------

// After a stop request no command reaches the device.
bool flash_usb::receive(const usb_command& command, std::span<std::uint8_t> data, bool pause) {
    if (stop_requested()) return false;
    if (pause) sleep_for(milliseconds(2));
    return bridge_.device_read(make_dev_msg(device().pid, device().vid, device().path, device().volume), command, data) != 0;
}

bool flash_usb::send(const usb_command& command, byte_view data, bool pause) {
    if (stop_requested()) return false;
    if (pause) sleep_for(milliseconds(2));
    return bridge_.device_write(make_dev_msg(device().pid, device().vid, device().path, device().volume), command, data) != 0;
}


// For commands that carry no payload; the bridge gets an empty view.
bool flash_usb::send_plain(const usb_command& command, bool pause) {
    return send(command, {}, pause);
}

void flash_usb::system_init() { send_plain(set_init(2)); }
void flash_usb::system_reset() { send_plain(set_reset()); }

flash_id flash_usb::read_flash_id() {
    flash_id id{};
    receive(set_read_id(), id, true);
    return id;
}

std::string flash_usb::system_flash_id() {
    return flash_id_text(read_flash_id());
}

// Has the device compute the checksum over its own flash, so a block is verified without being
// read back. Null means no answer came, which is different from a wrong checksum.
std::optional<std::uint16_t> flash_usb::get_crc_16(std::uint32_t address, std::uint32_t length) {
    std::uint8_t crc[usb_crc_length] = {};
    if (!receive(set_crc(address, length), crc, true)) return std::nullopt;
    // The low byte comes first: the answer 34 12 becomes 0x1234.
    return static_cast<std::uint16_t>(crc[0] | (crc[1] << 8));
}

// Returns the full length or null, never a partial buffer. It sends no pause of its own;
// _upload_only spaces its reads itself.
std::optional<bytes> flash_usb::read_bytes(std::uint32_t address, std::uint32_t length) {
    bytes data(length);
    if (!receive(set_read(address, length), data, false)) return std::nullopt;
    return data;
}

bool flash_usb::erase_4K(std::uint32_t address) { return send_plain(set_erase_4K(address)); }
bool flash_usb::erase_64K(std::uint32_t address) { return send_plain(set_erase_64K(address)); }

bool flash_usb::write_page(byte_view data, std::uint32_t address) {
    return send(set_write_page(address, static_cast<std::uint32_t>(data.size())), data, true);
}

bool flash_usb::write_page_2(byte_view data, std::uint32_t address) {
    return send(set_write_page_2(address, static_cast<std::uint32_t>(data.size())),
                data, true);
}

// Copies the program to its load address and then starts it. The two addresses are separate
// because the entry point need not be the first byte loaded.
bool flash_usb::run_ram(byte_view data, std::uint32_t load_address,
                        std::uint32_t start_address) {
    send(set_write_ram(load_address, static_cast<std::uint32_t>(data.size())), data, false);
    return run_ram_only(start_address);
}

bool flash_usb::run_ram_only(std::uint32_t start_address) {
    return send_plain(set_run_ram(start_address), false);
}

// ---- block write and image download ---------------------------------------

std::optional<std::string> flash_usb::write_block(std::uint32_t address, byte_view block) {
    // Only a short last block is copied, to pad it with zeros to whole sectors.
    bytes padded;
    byte_view data = block;
    if (block.size() % sector_size != 0) {
        padded.assign(block.begin(), block.end());
        padded.resize((block.size() / sector_size + 1) * sector_size, 0);
        data = padded;
    }
    const auto length = static_cast<std::uint32_t>(data.size());
    const std::uint16_t expected = bridge_.calc_data_crc16(data);

    for (int attempt = 1; attempt <= write_attempts; ++attempt) {
        if (stop_requested()) return std::nullopt;
        bool erased = true;
        if (length < block_size) {
            for (std::uint32_t offset = 0; offset < length; offset += sector_size)
                erased = erase_4K(address + offset);
        } else {
            erased = erase_64K(address);
        }
        if (!erased) {
            sleep_for(milliseconds(100));
            continue;
        }
        bool written = profile_->block_write == flash_write_command::write_page_2
                           ? write_page_2(data, address)
                           : write_page(data, address);
        if (!written) {
            sleep_for(milliseconds(50));
            continue;
        }
        auto crc = get_crc_16(address, length);
        measured().verify_result = check_result(crc && *crc == expected);
        if (crc && *crc == expected) {
            return "Write block 0x" + hex_text(address) + "; length: 0x" + hex_text(length) +
                   " success.";
        }
        report({.error_code = corvane::error_code::verify_failed,
                .error_message = "verification failed (CRC mismatch) at 0x" + hex_text(address) +
                                 (attempt < write_attempts ? ", writing it again" : "")});
        if (attempt == write_attempts) return std::nullopt;
        set_error_code(corvane::error_code::verify_failed);
    }
    return std::nullopt;
}

void flash_usb::_download_only(const burn_image& image) {
    announce_flash_id(2);
    if (!profile_) {
        set_error_code(corvane::error_code::flash_write_failed);
        return;
    }
    if (const auto& program = profile_->flash_program) run_ram(flash_program_, program->load, program->start);
    const std::size_t blocks = (image.size() + block_size - 1) / block_size;
    double share = 0;
    bytes scratch;  // a block holding the device's own bytes
    for (std::size_t i = blocks; i-- > 0;) {
        if (cancelled()) return;
        const std::size_t begin = i * block_size;
        const std::size_t end = std::min(image.size(), begin + block_size);
        const auto address = static_cast<std::uint32_t>(begin);
        auto written = write_block(address, image.range(begin, end - begin, scratch));
        if (!written) {
            if (!cancelled()) set_error_code(corvane::error_code::flash_write_failed);
            return;
        }
        share += static_cast<double>(end - begin) * 100.0 / static_cast<double>(image.size());
        if (i == 0) share = 100;
        measured().download_present = share;
        report({.error_code = error_code(),
                .error_message = *written,
                .percent = static_cast<int>(share)});
    }
    measured().verify_result = check_state::passed;
}

// Carries the program into RAM piece by piece: each page holds the stub, a destination and one
// piece, and starting the stub copies that piece. Once all pieces are across, the program itself
// is started.
void flash_usb::_tz4106_download_path(byte_view program, std::uint32_t destination,
                                      std::uint32_t start_address) {
    const loading_path& path = tz4106_loading_path();
    const std::size_t piece = path.piece_size;
    system_init();
    bytes stub(loading_stub_.begin(), loading_stub_.end());
    // The stub must fill its share exactly, because the destination and the piece follow directly
    // behind it at fixed places in the page.
    stub.resize(path.stub_size, 0);
    bytes padded(program.begin(), program.end());
    padded.resize((program.size() / piece + 1) * piece, 0);
    for (std::size_t k = 0; k * piece < padded.size(); ++k) {
        // Leaves without starting a program that is only partly copied; download_only checks for
        // the stop right afterwards.
        if (stop_requested()) return;
        bytes page(stub);
        // The destination advances with the piece: with 128-byte pieces, the third page (k = 2)
        // goes to destination + 0x100.
        append_le(page, destination + static_cast<std::uint32_t>(k * piece), 4);
        page.insert(page.end(), padded.begin() + static_cast<std::ptrdiff_t>(k * piece),
                    padded.begin() + static_cast<std::ptrdiff_t>((k + 1) * piece));
        write_page(page, path.page_address);
        // Each page goes to the same address, so the stub has to run before the next page replaces
        // this one.
        run_ram_only(path.stub_start);
    }
    run_ram_only(start_address + 1);
}

bool flash_usb::_rf_check_only() {
    report({.error_code = 0,
            .error_message = "RF check begin ...",
            .rf_result = check_state::running});
    if (const auto& program = profile_ ? profile_->rf_program : std::nullopt) {
        system_init();
        run_ram(rf_program_, program->load, program->start);
        sleep_for(milliseconds(100));
    }
    sleep_for(milliseconds(2));
    send_plain(set_start_rf_check(), false);
    for (int poll = 0; poll < rf_polls; ++poll) {
        sleep_for(milliseconds(100));
        if (cancelled()) {
            measured().rf_result = check_state::failed;
            return false;
        }
        // A read that fails leaves "not ready" in place, so it is polled again
        // rather than taken as a finished calibration.
        std::array<std::uint8_t, usb_rf_result_length> answer = corvane::rf_result{}.encode();
        receive(set_read_rf_check(), answer, true);
        corvane::rf_result result = corvane::rf_result::decode(answer);
        switch (result.state()) {
            case rf_state::not_ready:
                continue;
            case rf_state::failed:
                set_error_code(corvane::error_code::rf_result_failed);
                measured().rf_result = check_state::failed;
                return false;
            case rf_state::done:
                return take_rf_result(result, "RF check success: rf_result:1, dcxo_trim: " +
                                                  std::to_string(result.dcxo_trim) +
                                                  ", rf_power: " + std::to_string(result.rf_power));
        }
    }
    set_error_code(corvane::error_code::rf_busy_timeout);
    measured().rf_result = check_state::failed;
    return false;
}

// ---- entry points ------------------------------------------------------------

flash::partition_result flash_usb::set_partiton(int, int) { return {true, 1}; }

void flash_usb::download_only(const std::string& up_file_path) { download_image(up_file_path, false); }

// Ends the burn before the device is written, with the reason on the console
// and in the slot's last message (the final report carries the code).
void flash_usb::refuse_image(int code, const std::string& why) {
    console_line("Error: device " + volume() + " not burned: " + why);
    set_error_code(code);
    report({.error_code = code, .error_message = why});
    _report();
}

void flash_usb::download_image(const std::string& up_file_path, bool force) {
    begin_operation("burn", up_file_path);
    set_error_code(0);
    // is_finish goes back to false: the slot's Item still holds the last
    // operation's final report, and a client must not take this burn for ended.
    report({.is_finish = false, .error_code = 0, .percent = 1});
    if (refuse_without_programs()) return;

    // The file was accepted when it was chosen, but it may have been replaced
    // since: it is checked again before the device is touched. Devices burning
    // the same image at once share one read of it.
    auto content = get_shared_file_data(up_file_path);
    if (!content) {
        set_error_code(corvane::error_code::image_missing);
        _report();
        return;
    }
    const auto source = burn_source_of(std::move(content));
    if (!source) {
        console_line("Error: " + up_file_path + " is no up file and no package holding one; nothing burned.");
        set_error_code(corvane::error_code::invalid_up_file);
        _report();
        return;
    }
    note_image(source->up());
    // An image of another chip, or one cut short, would burn "successfully"
    // and leave a device that does not start: only a client's say-so burns it.
    if (!force) {
        const std::string image_chip = source->package ? "tz4106" : get_up_chip_name_lower(source->up());
        auto why = chip_misfit(up_file_path, image_chip, {{volume(), chip_name()}});
        if (!why) why = truncation_misfit(up_file_path, source->up());
        if (why) return refuse_image(corvane::error_code::image_misfit, *why);
    }
    // A factory preparation spends an address: the image must be able to carry it first.
    if (rf_check_ && !identity_fits(source->up(), false)) {
        console_line("Error: " + up_file_path +
                     " cannot carry the device's identity (no usable PSM area, or the variables do not fit); "
                     "nothing burned, no address allocated");
        set_error_code(corvane::error_code::identity_failed);
        _report();
        return;
    }

    if (const auto& program = profile_ ? profile_->loaded_program : std::nullopt)
        _tz4106_download_path(loaded_program_, program->load, program->start);
    if (cancelled()) {
        _report();
        return;
    }
    // Past the end of its flash a device refuses every read and write: said
    // before its PSM area is read or an address is given out, with both sizes.
    if (profile_) {
        system_init();
        const flash_id id = read_flash_id();
        if (const auto why = flash_misfit(up_file_path, up_flash_image(source->up()).size(), volume(),
                                          flash_size_from_id(id)))
            return refuse_image(corvane::error_code::image_too_long, *why);
    }

    std::optional<burn_image> image;
    if (rf_check_) {
        if (!_rf_check_only()) {
            _report();
            return;
        }
        if (!_prepare_new_add_kvs()) {
            set_error_code(corvane::error_code::identity_failed);
            _report();
            return;
        }
        image = acquire_up_file_content_by_factory_index(source->up());
    } else {
        // Every client says why the device got no new address.
        report({.error_code = 0, .error_message = std::string(no_address_note)});
        image = acquire_up_file_content_by_engineer_device(source->up(), restore_factory_);
    }
    if (!image) {
        if (error_code() == 0) set_error_code(corvane::error_code::identity_failed);
        _report();
        return;
    }
    _download_only(*image);
    if (error_code() == 0 && source->package) _download_nand(source->storage_files);
    _report();
    // A stopped device is left as it is. The setting counts as it is when the
    // burn has ended (a change during the burn counts).
    if (profile_ && error_code() != corvane::error_code::cancelled &&
        restart_after_burn_on(this_config.get_all())) {
        if (profile_->restart == restart_path::system_reset) {
            system_reset();
        } else if (const auto& program = profile_->restart_program) {
            run_ram(restart_program_, program->load, program->start);
        }
    }
}

flash_id flash_usb::announce_flash_id(int percent) {
    system_init();
    const flash_id id = read_flash_id();
    report({.error_code = 0, .error_message = "Flash data ID: " + flash_id_text(id), .percent = percent});
    return id;
}

bytes flash_usb::_upload_only(std::uint32_t address, std::uint32_t length) {
    announce_flash_id(0);
    return read_flash_range(address, length);
}

bytes flash_usb::read_flash_range(std::uint32_t address, std::uint32_t length) {
    // Length 0 reads 2 MB. A length that is not a multiple of the read size
    // ends with a shorter read, so the whole range is read.
    const std::uint32_t whole = length == 0 ? 256 * read_back_size : length;
    const std::uint32_t reads = (whole + read_back_size - 1) / read_back_size;
    bytes out;
    out.reserve(whole);
    for (std::uint32_t i = 0; i < reads; ++i) {
        const std::uint32_t at = address + i * read_back_size;
        auto block = read_bytes(at, std::min(read_back_size, whole - i * read_back_size));
        if (!block) {
            if (!cancelled()) set_error_code(corvane::error_code::flash_write_failed);
            break;
        }
        sleep_for(milliseconds(100));
        out.insert(out.end(), block->begin(), block->end());
        report({.error_code = error_code(),
                .error_message = "upload ... 0x" + hex_text(at) + ".",
                .percent = static_cast<int>(100.0 / reads * i)});
    }
    return out;
}

void flash_usb::upload_only(const std::string& up_file_path) {
    upload_only(up_file_path, job_parameters_of(this_config.get_all()));
}

void flash_usb::upload_only(const std::string& up_file_path, const job_parameters& parameters) {
    begin_operation("read_back", up_file_path);
    if (refuse_without_programs()) return;
    const std::uint32_t setting = parameters.flash_size_kb * 1024;
    // A device with less flash than the setting names would fail (or read
    // something that is not its flash) past its end: its own id tells its size.
    const flash_id id = announce_flash_id(0);
    std::uint32_t length = setting;
    if (const auto size = flash_size_from_id(id); size && *size < setting) {
        length = *size;
        console_line("Reading back " + std::to_string(length / 1024) + " KB: the flash id " +
                     flash_id_text(id) + " names a flash of that size, smaller than flash_size " +
                     std::to_string(setting / 1024) + " KB");
    }
    bytes data = read_flash_range(0, length);
    report({.is_success = true,
            .error_message = "saving to up file: " + up_file_path + ", please wait...",
            .percent = 99});
    // The file is written beside the target and renamed over it only when it
    // is complete, so a failure keeps the earlier read-back.
    std::string why;
    int failure = corvane::error_code::read_back_not_saved;
    if (cancelled()) {
        why = "stopped";
        failure = corvane::error_code::cancelled;
    } else if (data.size() != length) {
        why = "the device could not be read whole";
        failure = corvane::error_code::flash_write_failed;
    } else if (auto header = make_up_header(data); !header) {
        why = "the read-back header cannot be made (is " + layout::QUORN_DLL_PATH_NAME().string() +
              " missing?)";
    } else {
        header->insert(header->end(), data.begin(), data.end());
        std::string reason;
        if (!write_file_atomically(
                up_file_path,
                std::string_view(reinterpret_cast<const char*>(header->data()), header->size()),
                &reason))
            why = "cannot write it: " + reason;
    }
    if (why.empty()) {
        report({.is_finish = true, .is_success = true, .error_message = "Done.", .percent = 100});
        return;
    }
    set_error_code(failure);
    const std::string message = "Error: read-back " + up_file_path + " not saved: " + why +
                                "; an earlier file there is kept.";
    console_line(message);
    report({.is_finish = true,
            .is_success = false,
            .error_code = error_code(),
            .error_message = message});
}

void flash_usb::erase_only() {
    begin_operation("erase");
    if (refuse_without_programs()) return;
    auto step = [&](int percent, const char* text, bool last) {
        report({.is_finish = last,
                .is_success = true,
                .error_code = 0,
                .error_message = text,
                .percent = percent});
    };
    // Between the steps a stop ends the erase with its final report.
    auto stopped = [&] {
        if (!cancelled()) return false;
        report({.is_finish = true,
                .is_success = false,
                .error_code = error_code(),
                .error_message = "Erase stopped."});
        return true;
    };
    step(0, "Begin erase chip...", false);
    system_init();
    if (stopped()) return;
    step(25, "Erase chip init OK.", false);
    send_plain(set_erase_chip());
    if (stopped()) return;
    step(75, "Erase chip OK.", false);
    system_reset();
    if (stopped()) return;
    step(100, "Erase chip success.", true);
}

}  // namespace corvane
