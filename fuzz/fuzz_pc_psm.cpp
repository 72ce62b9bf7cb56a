// The wrap-buffer bridge over arbitrary PSM areas, wrap lengths and wrap
// buffers.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "brindle.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // The bridge prints every variable; keep the fuzzer's console quiet.
    if (!std::freopen("/dev/null", "w", stdout))
        return 0;
    return 0;
}

namespace {

int32_t init(std::vector<uint8_t>& area, std::vector<uint8_t>& wrap)
{
    return pc_psm_init(0, area.data(), static_cast<uint32_t>(area.size()), wrap.data(),
                       static_cast<uint32_t>(wrap.size()));
}

int32_t uninit(std::vector<uint8_t>& area, std::vector<uint8_t>& wrap)
{
    return pc_psm_uninit(0, area.data(), static_cast<uint32_t>(area.size()), wrap.data(),
                         static_cast<uint32_t>(wrap.size()));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 3)
        return 0;
    const uint8_t mode = data[0];
    const uint32_t wrap_length = static_cast<uint32_t>(data[1]) * 97;
    const uint8_t* payload = data + 2;
    const size_t payload_size = size - 2;

    if (mode & 1) {
        // Arbitrary area bytes: unpack, pack back, unpack again.
        std::vector<uint8_t> area(payload, payload + payload_size);
        std::vector<uint8_t> wrap(wrap_length);
        if (init(area, wrap) == 0 && uninit(area, wrap) == 0)
            init(area, wrap);
    } else {
        // Arbitrary wrap bytes packed into an erased area of two to four sectors.
        std::vector<uint8_t> area(4096u * (2 + (mode >> 1) % 3), 0xFF);
        std::vector<uint8_t> wrap(payload, payload + payload_size);
        std::vector<uint8_t> first(8);
        if (init(area, first) != 0 || uninit(area, wrap) != 0)
            return 0;
        std::vector<uint8_t> out(area.size());
        init(area, out);
    }
    return 0;
}
