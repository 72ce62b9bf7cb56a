/*
 * Lets a station go on recording while the central server is away. With a PostgreSQL location,
 * operations and verdicts go into the station's own file first and are then sent to the server in
 * batches; otherwise own_ is null and calls go straight to the central records. Leased addresses
 * are recorded online when the outbox is empty and the server answers, and are queued if not.
 * After a failed use of the server, recording skips it for a short rest. One mutex guards the
 * lease and the sending.
 */
#include "records/station_records.h"

#include <map>
#include <random>

namespace corvane {
namespace fs = std::filesystem;

namespace {

// How long the station leaves the server alone after a failed use.
constexpr std::chrono::seconds rest_time{5};
// Records sent in one transaction.
constexpr long long batch_size = 200;

// Both ends are inclusive: a lease of 50 from counter 100 reads "counters 100 to 149".
std::string range_of(const address_lease& lease) {
    return "counters " + std::to_string(lease.first_counter) + " to " +
           std::to_string(lease.first_counter + lease.size - 1) + " of " + lease.address_base;
}

}  // namespace

// Gives 32 hex digits, eight from each of four random words with the highest four bits first. The
// origin identifies a record when it is sent more than once.
std::string new_record_origin() {
    std::random_device random;
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (int i = 0; i < 4; ++i) {
        const std::uint32_t word = random();
        for (int shift = 28; shift >= 0; shift -= 4) out += hex[(word >> shift) & 15];
    }
    return out;
}

station_records::station_records(records_db& central, const records_location& location, fs::path own_file)
    : central_(central), station_(location.station), lease_size_(location.lease_size) {
    if (location.what == records_location::postgresql)
        own_ = std::make_unique<records_db>(std::move(own_file), location.station);
}

station_records& station_records::in_directory(const fs::path& directory) {
    static std::mutex mutex;
    // Never destroyed, as records_db's: jobs may still record while the process ends.
    static auto* open = new std::map<fs::path, std::unique_ptr<station_records>>();
    std::lock_guard lock(mutex);
    // Different spellings of one directory, such as "a/../b" and "b", give the same key, so they
    // share one object with one lease and one mutex.
    const fs::path key = fs::absolute(directory).lexically_normal();
    auto& station = (*open)[key];
    if (!station)
        station = std::make_unique<station_records>(records_db::in_directory(key), locate_records(key),
                                                    records_db::file_in(key));
    return *station;
}

station_records* station_records::beside(const fs::path& store_file) {
    if (store_file.empty()) return nullptr;
    return &in_directory(store_file.parent_path());
}

void station_records::rest() { rest_until_ = std::chrono::steady_clock::now() + rest_time; }

allocation_outcome station_records::allocate(const allocation_row& row, bool refuse_reuse,
                                             const std::function<bool()>& save_counter) {
    return central_.allocate(row, refuse_reuse, save_counter);
}

// Gives out the next address of the lease, taking a new lease first if needed. Most failures come
// back as an unavailable outcome with the reason in why; a refusal by the server is passed on as
// it is.
station_records::leased_allocation station_records::allocate_leased(
    const std::string& address_base, bool refuse_reuse,
    const std::function<std::optional<allocation_row>(long long)>& row_at) {
    std::lock_guard lock(mutex_);
    leased_allocation out;
    auto unavailable = [&](std::string why) {
        out.outcome = {};
        out.outcome.why = std::move(why);
        return out;
    };
    if (!own_) return unavailable(central_.where() + " is no line's server: addresses come from the counter");
    std::string why;
    // A change of address base also replaces the lease, and the unused counters of the old one are
    // not given out.
    if (!lease_ || lease_->address_base != address_base || lease_->used >= lease_->size) {
        // Older records first, so the server sees every address given out before.
        send_locked(nullptr);
        // The result of the send above is not checked: a lease is requested even if older records
        // are still waiting.
        auto lease = central_.lease_addresses(address_base, lease_size_, station_, &why);
        if (!lease) {
            rest();
            return unavailable(lease_ && lease_->address_base == address_base
                                   ? "the address lease (" + range_of(*lease_) +
                                         ") is spent and no new one can be had: " + why
                                   : "no address lease can be had: " + why);
        }
        // Kept before its first address is used, so the station's file shows every lease it held.
        if (!own_->keep_lease(*lease, &why))
            return unavailable("the address lease (" + range_of(*lease) + ") cannot be kept in " + own_->where() +
                               ", so it is left unused: " + why);
        lease_ = std::move(lease);
    }
    // Nothing below gives the counter back. An address that is refused or cannot be kept leaves a
    // gap, and is not given out a second time.
    const long long counter = *lease_->take();
    auto row = row_at(counter);
    if (!row) return unavailable("counter " + std::to_string(counter) + " of " + address_base + " is no address");
    // The origin is set before any write, so the online attempt and a later copy from the outbox
    // carry the same one.
    row->origin = new_record_origin();
    out.row = *row;
    // The online call is made only when send_locked reports an empty outbox, so this address does
    // not overtake older records. The callback just returns true, because the counter was already
    // taken from the lease and there is nothing left to save.
    if (!resting() && send_locked(nullptr) == 0) {
        allocation_outcome online = central_.allocate(*row, refuse_reuse, [] { return true; });
        switch (online.what) {
            case allocation_outcome::recorded:
            case allocation_outcome::reused: {
                // Here false keeps the row without queuing it, since the server already has it.
                // The caller gets the id from the station's own file, as it does for a queued row.
                const auto id = own_->keep_allocation(*row, false, &why);
                if (!id)
                    return unavailable("address " + row->address + " is recorded on the server but cannot be kept in " +
                                       own_->where() + ": " + why);
                online.id = *id;
                out.outcome = online;
                return out;
            }
            case allocation_outcome::refused:
            case allocation_outcome::not_saved: out.outcome = online; return out;
            // This break leaves only the switch, so control goes on to the outbox below.
            case allocation_outcome::unavailable: rest(); break;
        }
    }
    // The server is away: the lease is this process's own, so the address is
    // given out; the server gets it with the outbox (under the same origin,
    // should the server have stored it after all).
    const auto id = own_->keep_allocation(*row, true, &why);
    if (!id) return unavailable("the outbox " + own_->where() + " cannot be written: " + why);
    out.outcome.what = allocation_outcome::recorded;
    out.outcome.id = *id;
    out.queued = true;
    return out;
}

// With an outbox, success means that the station's own file holds the record. A failed send is not
// reported, because the record stays queued. The id is then the own file's, and set_verdict
// expects that same id.
std::optional<std::int64_t> station_records::add_operation(const operation_row& row, std::string* why) {
    if (!own_) return central_.add_operation(row, why);
    std::lock_guard lock(mutex_);
    operation_row kept = row;
    kept.origin = new_record_origin();
    const auto id = own_->keep_operation(kept, why);
    if (id && !resting()) send_locked(nullptr);
    return id;
}

bool station_records::set_verdict(std::int64_t operation_id, const std::string& verdict, std::string* why) {
    if (!own_) return central_.set_verdict(operation_id, verdict, why);
    std::lock_guard lock(mutex_);
    if (!own_->keep_verdict(operation_id, verdict, why)) return false;
    if (!resting()) send_locked(nullptr);
    return true;
}

// Tries the server even during a rest, unlike the recording calls. Returns 0 when nothing is left
// to send, or when there is no outbox, and null on failure.
std::optional<long long> station_records::send_outbox(std::string* why) {
    if (!own_) return 0;
    std::lock_guard lock(mutex_);
    return send_locked(why);
}

// The caller must hold mutex_. With 450 records waiting it sends 200, 200 and 50, and the empty
// fourth batch ends the loop with 0. Only a failure of the server starts a rest; a failure of the
// own file does not.
std::optional<long long> station_records::send_locked(std::string* why) {
    for (;;) {
        const auto batch = own_->queued(batch_size, why);
        if (!batch) return std::nullopt;
        if (batch->empty()) return 0;
        if (!central_.receive(*batch, why)) {
            rest();
            const auto waiting = own_->queued_count();
            if (why && waiting) *why += " (" + std::to_string(*waiting) + " records wait in " + own_->where() + ")";
            return std::nullopt;
        }
        // Taken off only once the server holds them: a failure here sends them again, which stores nothing twice.
        if (!own_->dequeue(*batch, why)) return std::nullopt;
    }
}

}  // namespace corvane
