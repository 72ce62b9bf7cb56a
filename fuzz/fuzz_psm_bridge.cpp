// The PSM image bridge over arbitrary up files and arbitrary device areas:
// locate, unpack through brindle, write the same variables back, rebuild.
#include <cstdint>
#include <cstdio>

#include "image/psm_dll.h"
#include "platform/shared_library.h"
#include "runtime/layout.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Every bridge loads and unloads brindle; one reference held for the whole
    // run keeps its instrumented counters mapped while libFuzzer reads them.
    static const corvane::platform::shared_library pinned(corvane::layout::BRINDLE_DLL_PATH_NAME());
    // brindle prints every variable it unpacks; keep the fuzzer's console quiet.
    if (!std::freopen("/dev/null", "w", stdout)) return 0;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const corvane::byte_view input(data, size);
    if (auto bridge = corvane::psm_dll::create(0, input, {})) {
        const auto vars = bridge->get_vars();
        if (bridge->set_vars(vars)) {
            if (const auto rebuilt = bridge->get_up_file_data()) corvane::psm_dll::create(0, *rebuilt, {});
        }
    }
    if (auto device = corvane::psm_dll::create(1, {}, input)) device->get_vars();
    return 0;
}
