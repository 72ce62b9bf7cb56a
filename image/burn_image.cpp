#include "image/burn_image.h"

#include <algorithm>

namespace corvane {

burn_image::burn_image(byte_view flash, std::uint32_t address, bytes area)
    : flash_(flash), address_(address), area_(std::move(area)) {}

std::size_t burn_image::size() const {
    if (!address_) return flash_.size();
    return std::max(flash_.size(), std::size_t{*address_} + area_.size());
}

byte_view burn_image::range(std::size_t offset, std::size_t length, bytes& scratch) const {
    if (!address_) return flash_.subspan(offset, length);
    const std::size_t area_begin = *address_, area_end = area_begin + area_.size();
    const std::size_t end = offset + length;
    // Wholly the image's own bytes: before the area (and within the image), or behind it.
    if ((end <= area_begin && end <= flash_.size()) || (offset >= area_end && end <= flash_.size()))
        return flash_.subspan(offset, length);
    scratch.resize(length);
    for (std::size_t at = offset; at < end;) {
        std::size_t upto;
        std::uint8_t* out = scratch.data() + (at - offset);
        if (at >= area_begin && at < area_end) {
            upto = std::min(end, area_end);
            std::copy_n(area_.begin() + static_cast<std::ptrdiff_t>(at - area_begin), upto - at, out);
        } else {
            // Outside the area: the image's byte, or 0xFF where the image has none.
            upto = std::min(end, at < area_begin ? area_begin : end);
            const std::size_t held = at < flash_.size() ? std::min(upto, flash_.size()) - at : 0;
            // Past the image's end there is nothing to copy (and no iterator to make).
            if (held != 0) std::copy_n(flash_.begin() + static_cast<std::ptrdiff_t>(at), held, out);
            std::fill(out + held, out + (upto - at), std::uint8_t{0xFF});
        }
        at = upto;
    }
    return scratch;
}

bytes burn_image::to_bytes() const {
    bytes out;
    const auto whole = range(0, size(), out);
    if (whole.data() != out.data()) out.assign(whole.begin(), whole.end());
    return out;
}

}  // namespace corvane
