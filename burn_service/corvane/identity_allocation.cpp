#include "corvane/identity_allocation.h"

#include "records/records_db.h"
#include "runtime/bt_address.h"
#include "runtime/burn_settings.h"
#include "runtime/device_id.h"
#include "runtime/utility.h"

namespace corvane {

allocation_result identity_allocator::allocate(const std::string& device) {
    allocation_result out;
    // The hold reloads the counter other processes saved, and keeps them from
    // allocating until this allocation is saved.
    auto hold = store_.lock();
    if (!hold.across_processes()) {
        console_line("Error: no address allocated for device " + device +
                     ": the configuration store cannot be locked (" + hold.why() + ")");
        return out;
    }
    // One copy, under the hold: the base, the counter and the device id's
    // fields of this allocation belong together.
    const json settings = store_.get_all();
    const auto base = address_base(settings);
    const auto counter = address_counter(settings);
    if (!base || !counter) return out;
    const auto first = bt_address::parse_digits(*base);
    const auto address = first ? first->plus(*counter) : std::nullopt;
    if (!address) return out;

    bt_allocation result;
    result.plain = address->plain();
    result.with_colon = address->text();
    const auto reversed = address->little_endian();
    result.reversed.assign(reversed.begin(), reversed.end());
    result.counter = std::to_string(*counter + 1);
    result.device_id = compose_device_id(settings, *address);
    // An address whose counter step is not on disk would be handed out again
    // after a restart: it is never given to a device.
    auto save_counter = [&] {
        if (save_address_counter(store_, result.counter)) return true;
        console_line("Error: no address allocated for device " + device +
                     ": the address counter cannot be saved");
        return false;
    };
    records_db* records = records_db::beside(store_.path());
    if (!records) {
        if (save_counter()) out.allocation = result;
        return out;
    }

    const std::string mode = config_mode(settings);
    const bool factory = factory_mode(settings);
    const auto outcome = records->allocate({result.with_colon, result.device_id, *base, *counter, mode},
                                           factory, save_counter);
    const std::string earlier = "device " + escape_for_display(outcome.earlier_device_id) +
                                " at " + outcome.earlier_time + " (" +
                                escape_for_display(outcome.earlier_process) + ")";
    switch (outcome.what) {
        case allocation_outcome::recorded:
            result.allocation_id = outcome.id;
            out.allocation = result;
            return out;
        case allocation_outcome::reused:
            console_line("Warning: address " + result.with_colon + " was given to " + earlier +
                         "; given again to device " + device + " and recorded as a reuse");
            out.allocation = result;
            return out;
        case allocation_outcome::refused:
            out.refusal = "address " + result.with_colon + " was already given to " + earlier;
            console_line("Error: device " + device + " refused: " + out.refusal +
                         "; the counter firmware_bt_incr is left at " + std::to_string(*counter) +
                         " (was it reset or an old configuration restored?)");
            return out;
        case allocation_outcome::not_saved:
            return out;
        case allocation_outcome::unavailable:
            break;
    }
    out.records_trouble_told = true;
    if (factory) {
        // Without the records a reuse could not be seen: factory allocation fails closed.
        console_line("Error: no address allocated for device " + device +
                     ": the burn records cannot be written (" + outcome.why + ")");
        return out;
    }
    console_line("Warning: device " + device + ": not recorded in the burn records (" +
                 outcome.why + ")");
    if (outcome.counter_saved || save_counter()) out.allocation = result;
    return out;
}

}  // namespace corvane
