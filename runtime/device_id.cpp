#include "runtime/device_id.h"

#include <chrono>
#include <string_view>

#include "runtime/utility.h"

namespace corvane {
namespace {

std::string pad_right(std::string text, std::size_t width) {
    if (text.size() < width) text.append(width - text.size(), '-');
    return text;
}

}  // namespace

std::string compose_device_id(const json& settings, const bt_address& address) {
    const auto text_setting = [&settings](std::string_view key) {
        const json value = dict_read(settings, {key});
        return value.is_string() ? value.get<std::string>() : std::string();
    };
    std::string stamp = "000000";
    if (text_setting("cfg_mode") == "fac") {
        auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
        std::string digits = std::to_string(millis % 1000000);
        stamp = std::string(6 - digits.size(), '0') + digits;
    }
    return pad_right(text_setting("customer_code"), 6) +
           pad_right(text_setting("product_code"), 6) + pad_right(text_setting("chip_model"), 10) +
           pad_right(text_setting("product_model"), 16) + address.plain() + stamp + "--------";
}

}  // namespace corvane
