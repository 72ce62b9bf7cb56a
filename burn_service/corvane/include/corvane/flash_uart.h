#pragma once
// The burn job for one device of a production fixture, reached over its own
// burn port through a UART bridge library (COM for tz4101, COM_4106 for
// tz4106): RAM loader download and start, the switch to the burn bit rate,
// RF check, gyroscope offsets, the new identity, chip erase, the image
// written from its last 4096-byte piece down, and the byte-sum check; for a
// package then the files of the device's file store. Progress goes out as
// start_bron_update events with the slot's index.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "corvane/chip_profile.h"
#include "corvane/com_dll_loader.h"
#include "corvane/flash.h"
#include "runtime/burn_settings.h"

namespace corvane {

class flash_uart : public flash {
public:
    static constexpr std::uint32_t piece_size = 4096;
    static constexpr int boot_bit_rate = 115200;
    static constexpr int rf_polls = 50;

    // Takes the chip from the burn file (a package counts as tz4106), makes
    // the chip's binding and opens the slot's connection at 115200 bit/s.
    // `com_port` is the burn port's device path. Keeps rf_check and
    // gyroscope_check of `made_with` for the job's life, re-burns included.
    flash_uart(data_notifyer& bus, config_json_file& config, const job_parameters& made_with,
               int index, std::string com_port, const std::string& up_file_path);
    // The same, made with the settings in force in `config` now.
    flash_uart(data_notifyer& bus, config_json_file& config, int index, std::string com_port,
               const std::string& up_file_path);
    ~flash_uart() override;

    // Clears the per-burn results and opens the slot's connection again at
    // 115200 bit/s (before a re-burn). The identity stays.
    void reinit();
    // The boot ROM handshake, right after the slot was powered on.
    bool sync_boot();

    // The burn at the bit rate in force now.
    void download_only(const std::string& up_file_path) override;
    // The burn at the bit rate of `parameters`.
    void download_only(const std::string& up_file_path, const job_parameters& parameters);
    // One chip erase, without events.
    void erase_only() override;
    bool erase_chip();
    // No read-back over UART.
    void upload_only(const std::string& up_file_path) override;

    partition_result set_partiton(int first_percent, int second_percent) override;
    bool fopen(const bytes& device_path) override;
    bool fwrite(const bytes& content) override;
    bool fclose() override;

    // The steps of a download; each false on failure with error_code set.
    // The preparation ends by switching to `bit_rate` (none: error 1011).
    bool _download_prepare(std::optional<std::int32_t> bit_rate);
    bool _rf_check_only();
    bool _gyro_check();
    bool _download_flash(const bytes& up_content);
    bool _download_only(const burn_image& image);

    const std::string& com_port() const { return com_port_; }
    std::string device_name() const override { return com_port_; }
    const com_dll_loader& binding() const { return *UR_DLL; }

private:
    bool bridge_usable();
    // Closes the slot's connection and opens it again at `bit_rate`.
    void open_connection(int bit_rate);

    std::string com_port_;
    const chip_profile* profile_ = nullptr;
    std::unique_ptr<com_dll_loader> UR_DLL;  // the chip's UART bridge library
    bool download_is_ex = false;             // the burn is a package's: its file store follows
    // From the record the job was made with.
    bool rf_check_ = false;
    bool gyro_check_ = false;
};

}  // namespace corvane
