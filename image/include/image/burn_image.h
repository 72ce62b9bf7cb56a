#pragma once
// The flash image one device is burned with: the bytes of the image, shared
// read-only by every device that burns it, with the device's own PSM area in
// place of the image's. Only the area belongs to the device, so a burn into
// many devices holds the image once.

#include <cstddef>
#include <cstdint>
#include <optional>

#include "image/bytes.h"

namespace corvane {

class burn_image {
public:
    // The image as it is. `flash` must outlive this object.
    explicit burn_image(byte_view flash) : flash_(flash) {}
    // The image with `area` at `address`: the image's bytes before the address
    // (0xFF up to it when the image is shorter), the area, then whatever of the
    // image lies behind the area's end. `flash` must outlive this object.
    burn_image(byte_view flash, std::uint32_t address, bytes area);

    std::size_t size() const;
    // Bytes [offset, offset + length) of the image (the caller keeps within
    // size()): a view of the shared bytes when the range holds none of the
    // device's own, else the range composed into `scratch`.
    byte_view range(std::size_t offset, std::size_t length, bytes& scratch) const;
    // The whole image in one buffer of its own.
    bytes to_bytes() const;

private:
    byte_view flash_;
    std::optional<std::uint32_t> address_;  // none: the image as it is
    bytes area_;
};

}  // namespace corvane
