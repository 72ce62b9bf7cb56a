// Power cuts at every write of an operation, on an emulated flash: the image
// access layer of the test build counts writes, keeps only the first bytes of
// the write where power is cut and drops every later one. After each cut the
// area is attached again (which recovers it) and must hold every committed
// value, the value in flight either old or new, and nothing else.
//
// A failing case prints PSM_POWER_CUT_CASE=seed:op:cut:torn; setting that
// variable reruns just that case.
#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <random>
#include <sstream>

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

// A deterministic sequence of sets, overwrites, deletes, streamed writes and
// large values that force compactions.
std::vector<operation> make_sequence(uint32_t seed, size_t length)
{
    std::mt19937 random(seed);
    std::vector<operation> ops;
    for (size_t i = 0; i < length; ++i) {
        operation o;
        uint32_t roll = random() % 100;
        uint32_t name_number = random() % 10;
        o.name = "key" + std::to_string(name_number) + std::string(name_number * 3, 'x');
        if (roll < 15) {
            o.kind = op_kind::remove;
        } else {
            o.kind = roll < 35 ? op_kind::stream : op_kind::set;
            size_t size = roll >= 70 ? 200 + random() % 400 : random() % 40;
            o.value.resize(size);
            for (auto& b : o.value)
                b = static_cast<uint8_t>(random());
        }
        ops.push_back(o);
    }
    return ops;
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
        int32_t rc = psm_object_open(store, o.name.c_str(), PSM_MODE_WRITE,
                                     static_cast<uint32_t>(o.value.size() + 5), nullptr, &object);
        if (rc != PSM_OK)
            return rc;
        for (size_t at = 0; at < o.value.size() && rc == PSM_OK; at += 37)
            rc = psm_object_write(object, o.value.data() + at,
                                  static_cast<uint32_t>(std::min<size_t>(37, o.value.size() - at)));
        int32_t closed = psm_object_close(&object);
        return rc != PSM_OK ? rc : closed;
    }
    }
    return PSM_EFAIL;
}

model apply(model m, const operation& o, int32_t status)
{
    if (status != PSM_OK)
        return m;
    if (o.kind == op_kind::remove)
        m.erase(o.name);
    else
        m[o.name] = o.value;
    return m;
}

struct case_id {
    uint32_t seed;
    size_t op;
    uint64_t cut;
    uint32_t torn;
    std::string text() const
    {
        std::ostringstream s;
        s << "PSM_POWER_CUT_CASE=" << seed << ":" << op << ":" << cut << ":" << torn;
        return s.str();
    }
};

std::optional<case_id> requested_case()
{
    const char* env = std::getenv("PSM_POWER_CUT_CASE");
    if (!env)
        return std::nullopt;
    case_id c{};
    char sep;
    std::istringstream in(env);
    in >> c.seed >> sep >> c.op >> sep >> c.cut >> sep >> c.torn;
    return c;
}

struct tally {
    uint64_t sequences = 0;
    uint64_t cuts = 0;
    uint64_t recovery_cuts = 0;
    uint64_t lost = 0;
    uint64_t compacting_ops = 0;
};

// Checks an area after recovery. Returns an empty text when it is right.
std::string check_recovered(bytes& image, const model& before, const model& after, const std::string& in_flight,
                            bool* lost)
{
    store_handle store(image);
    if (store.status() != PSM_OK)
        return "attach after the cut failed with " + std::to_string(store.status());
    std::string why;
    auto objects = clean_objects(image, store->logical_size, &why);
    if (!objects)
        return "the recovered log breaks the format: " + why;
    std::set<std::string> names;
    for (const auto& m : {before, after, *objects})
        for (const auto& [name, value] : m)
            names.insert(name);
    for (const auto& name : names) {
        auto stored = objects->count(name) ? std::optional<bytes>(objects->at(name)) : std::nullopt;
        auto old_value = before.count(name) ? std::optional<bytes>(before.at(name)) : std::nullopt;
        auto new_value = after.count(name) ? std::optional<bytes>(after.at(name)) : std::nullopt;
        bool ok = stored == old_value || (name == in_flight && stored == new_value);
        if (!ok) {
            *lost = old_value.has_value() && name != in_flight;
            return "object '" + name + "' has a value that was never committed, or lost its value";
        }
        if (stored != get(store.get(), name))
            return "the store reads '" + name + "' differently from its bytes";
    }
    // A second attach finds a clean store and writes nothing.
    store.detach();
    const bytes settled = image;
    store_handle again(image);
    if (again.status() != PSM_OK || image != settled)
        return "a second attach was not clean";
    return {};
}

