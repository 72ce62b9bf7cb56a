#include "corvane/flash_uart.h"

#include <chrono>
#include <cmath>
#include <map>
#include <mutex>
#include <thread>

#include "corvane/burn_source.h"
#include "image/up_file.h"
#include "rf_result.h"
#include "runtime/files.h"
#include "runtime/protocol.h"
#include "runtime/shared_file_data.h"
#include "runtime/utility.h"

namespace corvane {
namespace {

using std::chrono::milliseconds;

constexpr auto loader_start_pause = milliseconds(200);
constexpr auto rf_poll_pause = milliseconds(100);
// Progress of the flash write: a package's file store takes the second half.
constexpr double up_scale = 99;
// The write itself ends at 49 for a package and at 99 otherwise; _download_flash reports 50 or 100
// only after the byte sums agree.
constexpr double package_scale = 49;
// RAM loaders are small; anything larger is not one.
constexpr std::uint64_t ram_loader_limit = 1024 * 1024;

void pause(milliseconds time) { std::this_thread::sleep_for(time); }

// The library keeps one connection per slot index, and a job made later for
// the same slot replaces the connection of an earlier one: a job closes the
// connection only while it is still its own.
std::mutex owners_mutex;
// Maps a slot to the job that last opened it. The pointer is only compared with this, never
// followed. Use it only with owners_mutex held.
std::map<int, const void*> connection_owners;

std::string chip_of_file(const std::string& path) {
    auto content = get_shared_file_data(path);
    return content ? get_up_chip_name_lower(*content) : std::string();
}

}  // namespace

flash_uart::flash_uart(data_notifyer& bus, config_json_file& config, const job_parameters& made_with,
                       int index, std::string com_port, const std::string& up_file_path)
    : flash(bus, config, index, {.chip = chip_of_file(up_file_path)}), com_port_(std::move(com_port)) {
    profile_ = chip_profile_of(chip_name());
    UR_DLL = com_dll_loader::for_chip(chip_name());
    if (!UR_DLL->loaded()) console_line("Error: slot " + std::to_string(index) + ": " + UR_DLL->error());
    rf_check_ = made_with.rf_check;
    gyro_check_ = made_with.gyroscope_check;
    reinit();
}

flash_uart::flash_uart(data_notifyer& bus, config_json_file& config, int index, std::string com_port,
                       const std::string& up_file_path)
    : flash_uart(bus, config, job_parameters_of(config.get_all()), index, std::move(com_port),
                 up_file_path) {}

flash_uart::~flash_uart() {
    const std::lock_guard lock(owners_mutex);
    auto owner = connection_owners.find(index());
    // A second job for slot 3 overwrites the entry, so the first one's destructor finds another
    // owner and leaves the port open. The lock is held through the close; otherwise a new job
    // could open the slot in between and lose its connection.
    if (owner == connection_owners.end() || owner->second != this) return;
    connection_owners.erase(owner);
    UR_DLL->com_device_close(index());
}

void flash_uart::open_connection(int bit_rate) {
    const std::lock_guard lock(owners_mutex);
    connection_owners[index()] = this;
    UR_DLL->com_device_close(index());
    UR_DLL->com_device_open(com_port_, index(), bit_rate);
}

void flash_uart::reinit() {
    clear_results();
    open_connection(boot_bit_rate);
}

bool flash_uart::sync_boot() { return UR_DLL->com_device_connect_boot_rom(index()) != 0; }

bool flash_uart::bridge_usable() {
    if (UR_DLL->loaded()) return true;
    console_line("Error: slot " + std::to_string(index()) + " cannot be burned: " + UR_DLL->error());
    set_error_code(corvane::error_code::bridge_missing);
    return false;
}

// ---- preparation --------------------------------------------------------------

bool flash_uart::_download_prepare(std::optional<std::int32_t> bit_rate) {
    report({.error_code = 0, .error_message = code_info(), .prepare = check_state::running});
    auto fail = [&](int code) {
        if (!cancelled()) set_error_code(code);
        measured().prepare_result = check_state::failed;
        return false;
    };
    const int rate = bit_rate.value_or(0);
    if (!profile_) {
        console_line("Error: slot " + std::to_string(index()) + ": the burn file names the chip \"" +
                     escape_for_display(chip_name()) + "\", which is neither tz4101 nor tz4106");
        return fail(corvane::error_code::loader_failed);
    }
    const uart_ram_loader& loader = profile_->uart_loader;
    // Read at every preparation: a production installation may replace it.
    const auto file = loader.program.file();
    std::string why;
    auto program = read_regular_file(file, &why, ram_loader_limit);
    if (!program || program->size() <= loader.program.offset || program->size() < loader.vector_table_size) {
        console_line("Error: slot " + std::to_string(index()) + ": the RAM loader " + file.string() +
                     (program ? " is too short" : " cannot be read: " + why) + "; nothing is sent to the device");
        return fail(corvane::error_code::loader_failed);
    }
    const std::span<const std::uint8_t> content(*program);
    if (loader.vector_table_size > 0 && !cancelled() &&
        UR_DLL->com_device_update_boot_ram(index(), content.first(loader.vector_table_size),
                                           loader.vector_table_load) == 0) {
        return fail(corvane::error_code::vector_table_failed);
    }
    if (cancelled() ||
        UR_DLL->com_device_update_boot_ram(index(), content.subspan(loader.program.offset), loader.program.load) == 0 ||
        UR_DLL->com_device_run_boot_ram(index(), loader.program.start) == 0) {
        return fail(corvane::error_code::loader_failed);
    }
    pause(loader_start_pause);
    if (cancelled() || UR_DLL->com_device_connect_startup(index()) == 0) return fail(corvane::error_code::loader_no_answer);
    if (rate == 0) console_line("Error: bron_uart_bitrate is not a bit rate");
    if (cancelled() || rate == 0 || UR_DLL->com_device_reset_baudrate(index(), rate) == 0) {
        return fail(corvane::error_code::baud_switch_failed);
    }
    measured().prepare_result = check_state::passed;
    open_connection(rate);
    pause(loader.rate_settle);
    report({.error_code = 0, .error_message = code_info(), .prepare = check_state::passed});
    return true;
}

// ---- RF check and gyroscope -----------------------------------------------------

bool flash_uart::_rf_check_only() {
    report({.error_code = 0, .error_message = code_info(), .rf_result = check_state::running});
    auto fail = [&](int code) {
        if (!cancelled()) set_error_code(code);
        measured().rf_result = check_state::failed;
        return false;
    };
    if (UR_DLL->com_device_start_drift(index()) == 0) return fail(corvane::error_code::rf_start_failed);
    for (int poll = 0; poll < rf_polls; ++poll) {
        pause(rf_poll_pause);
        if (cancelled()) return fail(corvane::error_code::cancelled);
        std::array<std::uint8_t, 14> answer{};
        if (UR_DLL->com_device_get_drift_val(index(), answer) == 0) return fail(corvane::error_code::rf_result_failed);
        const corvane::rf_result result = corvane::rf_result::decode(answer);
        switch (result.state()) {
            case rf_state::not_ready: continue;
            case rf_state::failed: return fail(corvane::error_code::rf_result_failed);
            case rf_state::done:
                return take_rf_result(result, code_info());
        }
    }
    return fail(corvane::error_code::rf_busy_timeout);
}

bool flash_uart::_gyro_check() {
    report({.error_code = 0, .error_message = code_info(), .gyroscope_result = check_state::running});
    std::array<std::uint8_t, 18> offsets{};
    if (cancelled() || UR_DLL->com_device_get_gyro_offset(index(), offsets) == 0) {
        if (!cancelled()) set_error_code(corvane::error_code::gyroscope_failed);
        measured().gyro_result = check_state::failed;
        return false;
    }
    set_error_code(0);
    measured().gyro_result = check_state::passed;
    measured().gyro_data.assign(offsets.begin(), offsets.end());
    auto reading = [&](std::size_t axis) -> std::int32_t {
        return static_cast<std::int16_t>(static_cast<std::uint16_t>(offsets[axis * 2] | offsets[axis * 2 + 1] << 8));
    };
    measured().gyro_data_dict = gyroscope_values{reading(0), reading(1), reading(2), reading(3), reading(4), reading(5)};
    report({.error_code = 0,
            .error_message = code_info(),
            .gyroscope_result = check_state::passed,
            .gyroscope_data = measured().gyro_data_dict});
    return true;
}

// ---- flash ----------------------------------------------------------------------

bool flash_uart::_download_flash(const bytes& up_content) {
    if (!_prepare_new_add_kvs()) {
        set_error_code(corvane::error_code::identity_failed);
        return false;
    }
    auto image = acquire_up_file_content_by_factory_index(up_content);
    if (!image) {
        console_line("Error: slot " + std::to_string(index()) +
                     ": the image cannot carry the device's identity (no PSM area, or the variables do not fit)");
        set_error_code(corvane::error_code::identity_failed);
        return false;
    }
    if (!_download_only(*image)) return false;
    report({.error_code = 0, .error_message = code_info(), .percent = download_is_ex ? 50 : 100});
    return true;
}

bool flash_uart::_download_only(const burn_image& image) {
    if (cancelled()) return false;
    if (UR_DLL->com_device_chip_erase_flash(index()) == 0) {
        set_error_code(corvane::error_code::uart_chip_erase_failed);
        return false;
    }
    const double scale = download_is_ex ? package_scale : up_scale;
    const std::size_t pieces = (image.size() + piece_size - 1) / piece_size;
    double share = 0;
    int reported = 0;
    std::uint32_t sum = 0;
    bytes scratch;  // a piece holding the device's own bytes
    for (std::size_t i = pieces; i-- > 0;) {
        if (cancelled()) return false;
        const std::size_t begin = i * piece_size;
        const std::size_t length = std::min<std::size_t>(piece_size, image.size() - begin);
        const byte_view piece = image.range(begin, length, scratch);
        for (std::uint8_t byte : piece) sum += byte;
        if (UR_DLL->com_device_write_flash(index(), piece, static_cast<std::uint32_t>(begin)) == 0) {
            if (!cancelled()) set_error_code(corvane::error_code::flash_write_failed);
            return false;
        }
        share += static_cast<double>(length) * scale / static_cast<double>(image.size());
        // Rounding must not keep the last piece below the scale's end.
        if (i == 0) share = scale;
        measured().download_present = share;
        if (static_cast<int>(share) != reported) {
            reported = static_cast<int>(share);
            report({.error_code = 0, .error_message = code_info(), .percent = reported});
        }
    }
    std::array<std::uint8_t, 4> device_sum{};
    if (cancelled()) return false;
    if (UR_DLL->com_device_get_check_sum(index(), 0, static_cast<std::uint32_t>(image.size()), device_sum) == 0) {
        measured().verify_result = check_state::failed;
        set_error_code(corvane::error_code::verify_failed);
        return false;
    }
    const std::uint32_t answered = static_cast<std::uint32_t>(device_sum[0]) | device_sum[1] << 8 |
                                   device_sum[2] << 16 | static_cast<std::uint32_t>(device_sum[3]) << 24;
    measured().verify_result = check_result(answered == sum);
    if (answered != sum) {
        console_line("Error: slot " + std::to_string(index()) + ": the device's byte sum " + std::to_string(answered) +
                     " differs from the image's " + std::to_string(sum));
        set_error_code(corvane::error_code::verify_failed);
        return false;
    }
    return true;
}

// ---- entry points ---------------------------------------------------------------

void flash_uart::download_only(const std::string& up_file_path) {
    download_only(up_file_path, job_parameters_of(this_config.get_all()));
}

void flash_uart::download_only(const std::string& up_file_path, const job_parameters& parameters) {
    begin_operation("burn", up_file_path);
    set_error_code(0);
    download_is_ex = false;
    auto finish = [&] { _report(); };
    if (!bridge_usable()) return finish();

    // The image is checked before the device is touched and before an
    // address is spent on it.
    auto content = get_shared_file_data(up_file_path);
    if (!content) {
        set_error_code(corvane::error_code::image_missing);
        return finish();
    }
    std::string why;
    auto source = factory_burn_source_of(std::move(content), &why);
    if (!source) {
        console_line("Error: slot " + std::to_string(index()) + ": " + up_file_path + " cannot be burned: " + why);
        set_error_code(corvane::error_code::invalid_up_file);
        return finish();
    }
    note_image(source->up());
    if (!identity_fits(source->up(), gyro_check_)) {
        console_line("Error: slot " + std::to_string(index()) + ": " + up_file_path +
                     " cannot carry the device's identity (no usable PSM area, or the variables do not fit); "
                     "nothing burned, no address allocated");
        set_error_code(corvane::error_code::identity_failed);
        return finish();
    }

    if (!_download_prepare(parameters.uart_bit_rate)) return finish();
    if (rf_check_ && !_rf_check_only()) return finish();
    if (gyro_check_ && !_gyro_check()) return finish();
    download_is_ex = source->package;
    if (_download_flash(source->up()) && download_is_ex) _download_nand(source->storage_files);
    finish();
}

// Leaves error_code untouched; a missing library and a failed erase both show only as false.
bool flash_uart::erase_chip() {
    if (!UR_DLL->loaded()) return false;
    return UR_DLL->com_device_chip_erase_flash(index()) != 0;
}

void flash_uart::erase_only() { erase_chip(); }

void flash_uart::upload_only(const std::string&) {
    console_line("slot " + std::to_string(index()) + ": no read-back over UART");
}

flash::partition_result flash_uart::set_partiton(int first_percent, int second_percent) {
    // Filled in by the library call and handed back next to the success flag.
    std::int8_t emmc = 0;
    const bool ok = UR_DLL->com_device_set_partition(index(), first_percent, second_percent, emmc) != 0;
    return {ok, emmc};
}

bool flash_uart::fopen(const bytes& device_path) {
    return UR_DLL->com_device_fopen(index(), std::string(device_path.begin(), device_path.end())) != 0;
}

bool flash_uart::fwrite(const bytes& content) { return UR_DLL->com_device_fwrite(index(), content) != 0; }

bool flash_uart::fclose() { return UR_DLL->com_device_fclose(index()) != 0; }

}  // namespace corvane
