#pragma once
// One simulated USB device: answers the vendor command blocks like the chip's
// boot ROM and the RAM programs running on it would, over a NOR flash file.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "dravis_wire/frame.h"
#include "usb/nor_flash.h"
#include "usb/ram_programs.h"
#include "usb/usb_device_options.h"

namespace corvane::sim {

struct usb_reply {
    bool ok = false;
    std::vector<std::uint8_t> data;  // `in` data when ok
    bool unplug = false;             // the device leaves after this command
};

// Addresses of the device's RAM and of the tz4106 loading page.
inline constexpr std::uint32_t ram_base = 0x800000;
inline constexpr std::uint32_t ram_size = 0x80000;
inline constexpr std::uint32_t loading_page_flash_address = 0x3FB000;
inline constexpr std::uint32_t loading_page_ram_address = 0x800E80;
inline constexpr std::uint32_t loading_page_size = 256;

class usb_device {
public:
    usb_device(std::string volume, usb_device_options options, std::unique_ptr<nor_flash> flash,
               const std::filesystem::path& log_file);
    ~usb_device();
    usb_device(const usb_device&) = delete;
    usb_device& operator=(const usb_device&) = delete;

    const std::string& volume() const { return volume_; }
    const usb_device_options& options() const { return options_; }

    // Runs one command; thread-safe (commands of one device run one at a time).
    usb_reply execute(const sim_wire::command_request& request);

private:
    struct outcome {
        bool ok = false;
        std::vector<std::uint8_t> data;
        std::string detail;  // extra words for the command log
        std::chrono::microseconds busy{0};
    };

    outcome dispatch(std::uint8_t opcode, const sim_wire::command_request& request);
    outcome init(const sim_wire::command_request& request);
    outcome read_id();
    outcome erase(std::uint32_t address, std::uint32_t sector_size);
    outcome erase_chip();
    outcome write_page(const sim_wire::command_request& request);
    outcome program_flash(const sim_wire::command_request& request);
    outcome read(const sim_wire::command_request& request);
    outcome write_ram(const sim_wire::command_request& request);
    outcome run_ram(std::uint32_t address);
    outcome copy_loading_piece();
    outcome start_rf_check();
    outcome read_rf_check();
    outcome crc(const sim_wire::command_request& request);
    outcome chip_ver();
    void reset();

    bool runs(ram_program_role role) const { return running_ == role; }
    bool runs_rf_program() const;
    std::string_view program_family() const;
    std::optional<std::span<std::uint8_t>> ram_at(std::uint32_t address, std::uint32_t length);
    std::chrono::microseconds transfer_time(std::size_t bytes) const;
    void log(const std::string& line);

    const std::string volume_;
    const usb_device_options options_;
    const std::unique_ptr<nor_flash> flash_;
    int log_fd_ = -1;

    std::mutex mutex_;
    std::uint64_t commands_ = 0;
    usb_faults faults_left_;
    bool initialised_ = false;
    std::optional<ram_program_role> running_;
    std::vector<std::uint8_t> ram_;
    bool rf_started_ = false;
    std::uint32_t rf_polls_left_ = 0;
};

}  // namespace corvane::sim
