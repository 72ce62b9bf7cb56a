/*
 * Turns stored settings into a forecast of a burn, without changing them. The mode flags come
 * first, since they decide whether a misfit setting counts as a problem or a warning. Identities
 * are filled in last, and only when addresses are allocated, do not come from a line lease, and
 * both base and counter fit.
 */
#include "burn_plan.h"

#include "runtime/bt_address.h"
#include "runtime/burn_settings.h"
#include "runtime/config_json_file.h"
#include "runtime/device_id.h"
#include "runtime/setting_check.h"
#include "runtime/utility.h"

namespace corvane::cli {

burn_plan plan_burn(const json& settings, std::size_t devices, bool on_line) {
    burn_plan plan;
    // The flags keep their false defaults here; the one problem is what tells the caller the plan
    // is unusable.
    if (!settings.is_object()) {
        plan.problems.push_back("no settings");
        return plan;
    }
    // Read as a burn request reads them.
    const job_parameters parameters = job_parameters_of(settings);
    plan.erases = parameters.erase_only;
    plan.allocates = !plan.erases && parameters.rf_check;
    plan.from_line_lease = plan.allocates && on_line;
    // The address base and counter fail the burn when it allocates; any other
    // setting that does not fit is read as its default or not read by a burn.
    bool identity_fits = true;
    for (auto it = settings.begin(); it != settings.end(); ++it) {
        if (it.key() == "bron_up_file_url") continue;  // the image is checked on its own
        const json value = setting_in_force(it.value());
        const auto problem = setting_value_problem(settings, it.key(), value);
        if (!problem) continue;
        const std::string text = bad_setting_text(it.key(), shown_setting_value(value), *problem);
        // Under a line lease a bad counter is only a warning, as the burn does not read it; a bad
        // base still counts.
        const bool identity = it.key() == "firmware_bt_addr" ||
                              (it.key() == "firmware_bt_incr" && !plan.from_line_lease);
        if (identity) identity_fits = false;
        (identity && plan.allocates ? plan.problems : plan.warnings).push_back(text);
    }
    if (!plan.allocates || !identity_fits || plan.from_line_lease) return plan;

    const auto base = address_base(settings);
    const auto counter = address_counter(settings);
    if (!base || !counter) return plan;
    const auto first = bt_address::parse_digits(*base);
    for (std::size_t i = 0; i < devices; ++i) {
        // With a stored counter of 7 and three devices, the planned counters are 7, 8 and 9.
        const long long at = *counter + static_cast<long long>(i);
        const auto address = first ? first->plus(at) : std::nullopt;
        if (!address) {
            plan.problems.push_back("no address for device " + std::to_string(i + 1) + " of " +
                                    std::to_string(devices) + ": base " +
                                    escape_for_display(*base) + " + counter " +
                                    std::to_string(at) + " passes FF:FF:FF:FF:FF:FF");
            // Later devices would need still higher counters, so one problem is enough; identities
            // planned before it stay in the list.
            break;
        }
        plan.identities.push_back({at, address->text(), compose_device_id(settings, *address)});
    }
    return plan;
}

}  // namespace corvane::cli
