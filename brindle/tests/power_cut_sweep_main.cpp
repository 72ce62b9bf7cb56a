// brindle_power_cut_sweep: the exhaustive power-cut run (every write, every
// torn length, half-programmed bytes, a second cut at every recovery write and
// at every write of the next operation) over the geometries the library is
// used with. Prints the figures per geometry; exits non-zero on a wrong
// recovery or a lost value.
//
//   brindle_power_cut_sweep [SEEDS [OPERATIONS [GEOMETRIES [SECOND_CUTS]]]]
// Defaults: 4 seeds, 100 operations, every geometry, every second cut.
// GEOMETRIES picks some of them by their number in the list below, from 1,
// separated by commas ("6,9"). SECOND_CUTS spreads that many second cuts over
// each recovery and each next operation instead of cutting at every write (a
// compaction of a 64 KB area has thousands).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "power_cut_sweep.h"

using namespace corvane::brindle_test;

int main(int argc, char** argv)
{
    const uint32_t seeds = argc > 1 ? static_cast<uint32_t>(std::strtoul(argv[1], nullptr, 10)) : 4;
    const size_t operations = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 100;
    const std::vector<std::pair<area_geometry, bool>> geometries{
        {{2, 4096, 4096}, false},  {{2, 4096, 4096}, true},   // 8 KB
        {{3, 4096, 4096}, false},  {{4, 1024, 4096}, false},  // blocks smaller than the sector
        {{2, 2048, 4096}, true},   {{8, 256, 4096}, false},
        {{16, 4096, 4096}, false}, {{16, 4096, 4096}, true},  // 64 KB
        {{2, 32768, 32768}, true},                           // 64 KB in two large sectors
    };
    const unsigned second_cuts = argc > 4 ? static_cast<unsigned>(std::strtoul(argv[4], nullptr, 10)) : 1000000;
    std::set<size_t> picked;
    if (argc > 3) {
        std::istringstream list(argv[3]);
        for (std::string number; std::getline(list, number, ',');)
            picked.insert(std::strtoul(number.c_str(), nullptr, 10));
    }
    sweep_tally all;
    int status = 0;
    for (size_t number = 1; number <= geometries.size(); ++number) {
        if (!picked.empty() && !picked.count(number))
            continue;
        const auto& [geometry, at_limits] = geometries[number - 1];
        sweep_tally tally;
        const auto start = std::chrono::steady_clock::now();
        for (uint32_t seed = 1; seed <= seeds && status == 0; ++seed) {
            sweep_plan plan;
            plan.geometry = geometry;
            plan.seed = seed;
            plan.operations = operations;
            plan.at_limits = at_limits;
            plan.cut_stride = 1;
            plan.torn_lengths = 6;
            plan.partial_bytes = true;
            plan.recovery_cuts = second_cuts;
            plan.next_write_cuts = second_cuts;
            const std::string error = run_sweep(plan, tally);
            if (!error.empty()) {
                std::printf("FAILED: %s\n", error.c_str());
                status = 1;
            }
        }
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        std::printf("%s%s: %s (%.0f s)\n", geometry.text().c_str(), at_limits ? ", names and values at their limits" : "",
                    tally.text().c_str(), seconds);
        std::fflush(stdout);
        all.add(tally);
        if (status != 0)
            break;
    }
    std::printf("all: %s\n", all.text().c_str());
    return status != 0 || all.lost != 0 ? 1 : 0;
}
