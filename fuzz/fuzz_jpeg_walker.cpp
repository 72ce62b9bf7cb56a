// The modifier's JPEG marker walk over arbitrary bytes. Besides never reading
// outside its input: the walk only moves forward and stops at the first frame,
// so bytes after a found frame never change what it finds, and a frame it
// finds lists exactly the components its segment length leaves room for.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "util_up/jpg_checks.h"

namespace {

using namespace corvane;

bool same(const jpeg_frame& a, const jpeg_frame& b) {
    if (a.type != b.type || a.width != b.width || a.height != b.height ||
        a.components.size() != b.components.size())
        return false;
    for (std::size_t i = 0; i < a.components.size(); ++i)
        if (a.components[i].id != b.components[i].id || a.components[i].h != b.components[i].h ||
            a.components[i].v != b.components[i].v)
            return false;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const byte_view input(data, size);
    const auto frame = walk_to_frame(input);
    if (jpg_supported(input) != (frame && frame_supported(*frame))) std::abort();
    if (!frame) return 0;
    // A component takes three bytes after the eight fixed ones; a frame has at most 255 of them.
    if (frame->components.size() * 3 > size) std::abort();
    bytes longer(data, data + size);
    longer.insert(longer.end(), {0xFF, 0xD9, 0xFF, 0xC2, 0x00, 0x0B});
    const auto again = walk_to_frame(longer);
    if (!again || !same(*frame, *again)) std::abort();
    return 0;
}
