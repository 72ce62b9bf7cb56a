#include "runtime/device_id.h"

#include <chrono>

#include "runtime/burn_settings.h"

namespace corvane {
namespace {

std::string pad_right(std::string text, std::size_t width) {
    if (text.size() < width) text.append(width - text.size(), '-');
    return text;
}

}  // namespace

std::string compose_device_id(const json& settings, const bt_address& address) {
    const device_id_fields fields = device_id_fields_of(settings);
    std::string stamp = "000000";
    if (factory_mode(settings)) {
        auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
        std::string digits = std::to_string(millis % 1000000);
        stamp = std::string(6 - digits.size(), '0') + digits;
    }
    return pad_right(fields.customer_code, 6) + pad_right(fields.product_code, 6) +
           pad_right(fields.chip_model, 10) + pad_right(fields.product_model, 16) + address.plain() +
           stamp + "--------";
}

}  // namespace corvane
