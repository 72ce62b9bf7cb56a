/*
 * Rewrites a dial in memory from a finished plan: fixed_dial copies the file, lets the helpers
 * edit the header, entry table and one resource record in place, then cuts the copy and appends
 * the pixels. The header's total length links the steps, so video removal runs first and the
 * background step starts from the shortened length. The buffer keeps its full size until the final
 * cut, so the plan's offsets stay usable.
 */
#include "dial_conversion.h"

#include <algorithm>
#include <limits>

#include "byte_reader.h"
#include "quillet/dial_format.h"
#include "quillet/jpeg_to_rgb565.h"

namespace corvane::dial {
namespace {

class dial_image {
public:
    explicit dial_image(std::span<const std::uint8_t> file) : bytes_(file.begin(), file.end()) {}

    std::uint32_t u32(std::size_t offset) const { return byte_reader{bytes_}.u32(offset); }
    // Writes with no bounds check: the offset and the three bytes after it must lie inside the
    // copy.
    void set_u32(std::size_t offset, std::uint32_t value) { put_u32(bytes_.data() + offset, value); }
    std::uint32_t entry(std::size_t k) const { return u32(header_size + 4 * k); }
    void set_entry(std::size_t k, std::uint32_t value) { set_u32(header_size + 4 * k, value); }
    std::uint32_t total_length() const { return u32(header_total_length); }
    std::vector<std::uint8_t>& bytes() { return bytes_; }

private:
    std::vector<std::uint8_t> bytes_;
};

// The video is the file's tail; everything that pointed into it now points at the end.
void remove_video(dial_image& image, const dial_plan& plan) {
    const std::uint32_t length = image.total_length() - plan.video_length;
    image.set_u32(header_total_length, length);
    for (std::uint32_t k = 0; k < plan.entry_count; ++k) {
        if (image.entry(k) > length) {
            image.set_entry(k, length);
        }
    }
}

// Appends the pixels as resource B's data and describes them in B's record.
// Returns false (image untouched) when the background does not decode or the
// dial would outgrow its 32-bit lengths.
bool append_background(dial_image& image, const dial_plan& plan, std::vector<std::uint8_t>& pixels) {
    if (plan.background_length == 0) {  // nothing to decode
        return false;
    }
    rgb565_picture picture;
    if (!jpeg_to_rgb565(image.bytes().data() + plan.background_offset, plan.background_length, picture)) {
        return false;
    }
    const std::uint64_t pixel_count = std::uint64_t{picture.width} * picture.height;
    const std::uint64_t pixel_bytes = 2 * pixel_count;
    // One operand is 64-bit, so the sum cannot wrap before the comparison. Edits start only after
    // this test.
    if (image.total_length() + pixel_bytes > std::numeric_limits<std::uint32_t>::max()) {
        return false;
    }
    const auto added = static_cast<std::uint32_t>(pixel_bytes);
    image.set_u32(header_background_id, plan.target_id);
    image.set_u32(header_total_length, image.total_length() + added);
    // B and the entries before it keep their place; a 240 x 240 picture moves each later entry by
    // 115200.
    for (std::uint32_t k = std::uint32_t{plan.target_id} + 1; k < plan.entry_count; ++k) {
        image.set_entry(k, image.entry(k) + added);
    }
    std::uint8_t* record = image.bytes().data() + plan.target_record;
    record[resource_type] = resource_rgb565;
    record[resource_format] = format_rgb565;
    const std::uint32_t old_word = image.u32(plan.target_record + resource_packed_word);
    // Keeps bits 5 to 9 and sets the low five to 4; width goes to bits 10 to 20, height to 21 and
    // up. For 240 x 240 with the kept bits clear: 0x1E03C004.
    const std::uint32_t word = (old_word & 0x3E0) | 4 | (std::uint32_t{plan.view_width} & 0x7FF) << 10 |
                               std::uint32_t{plan.view_height} << 21;
    put_u32(record + resource_packed_word, word);

    pixels.resize(pixel_bytes);
    for (std::uint64_t i = 0; i < pixel_count; ++i) {
        put_u16(pixels.data() + 2 * i, picture.pixels[i]);
    }
    return true;
}

}  // namespace

std::vector<std::uint8_t> fixed_dial(std::span<const std::uint8_t> file, const dial_plan& plan) {
    dial_image image{file};
    if (plan.has_video) {
        remove_video(image, plan);
    }
    // Read before the append raises the header's length, because the pixels start here.
    const std::uint32_t kept = image.total_length();
    std::vector<std::uint8_t> pixels;
    if (plan.has_background) {
        append_background(image, plan, pixels);
    }
    std::vector<std::uint8_t>& out = image.bytes();
    out.resize(kept);
    out.insert(out.end(), pixels.begin(), pixels.end());
    // A plain return would copy the vector, as out is a reference.
    return std::move(out);
}

}  // namespace corvane::dial
