#include "image/burn_fit.h"

#include "image/up_file.h"
#include "runtime/utility.h"

namespace corvane {

std::optional<std::string> chip_misfit(std::string_view image_name, std::string_view image_chip,
                                       const std::vector<device_chip>& devices) {
    std::string mismatched;
    for (const auto& device : devices) {
        if (device.chip.empty() || device.chip == image_chip) continue;
        mismatched += (mismatched.empty() ? "" : ", ") + escape_for_display(device.volume) + " (" +
                      escape_for_display(device.chip) + ")";
    }
    if (mismatched.empty()) return std::nullopt;
    return "the image " + escape_for_display(image_name) + " is made for " +
           escape_for_display(image_chip) + " and would be burned into " + mismatched;
}

std::optional<std::string> truncation_misfit(std::string_view image_name, byte_view up_file) {
    const auto truncation = find_up_truncation(up_file);
    if (!truncation) return std::nullopt;
    return escape_for_display(image_name) + " is truncated: its header gives an image length of " +
           std::to_string(truncation->header_length) + " bytes, the file holds " +
           std::to_string(truncation->flash_length);
}

std::optional<std::string> flash_misfit(std::string_view image_name, std::size_t image_length,
                                        std::string_view volume,
                                        std::optional<std::uint32_t> flash_size) {
    if (!flash_size || image_length <= *flash_size) return std::nullopt;
    const auto kilobytes = [](std::size_t n) { return std::to_string((n + 1023) / 1024); };
    return "the image " + escape_for_display(image_name) + " needs " + kilobytes(image_length) +
           " KB of flash, the flash of " + escape_for_display(volume) + " holds " +
           kilobytes(*flash_size) + " KB";
}

}  // namespace corvane
