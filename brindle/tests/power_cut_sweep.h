// The power-cut sweep: a deterministic sequence of operations on an emulated
// flash area, with a power cut at every write of every operation (or every
// n-th), several torn lengths per cut, half-programmed bytes, and second cuts
// during the recovery and during the next write after it. After each cut the
// area is attached again (which recovers it) and must hold every committed
// value, the value in flight either old or new, and nothing else.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace corvane::brindle_test {

struct area_geometry {
    uint32_t sectors;
    uint32_t block_size;   // usable bytes at the start of each sector
    uint32_t sector_size;  // erase unit
    std::string text() const;
};

struct sweep_plan {
    area_geometry geometry{2, 4096, 4096};
    uint32_t seed = 1;
    size_t operations = 100;
    // Names of 1 and 255 bytes, empty values and values as long as the area takes.
    bool at_limits = false;
    // Cut every n-th write of an operation (1: every write).
    uint64_t cut_stride = 1;
    // Torn lengths tried at each cut: 0, then 1, half and all but one byte of the cut write.
    unsigned torn_lengths = 4;
    // Each torn length also with the next byte half programmed.
    bool partial_bytes = true;
    // Second cuts during the recovery after each first cut (every recovery write
    // when at least as many as it has, else spread over them).
    unsigned recovery_cuts = 2;
    // Second cuts during the next operation after the recovery.
    unsigned next_write_cuts = 2;
};

struct sweep_tally {
    uint64_t sequences = 0;
    uint64_t cut_points = 0;       // first cuts tried (position, torn length, partial byte)
    uint64_t recovery_cuts = 0;    // second cuts during a recovery
    uint64_t next_write_cuts = 0;  // second cuts during the next write after a recovery
    uint64_t compacting_ops = 0;
    uint64_t lost = 0;             // committed values lost
    uint64_t raised_bits = 0;      // bits a write raised without an erase
    void add(const sweep_tally& other);
    std::string text() const;
};

// A case to run alone: PSM_POWER_CUT_CASE=seed:op:cut:torn:partial.
struct cut_case {
    uint32_t seed = 0;
    size_t op = 0;
    uint64_t cut = 0;
    uint32_t torn = 0;
    uint32_t partial = 0;
    std::string text() const;
};
std::optional<cut_case> requested_cut_case();

// Runs the plan; on the first wrong recovery returns its description (with
// the case to rerun) and stops. Empty when every cut recovered right.
std::string run_sweep(const sweep_plan& plan, sweep_tally& tally, const std::optional<cut_case>& only = std::nullopt);

}  // namespace corvane::brindle_test
