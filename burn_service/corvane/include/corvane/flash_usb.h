#pragma once
// The burn job for one device attached over USB: vendor command blocks through
// the mass-storage bridge, progress as start_bron_update events.

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "corvane/chip_profile.h"
#include "corvane/flash.h"
#include "flash_id.h"
#include "runtime/burn_settings.h"
#include "usb_commands.h"

namespace corvane {

class mass_storage_dll_loader;

// The progress text of a developer burn without calibration: it gives no new
// Bluetooth address.
inline constexpr const char* no_address_note =
    "no address given: rf_check is off, the device keeps its own address and device id";

class flash_usb : public flash {
public:
    // Keeps rf_check and restore_factory of `made_with` for the job's life and
    // reads the RAM programs of the device's chip from the engine folder. A
    // missing program is reported on the console here; every request then
    // ends at once with error 1009.
    flash_usb(data_notifyer& bus, config_json_file& config, const job_parameters& made_with,
              const mass_storage_dll_loader& bridge, int index, std::string pid, std::string vid,
              std::string path, std::string volume, std::string serial);
    // The same, made with the settings in force in `config` now.
    flash_usb(data_notifyer& bus, config_json_file& config, const mass_storage_dll_loader& bridge,
              int index, std::string pid, std::string vid, std::string path,
              std::string volume, std::string serial);

    partition_result set_partiton(int first_percent, int second_percent) override;
    bytes _upload_only(std::uint32_t address, std::uint32_t length) override;
    void download_only(const std::string& up_file_path) override;
    // The burn; without `force` an image made for another chip than the
    // device's, or one cut short, is refused (error 1209) before the device
    // is touched. An image longer than the device's flash is refused (1210)
    // whatever `force` says.
    void download_image(const std::string& up_file_path, bool force);
    void erase_only() override;
    // Reads back as much flash as the settings in force now name.
    void upload_only(const std::string& up_file_path) override;
    // Reads back flash_size_kb of `parameters` (less when the device's flash is smaller).
    void upload_only(const std::string& up_file_path, const job_parameters& parameters);

    // Primitives (one command block each).
    void system_init();
    void system_reset();
    std::string system_flash_id();
    flash_id read_flash_id();
    std::optional<std::uint16_t> get_crc_16(std::uint32_t address, std::uint32_t length);
    std::optional<bytes> read_bytes(std::uint32_t address, std::uint32_t length);
    bool erase_4K(std::uint32_t address);
    bool erase_64K(std::uint32_t address);
    bool write_page(byte_view data, std::uint32_t address);
    bool write_page_2(byte_view data, std::uint32_t address);
    bool run_ram(byte_view data, std::uint32_t load_address, std::uint32_t start_address);
    bool run_ram_only(std::uint32_t start_address);

    // system_init, then the flash id, reported as "Flash data ID: ..." at `percent`.
    flash_id announce_flash_id(int percent);
    // The flash from `address` in 8 KB reads (length 0 reads 2 MB); the bytes
    // read until the first failed read (error 1007).
    bytes read_flash_range(std::uint32_t address, std::uint32_t length);

    // Writes one block with up to three attempts (erase, write, verify); the
    // success message, or null when every attempt failed.
    std::optional<std::string> write_block(std::uint32_t address, byte_view block);
    // Writes the image from its last 64 KB block down to block 0.
    void _download_only(const burn_image& image);
    // Copies a program into RAM piece by piece through the tz4106 loading stub.
    void _tz4106_download_path(byte_view program, std::uint32_t destination,
                               std::uint32_t start_address);
    // Frequency-drift calibration; false on failure (error_code set).
    bool _rf_check_only();

    // Name of the first RAM program file that could not be read, or "".
    const std::string& missing_program() const { return missing_program_; }

private:
    // One command with an `in` data phase (receive) or an `out` one (send);
    // `pause` sleeps 2 ms first. True when the bridge reports success.
    bool receive(const usb_command& command, std::span<std::uint8_t> data, bool pause);
    bool send(const usb_command& command, byte_view data, bool pause);
    bool send_plain(const usb_command& command, bool pause = true);
    bool refuse_without_programs();
    void refuse_image(int code, const std::string& why);
    void load_programs();

    const mass_storage_dll_loader& bridge_;
    const chip_profile* profile_ = nullptr;  // null for a chip we do not know
    // The profile's RAM programs, from their offsets on (empty when the chip has none).
    bytes flash_program_;
    bytes rf_program_;
    bytes restart_program_;
    bytes loading_stub_;    // the loading path's copy stub (whole file, <= 124 bytes)
    bytes loaded_program_;
    std::string missing_program_;
    // From the record the job was made with.
    bool rf_check_ = false;         // calibrate and give the device a new identity
    bool restore_factory_ = false;  // an engineering burn adds restore_factory = 1
};

}  // namespace corvane
