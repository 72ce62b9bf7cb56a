/*
 * Replays a seeded sequence of sets, streamed writes and deletes on a flash image in memory, cuts
 * the power at chosen writes, and checks what recovery leaves. For each operation an uncut run on
 * a copy counts the writes and learns the status, the cut runs start from the same base image, and
 * then the operation is committed for real. A map of names to values follows the image and tells
 * which values may survive. The fault injector is shared state, so each arm needs its disarm
 * before the next run. The first error ends the sweep with the text that reruns its case.
 */
#include "power_cut_sweep.h"

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <vector>

#include "psm_fault.h"
#include "psm_test_support.h"

namespace corvane::brindle_test {
namespace {

enum class op_kind { set, stream, remove };

struct operation {
    op_kind kind;
    std::string name;
    bytes value;
};

using model = std::map<std::string, bytes>;

uint32_t logical_size(const area_geometry& g) { return g.sectors * g.block_size; }

// The bytes the log lives in: the first block_size bytes of every sector.
bytes logical_view(const bytes& image, const area_geometry& g)
{
    bytes out;
    out.reserve(logical_size(g));
    for (uint32_t s = 0; s < g.sectors; ++s) {
        const auto begin = image.begin() + static_cast<std::ptrdiff_t>(s) * g.sector_size;
        out.insert(out.end(), begin, begin + g.block_size);
    }
    return out;
}

// Bytes behind the block of a sector are never written; an erase leaves them erased.
bool tails_erased(const bytes& image, const area_geometry& g)
{
    for (uint32_t s = 0; s < g.sectors; ++s)
        for (uint32_t i = g.block_size; i < g.sector_size; ++i)
            if (image[static_cast<size_t>(s) * g.sector_size + i] != 0xFF)
                return false;
    return true;
}

int32_t run(psm_module* store, const operation& o)
{
    switch (o.kind) {
    case op_kind::set:
        return set(store, o.name, o.value);
    case op_kind::remove:
        return psm_object_delete(store, o.name.c_str());
    case op_kind::stream: {
        psm_object* object = nullptr;
        // Open is given a size 5 larger than the value, so the object is closed holding fewer
        // bytes than announced. The pieces are 37 bytes: a value of 100 goes out as 37, 37 and 26,
        // and an empty one is opened and closed without a write.
        int32_t rc = psm_object_open(store, o.name.c_str(), PSM_MODE_WRITE,
                                     static_cast<uint32_t>(o.value.size() + 5), nullptr, &object);
        if (rc != PSM_OK)
            return rc;
        for (size_t at = 0; at < o.value.size() && rc == PSM_OK; at += 37)
            rc = psm_object_write(object, o.value.data() + at,
                                  static_cast<uint32_t>(std::min<size_t>(37, o.value.size() - at)));
        // Close runs even after a failed write, since the object is open by then; the write's
        // error is the one reported.
        int32_t closed = psm_object_close(&object);
        return rc != PSM_OK ? rc : closed;
    }
    }
    return PSM_EFAIL;
}

model apply(model m, const operation& o, int32_t status)
{
    // A refused operation leaves the model as it was, so the expected state before and after it is
    // the same.
    if (status != PSM_OK)
        return m;
    if (o.kind == op_kind::remove)
        m.erase(o.name);
    else
        m[o.name] = o.value;
    return m;
}

// The longest value an empty area takes under a name of `name_length` bytes.
size_t largest_value(const area_geometry& g, size_t name_length)
{
    const std::string name(name_length, 'L');
    size_t low = 0, high = PSM_RECORD_MAX;
    // Binary search in which low is 0 or a size that fitted, each probe on a fresh area. Rounding
    // mid up is needed for progress: with low 4 and high 5 it tries 5, where rounding down would
    // try 4 forever.
    while (low < high) {
        const size_t mid = (low + high + 1) / 2;
        bytes image = erased(static_cast<size_t>(g.sectors) * g.sector_size);
        store_handle store(image, g.block_size, g.sector_size);
        if (store.status() == PSM_OK && set(store.get(), name, bytes(mid, 0x5A)) == PSM_OK)
            low = mid;
        else
            high = mid - 1;
    }
    return low;
}

// A deterministic sequence of sets, overwrites, deletes, streamed writes and
// large values that force compactions. At the limits: names of 1, 64 and 255
// bytes, and values empty, of one byte, or from half the longest to the longest.
std::vector<operation> make_sequence(const sweep_plan& plan)
{
    // The standard fixes the output of mt19937, so a seed gives the same draws everywhere. A rerun
    // of one case relies on this: adding, dropping or reordering a draw changes the operations
    // that follow it.
    std::mt19937 random(plan.seed);
    const size_t longest = plan.at_limits ? largest_value(plan.geometry, PSM_NAME_MAX) : 0;
    std::vector<operation> ops;
    for (size_t i = 0; i < plan.operations; ++i) {
        operation o;
        const uint32_t roll = random() % 100;
        const uint32_t name_number = random() % 10;
        if (plan.at_limits) {
            // Numbers 0 to 2 give one byte, 3 to 5 give 64, and 6 to 9 the longest name. The names
            // stay distinct: 0 is just the digit 0, while 3 is 63 times d and then 0.
            const size_t length = name_number < 3 ? 1 : name_number < 6 ? 64 : PSM_NAME_MAX;
            o.name = std::string(length - 1, static_cast<char>('a' + name_number)) + std::to_string(name_number % 3);
        } else {
            o.name = "key" + std::to_string(name_number) + std::string(name_number * 3, 'x');
        }
        if (roll < 15) {
            o.kind = op_kind::remove;
        } else {
            // One roll picks both kind and size. Streams come from rolls 15 to 34, so they hold at
            // most 39 bytes, and none at the limits, where rolls below 45 give an empty value.
            // Large values therefore come from plain sets.
            o.kind = roll < 35 ? op_kind::stream : op_kind::set;
            size_t size;
            if (plan.at_limits)
                size = roll < 45 ? 0 : roll < 55 ? 1 : roll < 80 ? random() % 40 : longest / 2 + random() % (longest / 2 + 1);
            else
                size = roll >= 70 ? 200 + random() % 400 : random() % 40;
            o.value.resize(size);
            for (auto& b : o.value)
                b = static_cast<uint8_t>(random());
        }
        ops.push_back(o);
    }
    return ops;
}

// Checks an area after recovery; the recovered objects go to `recovered`.
// Returns an empty text when it is right.
std::string check_recovered(bytes& image, const area_geometry& g, const model& before, const model& after,
                            const std::string& in_flight, bool* lost, model* recovered = nullptr)
{
    // Attaching runs the recovery on the caller's image in place, so after a success the caller
    // holds the recovered bytes.
    store_handle store(image, g.block_size, g.sector_size);
    if (store.status() != PSM_OK)
        return "attach after the cut failed with " + std::to_string(store.status());
    std::string why;
    auto objects = clean_objects(logical_view(image, g), logical_size(g), &why);
    if (!objects)
        return "the recovered log breaks the format: " + why;
    if (!tails_erased(image, g))
        return "bytes behind a block were written";
    std::set<std::string> names;
    // Names from all three maps are checked, so an object that should not exist is found as well
    // as one that is missing.
    for (const auto& m : {before, after, *objects})
        for (const auto& [name, value] : m)
            names.insert(name);
    for (const auto& name : names) {
        auto stored = objects->count(name) ? std::optional<bytes>(objects->at(name)) : std::nullopt;
        auto old_value = before.count(name) ? std::optional<bytes>(before.at(name)) : std::nullopt;
        auto new_value = after.count(name) ? std::optional<bytes>(after.at(name)) : std::nullopt;
        // No value stands for an absent object, so deletes and first writes need no case of their
        // own. If a cut hits an overwrite of 1 by 2, that name may hold 1 or 2 but may not be
        // gone; every other name must hold what it held before.
        bool ok = stored == old_value || (name == in_flight && stored == new_value);
        if (!ok) {
            *lost = old_value.has_value() && name != in_flight;
            return "object '" + name.substr(0, 20) + "' has a value that was never committed, or lost its value";
        }
        if (stored != get(store.get(), name))
            return "the store reads '" + name.substr(0, 20) + "' differently from its bytes";
    }
    // A second attach finds a clean store and writes nothing.
    store.detach();
    // The first store is detached before the copy, so the second attach is compared with bytes
    // that no other store still works on.
    const bytes settled = image;
    store_handle again(image, g.block_size, g.sector_size);
    if (again.status() != PSM_OK || image != settled)
        return "a second attach was not clean";
    if (recovered)
        *recovered = *objects;
    return {};
}

// Write operations of `action` on a copy of `image`, uncut.
uint64_t count_writes(bytes image, const std::function<void(bytes&)>& action)
{
    // No run reaches write UINT64_MAX, so nothing is cut and the injector just counts. The image
    // is passed by value, so the caller's bytes stay as they were.
    psm_fault_arm(UINT64_MAX, 0);
    action(image);
    const uint64_t writes = psm_fault_writes();
    psm_fault_disarm();
    return writes;
}

// `wanted` positions spread over [0, count), every one when there are few enough.
std::vector<uint64_t> spread(uint64_t count, uint64_t wanted)
{
    std::vector<uint64_t> out;
    if (count == 0 || wanted == 0)
        return out;
    if (wanted >= count) {
        for (uint64_t i = 0; i < count; ++i)
            out.push_back(i);
        return out;
    }
    // Both ends are included: 4 positions out of 10 are 0, 3, 6 and 9. With one wanted the divisor
    // is held at 1 and the result is 0.
    for (uint64_t k = 0; k < wanted; ++k)
        out.push_back(k * (count - 1) / std::max<uint64_t>(1, wanted - 1));
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

// Torn lengths for a cut write of `n` bytes: 0, 1, half, all but one, then pseudo-random ones.
std::vector<uint32_t> torn_lengths(uint32_t n, unsigned wanted, uint64_t cut)
{
    std::vector<uint32_t> out{0};
    for (uint32_t t : {1u, n / 2, n > 0 ? n - 1 : 0u})
        if (out.size() < wanted && t < n && std::find(out.begin(), out.end(), t) == out.end())
            out.push_back(t);
    // The lengths depend on the cut alone, so a rerun meets the same ones. For n = 100, cut 0 and
    // six wanted they are 0, 1, 50, 99, 13 and 42. The limit on k ends the search when a short
    // write has too few distinct lengths.
    for (uint64_t k = 0; out.size() < wanted && n > 1 && k < wanted * 2; ++k) {
        const auto t = static_cast<uint32_t>((cut * 7919 + 13 + k * 104729) % n);
        if (std::find(out.begin(), out.end(), t) == out.end())
            out.push_back(t);
    }
    return out;
}

// The half-programmed bits for a cut: alternating patterns.
uint8_t partial_pattern(uint64_t cut, uint32_t torn) { return (cut + torn) % 2 ? 0xA5 : 0x5A; }

struct sweep {
    // The references are borrowed from the caller of run_sweep and must outlive the sweep; g is
    // the geometry inside the plan.
    const sweep_plan& plan;
    const area_geometry& g;
    sweep_tally& tally;
    const std::optional<cut_case>& only;
    std::vector<operation> ops;
    uint32_t last_cut_length = 0;  // of the write the last cut_run cut

    void cut_run(bytes& image, const operation& o, uint64_t cut, uint32_t torn, uint8_t partial)
    {
        store_handle store(image, g.block_size, g.sector_size);
        const uint64_t raised = psm_fault_raised_bits();
        // Arming comes after the attach, so cut 0 is the operation's first write. The counting run
        // in run_all attaches while armed, and its numbers match these because attaching to a
        // settled image writes nothing.
        psm_fault_arm_partial(cut, torn, partial);
        if (store.status() == PSM_OK)
            run(store.get(), o);
        last_cut_length = psm_fault_cut_length();
        psm_fault_disarm();
        // The injector's count of raised bits keeps running, so the difference is what this run
        // added.
        tally.raised_bits += psm_fault_raised_bits() - raised;
    }

    std::string fail(const std::string& error, const cut_case& id, const std::string& where)
    {
        return error + where + " (" + g.text() + ")\n  rerun alone: " + id.text();
    }

    // First cut at (op i, cut, torn, partial), then the second cuts. Empty when right.
    std::string one_cut(size_t i, const bytes& base, const model& committed, const model& next, uint64_t cut,
                        uint32_t torn, uint8_t partial)
    {
        const operation& o = ops[i];
        const cut_case id{plan.seed, i, cut, torn, partial};
        bytes img = base;
        cut_run(img, o, cut, torn, partial);
        ++tally.cut_points;
        // Kept because the check below recovers img in place, while the cuts during recovery must
        // start from the unrecovered bytes.
        const bytes cut_image = img;
        bool lost = false;
        model recovered;
        std::string error = check_recovered(img, g, committed, next, o.name, &lost, &recovered);
        tally.lost += lost;
        if (!error.empty())
            return fail(error, id, "");

        // A second cut during the recovery itself.
        const uint64_t recovery_writes = count_writes(cut_image, [&](bytes& im) { store_handle s(im, g.block_size, g.sector_size); });
        for (uint64_t j : spread(recovery_writes, plan.recovery_cuts)) {
            bytes twice = cut_image;
            // Unlike in cut_run, the injector is armed before the attach, since the writes to cut
            // are those of the recovery itself.
            psm_fault_arm_partial(j, static_cast<uint32_t>(j * 31 + 5), partial_pattern(j, torn));
            { store_handle interrupted(twice, g.block_size, g.sector_size); }
            psm_fault_disarm();
            ++tally.recovery_cuts;
            error = check_recovered(twice, g, committed, next, o.name, &lost);
            tally.lost += lost;
            if (!error.empty())
                return fail(error, id, " after a second cut at recovery write " + std::to_string(j));
        }

        // A second cut during the next write after the recovery.
        if (i + 1 >= ops.size() || plan.next_write_cuts == 0)
            return {};
        const operation& following = ops[i + 1];
        int32_t status = PSM_EFAIL;
        const uint64_t writes = count_writes(img, [&](bytes& im) {
            store_handle s(im, g.block_size, g.sector_size);
            status = run(s.get(), following);
        });
        // Builds on the recovered objects, not on committed or next, because the first cut may
        // have left the operation either done or undone.
        const model after_following = apply(recovered, following, status);
        for (uint64_t j : spread(writes, plan.next_write_cuts)) {
            bytes again = img;
            cut_run(again, following, j, static_cast<uint32_t>(j * 13 + 1), partial_pattern(j, torn + 1));
            ++tally.next_write_cuts;
            error = check_recovered(again, g, recovered, after_following, following.name, &lost);
            tally.lost += lost;
            if (!error.empty())
                return fail(error, id, " after a second cut at write " + std::to_string(j) + " of the next operation");
        }
        return {};
    }

    std::string run_all()
    {
        ops = make_sequence(plan);
        bytes image = erased(static_cast<size_t>(g.sectors) * g.sector_size);
        model committed;
        ++tally.sequences;
        for (size_t i = 0; i < ops.size(); ++i) {
            const operation& o = ops[i];
            const bytes base = image;
            // The uncut run: how many writes, and what it commits.
            int32_t status = PSM_EFAIL;
            uint32_t end_before = 0, end_after = 0;
            const uint64_t writes = count_writes(base, [&](bytes& img) {
                store_handle store(img, g.block_size, g.sector_size);
                end_before = store->end;
                status = run(store.get(), o);
                end_after = store->end;
            });
            const model next = apply(committed, o, status);
            // Appending moves the end forward, so an end that falls shows that the log was
            // compacted.
            if (end_after < end_before)
                ++tally.compacting_ops;

            // With a single case requested, the other operations still run uncut below, since the
            // case needs the image they build.
            if (!only || only->op == i) {
                std::vector<uint64_t> cuts;
                // With 12 writes and a stride of 5 the cuts are 0, 5, 10 and then 11. The stride
                // must not be 0, or this loop never ends.
                for (uint64_t cut = 0; cut < writes; cut += plan.cut_stride)
                    cuts.push_back(cut);
                if (writes > 0 && cuts.back() != writes - 1)
                    cuts.push_back(writes - 1);  // the commit's last write
                for (uint64_t cut : cuts) {
                    // The cut write's length, learned from a run cut there.
                    bytes probe = base;
                    cut_run(probe, o, cut, 0, 0);
                    const uint32_t n = last_cut_length;
                    for (uint32_t torn : torn_lengths(n, plan.torn_lengths, cut)) {
                        std::vector<uint8_t> partials{0};
                        // A half-programmed byte needs a byte that was not yet written, so it is
                        // tried just when torn is below the length.
                        if (plan.partial_bytes && torn < n)
                            partials.push_back(partial_pattern(cut, torn));
                        for (uint8_t partial : partials) {
                            // The case must match a combination this plan generates; otherwise
                            // nothing is cut and the sweep returns no error.
                            if (only && (only->cut != cut || only->torn != torn || only->partial != partial))
                                continue;
                            std::string error = one_cut(i, base, committed, next, cut, torn, partial);
                            if (!error.empty())
                                return error;
                        }
                    }
                }
            }
            // Commit the operation for real.
            store_handle store(image, g.block_size, g.sector_size);
            // The model for the next step was built from the status of the uncut run, so a
            // different answer here would make it wrong.
            if (run(store.get(), o) != status)
                return "operation " + std::to_string(i) + " answered differently on the second run";
            committed = next;
        }
        return {};
    }
};

}  // namespace

std::string area_geometry::text() const
{
    std::ostringstream s;
    s << sectors << " sectors of " << sector_size << " bytes, blocks of " << block_size;
    return s.str();
}

void sweep_tally::add(const sweep_tally& o)
{
    sequences += o.sequences;
    cut_points += o.cut_points;
    recovery_cuts += o.recovery_cuts;
    next_write_cuts += o.next_write_cuts;
    compacting_ops += o.compacting_ops;
    lost += o.lost;
    raised_bits += o.raised_bits;
}

std::string sweep_tally::text() const
{
    std::ostringstream s;
    s << sequences << " sequences, " << cut_points << " cut points, " << recovery_cuts
      << " second cuts during recovery, " << next_write_cuts << " second cuts in the next write, "
      << compacting_ops << " compacting operations, " << lost << " committed values lost, " << raised_bits
      << " bits raised without an erase";
    return s.str();
}

std::string cut_case::text() const
{
    std::ostringstream s;
    // The order of the five fields must match the reading in requested_cut_case.
    s << "PSM_POWER_CUT_CASE=" << seed << ":" << op << ":" << cut << ":" << torn << ":" << partial;
    return s.str();
}

std::optional<cut_case> requested_cut_case()
{
    const char* env = std::getenv("PSM_POWER_CUT_CASE");
    if (!env)
        return std::nullopt;
    // Zeroed first, so a text that stops early leaves the remaining fields at 0: 7:3 means
    // operation 3, cut 0, torn 0, partial 0.
    cut_case c{};
    char sep;
    std::istringstream in(env);
    in >> c.seed >> sep >> c.op >> sep >> c.cut >> sep >> c.torn >> sep >> c.partial;
    return c;
}

std::string run_sweep(const sweep_plan& plan, sweep_tally& tally, const std::optional<cut_case>& only)
{
    // The braces follow the order of the members in sweep. The seed of a requested case is not
    // compared with the plan's, so the caller has to pass the plan that the case came from.
    sweep s{plan, plan.geometry, tally, only, {}};
    return s.run_all();
}

}  // namespace corvane::brindle_test