uint64_t count_writes(bytes image, const std::function<void(bytes&)>& action)
{
    psm_fault_arm(UINT64_MAX, 0);
    action(image);
    uint64_t writes = psm_fault_writes();
    psm_fault_disarm();
    return writes;
}

void run_op_with_cut(bytes& image, const operation& o, uint64_t cut, uint32_t torn)
{
    store_handle store(image);
    ASSERT_EQ(store.status(), PSM_OK);
    psm_fault_arm(cut, torn);
    run(store.get(), o);
    psm_fault_disarm();
}

void run_sequence(uint32_t seed, const std::optional<case_id>& only, tally& totals, bool cut_recovery)
{
    const uint32_t sectors = 2 + seed % 2;
    const auto ops = make_sequence(seed, 100);
    bytes image = erased(sectors * sector);
    model committed;
    ++totals.sequences;
    for (size_t i = 0; i < ops.size(); ++i) {
        const operation& o = ops[i];
        const bytes base = image;
        // The uncut run: how many writes, and what it commits.
        int32_t status = PSM_EFAIL;
        uint32_t end_before = 0, end_after = 0;
        uint64_t writes = count_writes(base, [&](bytes& img) {
            store_handle store(img);
            end_before = store->end;
            status = run(store.get(), o);
            end_after = store->end;
        });
        const model next = apply(committed, o, status);
        if (end_after < end_before)
            ++totals.compacting_ops;

        if (!only || only->op == i) {
            for (uint64_t cut = 0; cut < writes; ++cut) {
                for (uint32_t torn : {0u, static_cast<uint32_t>(cut * 7919 + 13)}) {
                    if (only && (only->cut != cut || only->torn != torn))
                        continue;
                    case_id id{seed, i, cut, torn};
                    bytes img = base;
                    run_op_with_cut(img, o, cut, torn);
                    ++totals.cuts;
                    bool lost = false;
                    bytes cut_image = img;
                    std::string error = check_recovered(img, committed, next, o.name, &lost);
                    totals.lost += lost;
                    if (!error.empty()) {
                        ADD_FAILURE() << error << "\n  rerun alone: " << id.text();
                        return;
                    }
                    if (!cut_recovery)
                        continue;
                    // A second cut during the recovery itself.
                    uint64_t recovery_writes = count_writes(cut_image, [](bytes& im) { store_handle s(im); });
                    for (uint64_t j = 0; j < recovery_writes; j += std::max<uint64_t>(1, recovery_writes / 6)) {
                        bytes twice = cut_image;
                        psm_fault_arm(j, static_cast<uint32_t>(j * 31 + 5));
                        { store_handle interrupted(twice); }
                        psm_fault_disarm();
                        ++totals.recovery_cuts;
                        error = check_recovered(twice, committed, next, o.name, &lost);
                        totals.lost += lost;
                        if (!error.empty()) {
                            ADD_FAILURE() << error << " (after a second cut at recovery write " << j
                                          << ")\n  rerun alone: " << id.text();
                            return;
                        }
                    }
                }
            }
        }
        // Commit the operation for real.
        {
            store_handle store(image);
            ASSERT_EQ(run(store.get(), o), status);
        }
        committed = next;
    }
}

TEST(PsmPowerCut, CommittedValuesSurviveACutAtEveryWrite)
{
    auto only = requested_case();
    tally totals;
    if (only) {
        run_sequence(only->seed, only, totals, true);
    } else {
        for (uint32_t seed = 1; seed <= 8 && !HasFailure(); ++seed)
            run_sequence(seed, std::nullopt, totals, seed <= 2);
    }
    std::cout << "power cuts: " << totals.sequences << " sequences, " << totals.cuts << " cut points, "
              << totals.recovery_cuts << " second cuts during recovery, " << totals.compacting_ops
              << " compacting operations, " << totals.lost << " committed values lost\n";
    EXPECT_EQ(totals.lost, 0u);
}

} // namespace
} // namespace corvane::brindle_test
