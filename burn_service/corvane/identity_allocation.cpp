#include "corvane/identity_allocation.h"

#include "records/records_db.h"
#include "records/station_records.h"
#include "runtime/bt_address.h"
#include "runtime/burn_settings.h"
#include "runtime/device_id.h"
#include "runtime/utility.h"

namespace corvane {

namespace {

// The identity of `address`, `counter` past the base.
bt_allocation identity_of(const json& settings, const bt_address& address, long long counter) {
    bt_allocation result;
    result.plain = address.plain();
    result.with_colon = address.text();
    const auto reversed = address.little_endian();
    result.reversed.assign(reversed.begin(), reversed.end());
    result.counter = std::to_string(counter + 1);
    result.device_id = compose_device_id(settings, address);
    return result;
}

std::string earlier_of(const allocation_outcome& outcome) {
    return "device " + escape_for_display(outcome.earlier_device_id) + " at " + outcome.earlier_time + " (" +
           escape_for_display(outcome.earlier_process) + ")";
}

}  // namespace

// On a line's server: the next address of the station's lease of the line's
// base; firmware_bt_incr is neither read nor moved. Without a lease (none to
// be had, the server away) no address is safe on the line: fails closed in
// either mode.
allocation_result identity_allocator::allocate_leased(station_records& records, const json& settings,
                                                      const bt_address& base, const std::string& device) {
    allocation_result out;
    const std::string mode = config_mode(settings);
    std::optional<bt_allocation> result;
    const auto leased = records.allocate_leased(base.text(), factory_mode(settings), [&](long long counter) {
        const auto address = base.plus(counter);
        if (!address) return std::optional<allocation_row>();
        result = identity_of(settings, *address, counter);
        return std::optional<allocation_row>({result->with_colon, result->device_id, base.text(), counter, mode});
    });
    const auto& outcome = leased.outcome;
    switch (outcome.what) {
        case allocation_outcome::recorded:
            if (leased.queued)
                console_line("Warning: device " + device + ": the line's server is away; address " +
                             result->with_colon + " is kept in the station's outbox until it is back");
            result->allocation_id = outcome.id;
            out.allocation = result;
            return out;
        case allocation_outcome::reused:
            console_line("Warning: address " + result->with_colon + " was given to " + earlier_of(outcome) +
                         "; given again to device " + device + " and recorded as a reuse");
            result->allocation_id = outcome.id;
            out.allocation = result;
            return out;
        case allocation_outcome::refused:
            out.refusal = "address " + result->with_colon + " was already given to " + earlier_of(outcome);
            console_line("Error: device " + device + " refused: " + out.refusal +
                         "; the next device takes the next address of the lease");
            return out;
        case allocation_outcome::not_saved:
        case allocation_outcome::unavailable:
            break;
    }
    console_line("Error: no address allocated for device " + device + ": " + outcome.why);
    out.records_trouble_told = true;
    return out;
}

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
    if (!base) return out;
    const auto first = bt_address::parse_digits(*base);
    if (!first) return out;
    station_records* station = station_records::beside(store_.path());
    if (station && station->on_line()) return allocate_leased(*station, settings, *first, device);
    const auto counter = address_counter(settings);
    if (!counter) return out;
    const auto address = first->plus(*counter);
    if (!address) return out;
    bt_allocation result = identity_of(settings, *address, *counter);
    // An address whose counter step is not on disk would be handed out again
    // after a restart: it is never given to a device.
    auto save_counter = [&] {
        if (save_address_counter(store_, result.counter)) return true;
        console_line("Error: no address allocated for device " + device +
                     ": the address counter cannot be saved");
        return false;
    };
    if (!station) {
        if (save_counter()) out.allocation = result;
        return out;
    }

    const std::string mode = config_mode(settings);
    const bool factory = factory_mode(settings);
    const auto outcome =
        station->allocate({result.with_colon, result.device_id, *base, *counter, mode}, factory, save_counter);
    const std::string earlier = earlier_of(outcome);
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
