// Power cuts at every write of an operation, on an emulated flash (see
// power_cut_sweep.h). These runs are bounded; brindle_power_cut_sweep runs the
// exhaustive plans.
//
// A failing case prints PSM_POWER_CUT_CASE=seed:op:cut:torn:partial; setting
// that variable reruns just that case (of the test that printed it).
#include <gtest/gtest.h>

#include <iostream>

#include "power_cut_sweep.h"

namespace corvane::brindle_test {
namespace {

void run_plans(const std::vector<sweep_plan>& plans)
{
    const auto only = requested_cut_case();
    sweep_tally totals;
    for (const auto& plan : plans) {
        if (only && only->seed != plan.seed)
            continue;
        sweep_tally tally;
        const std::string error = run_sweep(plan, tally, only);
        totals.add(tally);
        if (!error.empty()) {
            ADD_FAILURE() << error;
            break;
        }
    }
    std::cout << "power cuts: " << totals.text() << "\n";
    EXPECT_EQ(totals.lost, 0u);
    EXPECT_EQ(totals.raised_bits, 0u) << "a write raised bits that only an erase can";
}

sweep_plan plan_of(area_geometry geometry, uint32_t seed, size_t operations)
{
    sweep_plan plan;
    plan.geometry = geometry;
    plan.seed = seed;
    plan.operations = operations;
    return plan;
}

TEST(PsmPowerCut, CommittedValuesSurviveACutAtEveryWrite)
{
    // Whole bytes torn at two lengths; a second cut during the first two sequences' recoveries.
    std::vector<sweep_plan> plans;
    for (uint32_t seed = 1; seed <= 8; ++seed) {
        sweep_plan plan = plan_of({2 + seed % 2, 4096, 4096}, seed, 100);
        plan.torn_lengths = 2;
        plan.partial_bytes = false;
        plan.recovery_cuts = seed <= 2 ? 6 : 0;
        plan.next_write_cuts = 0;
        plans.push_back(plan);
    }
    run_plans(plans);
}

TEST(PsmPowerCut, HalfProgrammedBytesAndSecondCutsLoseNothing)
{
    // Four torn lengths per cut, each also with the next byte half programmed,
    // and second cuts both in the recovery and in the write after it.
    sweep_plan two = plan_of({2, 4096, 4096}, 21, 35);
    sweep_plan three = plan_of({3, 4096, 4096}, 22, 25);
    three.recovery_cuts = 1;
    three.next_write_cuts = 1;
    run_plans({two, three});
}

TEST(PsmPowerCut, BlocksSmallerThanTheSector)
{
    // Seed 31 once found a compaction whose swap copy ended one byte before
    // the swap descriptor, which made the area unattachable.
    sweep_plan quarter = plan_of({4, 1024, 4096}, 31, 40);
    sweep_plan half = plan_of({2, 2048, 4096}, 32, 20);
    half.at_limits = true;
    half.recovery_cuts = 1;
    half.next_write_cuts = 1;
    run_plans({quarter, half});
}

TEST(PsmPowerCut, NamesAndValuesAtTheirLimits)
{
    sweep_plan small = plan_of({2, 4096, 4096}, 41, 35);
    small.at_limits = true;
    sweep_plan large = plan_of({16, 4096, 4096}, 42, 30);  // 64 KB
    large.at_limits = true;
    large.cut_stride = 4;
    large.torn_lengths = 2;
    run_plans({small, large});
}

TEST(PsmPowerCut, LargeAreaWithValuesAtTheLimits)
{
    // Every torn length and half-programmed byte of the sweep's 64 KB area
    // with names and values at their limits, over its first operations.
    sweep_plan plan = plan_of({16, 4096, 4096}, 1, 12);
    plan.at_limits = true;
    plan.torn_lengths = 6;
    plan.recovery_cuts = 16;
    plan.next_write_cuts = 16;
    run_plans({plan});
}

} // namespace
} // namespace corvane::brindle_test
