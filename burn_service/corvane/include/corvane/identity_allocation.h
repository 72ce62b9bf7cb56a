#pragma once
// Identity allocation: the next Bluetooth address of the store's base and
// counter and its device id, given out under the store's cross-process lock
// in the step that records the address in the burn records and saves the
// counter.

#include <cstdint>
#include <optional>
#include <string>

#include "image/bytes.h"
#include "runtime/config_json_file.h"

namespace corvane {

class bt_address;
class station_records;

// The result of one address allocation.
struct bt_allocation {
    std::string plain;       // "AAAAAAAAA123"
    std::string with_colon;  // "AA:AA:AA:AA:A1:23"
    bytes reversed;          // 23 A1 AA AA AA AA
    std::string counter;     // counter after the allocation, decimal text
    std::string device_id;   // composed under the same lock, as recorded
    std::optional<std::int64_t> allocation_id;  // its burn records row, when recorded
};

// What an allocation came to.
struct allocation_result {
    std::optional<bt_allocation> allocation;  // null: no address for the device
    // Why the records refused the address (it was given out before), for the
    // operation's record; "" otherwise.
    std::string refusal;
    // The console was told that the burn records cannot be written.
    bool records_trouble_told = false;
};

class identity_allocator {
public:
    // Allocates from `store`, recording in the burn records beside its file
    // (a store without a file records nowhere).
    explicit identity_allocator(config_json_file& store) : store_(store) {}

    // Allocates base + counter under the store's lock (held across processes,
    // the counter reloaded under it) and saves counter + 1, recording the
    // allocation in the burn records in the same step; `device` names the
    // device in console lines. No address (counter untouched) when the base
    // or counter cannot be read, the address would pass FF:FF:FF:FF:FF:FF,
    // the store cannot be locked or the new counter cannot be saved. An
    // address the records show as given out before is refused in factory
    // mode (and so is every address when the records cannot be written
    // there); in developer mode it is given again with a warning and
    // recorded as a reuse. On a line's PostgreSQL server the address comes
    // from the station's lease of the base instead (docs/records.md).
    allocation_result allocate(const std::string& device);

private:
    // `settings`: the store's copy taken under the allocation's hold.
    allocation_result allocate_leased(station_records& records, const json& settings, const bt_address& base,
                                      const std::string& device);

    config_json_file& store_;
};

}  // namespace corvane
