/*
 * Reduces a picture to a small palette and one palette index per pixel with libimagequant. The
 * attributes are needed to create the image, both are needed to compute the result, and the result
 * yields the indices and the palette. Each handle is owned by a unique_ptr, so an early return on
 * an error releases what was created so far, and the caller gets the error number as text.
 */
#include "palette_quantizer.h"

#include <libimagequant.h>

#include <fmt/format.h>

#include <memory>

namespace corvane {
namespace {
struct attr_deleter {
    void operator()(liq_attr* p) const { liq_attr_destroy(p); }
};
struct image_deleter {
    void operator()(liq_image* p) const { liq_image_destroy(p); }
};
struct result_deleter {
    void operator()(liq_result* p) const { liq_result_destroy(p); }
};

outcome<quantized_picture> quantizer_failure(liq_error code) {
    return outcome<quantized_picture>::failure(fmt::format("the palette cannot be built (libimagequant error {})",
                                                           static_cast<int>(code)));
}
}  // namespace

outcome<quantized_picture> quantize_picture(const QImage& rgba, int colours) {
    const int width = rgba.width();
    const int height = rgba.height();
    // libimagequant wants rows without gaps; QImage rows are 4-byte aligned,
    // which RGBA8888 rows always are, so the bits can be passed as they are.
    std::unique_ptr<liq_attr, attr_deleter> attr(liq_attr_create());
    if (!attr) return quantizer_failure(LIQ_OUT_OF_MEMORY);
    if (const liq_error e = liq_set_max_colors(attr.get(), colours); e != LIQ_OK) return quantizer_failure(e);
    std::unique_ptr<liq_image, image_deleter> image(
        liq_image_create_rgba(attr.get(), rgba.constBits(), width, height, 0));
    if (!image) return quantizer_failure(LIQ_INVALID_POINTER);
    liq_result* raw_result = nullptr;
    if (const liq_error e = liq_image_quantize(image.get(), attr.get(), &raw_result); e != LIQ_OK)
        return quantizer_failure(e);
    std::unique_ptr<liq_result, result_deleter> result(raw_result);

    quantized_picture out;
    // One byte per pixel whatever the number of colours: 10 x 4 pixels take 40 bytes.
    out.indices.resize(static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
    if (const liq_error e = liq_write_remapped_image(result.get(), image.get(), out.indices.data(), out.indices.size());
        e != LIQ_OK)
        return quantizer_failure(e);
    // Asked for after the remapping, which may still adjust the palette. The entries belong to the
    // result, so they are copied before it is destroyed.
    const liq_palette* palette = liq_get_palette(result.get());
    for (unsigned i = 0; i < palette->count; ++i) {
        const liq_color& c = palette->entries[i];
        out.palette.push_back({c.r, c.g, c.b, c.a});
    }
    return out;
}

}  // namespace corvane
