// A PSM store attached over arbitrary bytes of arbitrary size and geometry:
// every object is listed and read, one is written and read back, one deleted.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "brindle.h"
#include "psm_log.h"

namespace {

std::vector<std::string> listed;

int collect(psm_module*, const char* name)
{
    listed.emplace_back(name);
    return 0;
}

void read_all(psm_module* store, const std::string& name)
{
    psm_object* object = nullptr;
    int32_t length = psm_object_open(store, name.c_str(), PSM_MODE_READ, 0, nullptr, &object);
    if (length < 0)
        return;
    uint8_t piece[50];
    while (psm_object_read(object, piece, sizeof piece) > 0) {
    }
    psm_object_close(&object);
    std::vector<uint8_t> whole(static_cast<size_t>(length) + 1);
    psm_get_variable(store, name.c_str(), whole.data(), static_cast<uint32_t>(whole.size()));
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // The library reports on standard output; keep the fuzzer's console quiet.
    if (!std::freopen("/dev/null", "w", stdout))
        return 0;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 3)
        return 0;
    // Byte 0 picks the geometry, byte 1 the value to write; the rest is the image.
    static const uint32_t sector_sizes[] = {128, 256, 1024, 4096};
    const uint32_t sector_size = sector_sizes[data[0] & 3];
    const uint32_t block_size = (data[0] & 4) && sector_size >= 128 ? sector_size / 2 : sector_size;
    const psm_config read_only{1, 0};
    const bool is_read_only = data[0] & 8;
    const uint8_t value_seed = data[1];
    // An exactly sized heap copy, so any access outside the image is caught.
    std::vector<uint8_t> image(data + 2, data + size);

    flash_desc desc{};
    desc.kind = PSM_FLASH_KIND_IMAGE;
    desc.size = static_cast<uint32_t>(image.size());
    desc.sector_size = sector_size;
    desc.block_size = block_size;
    desc.image = image.data();
    psm_module* store = nullptr;
    if (psm_module_init(&desc, &store, is_read_only ? &read_only : nullptr) != PSM_OK)
        return 0;

    listed.clear();
    psm_list_objects(store, collect);
    for (const auto& name : listed)
        read_all(store, name);

    std::vector<uint8_t> value(value_seed % 97, value_seed);
    int32_t written = psm_set_variable(store, "fuzz_value", value.data(), static_cast<uint32_t>(value.size()));
    if (written == PSM_OK) {
        std::vector<uint8_t> back(value.size() + 1);
        int32_t length = psm_get_variable(store, "fuzz_value", back.data(), static_cast<uint32_t>(back.size()));
        if (length != static_cast<int32_t>(value.size()) || std::memcmp(back.data(), value.data(), value.size()) != 0)
            std::abort(); // a committed value must read back as written
    }
    if (!listed.empty())
        psm_object_delete(store, listed.front().c_str());
    psm_module_deinit(&store);

    // Attaching again runs the recovery over what was just written.
    if (psm_module_init(&desc, &store, nullptr) == PSM_OK)
        psm_module_deinit(&store);
    return 0;
}
