#pragma once
// Whether an image may go into a device as it is. A burn of an image made for
// another chip, or of an image cut short, "succeeds" and leaves a device that
// does not start (or the end of its flash as it was); an image longer than the
// device's flash cannot be written whole. The USB burn job checks every device
// before it touches it; clients that want to refuse before anything starts
// (the command line, for all devices at once) ask the same functions.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "image/bytes.h"

namespace corvane {

// A device as the check sees it: its volume name and its chip ("" when its
// serial number names none; such a device is not checked).
struct device_chip {
    std::string volume;
    std::string chip;
};

// "the image NAME is made for tz4101 and would be burned into sim5 (tz4106),
// ..." naming every device of another chip; null when there is none.
std::optional<std::string> chip_misfit(std::string_view image_name, std::string_view image_chip,
                                       const std::vector<device_chip>& devices);

// "NAME is truncated: its header gives an image length of N bytes, the file
// holds M" when the up file content holds less flash image than its header
// names; null otherwise.
std::optional<std::string> truncation_misfit(std::string_view image_name, byte_view up_file);

// "the image NAME needs N KB of flash, the flash of VOLUME holds M KB" when
// `image_length` bytes do not fit into a flash of `flash_size` bytes; null
// when they do or the size is unknown.
std::optional<std::string> flash_misfit(std::string_view image_name, std::size_t image_length,
                                        std::string_view volume,
                                        std::optional<std::uint32_t> flash_size);

}  // namespace corvane
