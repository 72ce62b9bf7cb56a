/*
 * Prepares the settings that addresses are drawn from and reads back the address a device really
 * holds. The image gives only the place and size of the PSM area; the value itself comes from the
 * device's flash.
 */
#include "support/burned_identity.h"

#include <cstdio>
#include <fstream>

#include "image/psm_dll.h"
#include "image/up_file.h"
#include "runtime/config_json_file.h"

namespace corvane::testing {

void write_identity_store(const std::filesystem::path& file, json table) {
    table["firmware_bt_addr"] = "AA:AA:AA:AA:A1:23";
    table["rf_check"]["current"] = true;
    std::ofstream(file) << config_file_text(table);
}

std::string burned_address(const sim_process& sim, const std::string& volume,
                           const std::filesystem::path& image) {
    bytes content = read_file(image);
    auto located = get_psm_from_flash(up_flash_image(content));
    if (!located) return "";
    bytes flash = sim.flash_of(volume);
    // Flash shorter than the area's end would make the iterators below run past it.
    if (flash.size() < located->address + located->area.size()) return "";
    bytes area(
        flash.begin() + located->address,
        flash.begin() + located->address + static_cast<std::ptrdiff_t>(located->area.size()));
    auto bridge = psm_dll::create(31, {}, area);
    if (!bridge) return "";
    std::string out;
    for (const auto& v : bridge->get_vars()) {
        if (std::string(v.name.begin(), v.name.end()) != "bt_addr" || v.value.size() != 6) continue;
        out.clear();
        // The address is stored last byte first: 23 A1 AA AA AA AA prints as AA:AA:AA:AA:A1:23.
        for (int i = 5; i >= 0; --i) {
            char pair[4];
            std::snprintf(pair, sizeof pair,
                          i == 0 ? "%02X" : "%02X:", v.value[static_cast<size_t>(i)]);
            out += pair;
        }
    }
    return out;
}

}  // namespace corvane::testing
