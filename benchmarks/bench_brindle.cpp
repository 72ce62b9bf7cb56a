// PSM store: set / get / overwrite on a 64 KB area holding 200 variables, and
// one forced compaction of such an area.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "brindle.h"

namespace {

constexpr uint32_t area_size = 64 * 1024;
constexpr int variable_count = 200;
constexpr uint32_t value_size = 16;

std::string name_of(int i) { return "var_" + std::to_string(i); }

std::vector<std::string> all_names()
{
    std::vector<std::string> names;
    for (int i = 0; i < variable_count; ++i)
        names.push_back(name_of(i));
    return names;
}

struct area {
    std::vector<uint8_t> image = std::vector<uint8_t>(area_size, 0xFF);
    psm_module* store = nullptr;

    void attach()
    {
        flash_desc desc{};
        desc.kind = PSM_FLASH_KIND_IMAGE;
        desc.size = area_size;
        desc.sector_size = desc.block_size = 4096;
        desc.image = image.data();
        psm_module_init(&desc, &store, nullptr);
    }
    void detach() { psm_module_deinit(&store); }
    void fill(uint8_t salt)
    {
        std::vector<uint8_t> value(value_size, salt);
        for (int i = 0; i < variable_count; ++i)
            psm_set_variable(store, name_of(i).c_str(), value.data(), value_size);
    }
};

void BM_Set200Variables(benchmark::State& state)
{
    for (auto _ : state) {
        state.PauseTiming();
        area a;
        a.attach();
        state.ResumeTiming();
        a.fill(1);
        state.PauseTiming();
        a.detach();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * variable_count);
}
BENCHMARK(BM_Set200Variables);

void BM_Get(benchmark::State& state)
{
    area a;
    a.attach();
    a.fill(1);
    const std::vector<std::string> names = all_names();
    uint8_t buf[value_size];
    size_t next = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(psm_get_variable(a.store, names[next].c_str(), buf, sizeof buf));
        next = (next + 37) % names.size();
    }
    state.SetItemsProcessed(state.iterations());
    a.detach();
}
BENCHMARK(BM_Get);

// Overwrites cycle through the variables, so compactions happen at their
// natural rate and are part of the figure.
void BM_Overwrite(benchmark::State& state)
{
    area a;
    a.attach();
    a.fill(1);
    const std::vector<std::string> names = all_names();
    std::vector<uint8_t> value(value_size, 2);
    size_t next = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(psm_set_variable(a.store, names[next].c_str(), value.data(), value_size));
        next = (next + 37) % names.size();
        ++value[0];
    }
    state.SetItemsProcessed(state.iterations());
    a.detach();
}
BENCHMARK(BM_Overwrite);

// An area whose log is full of superseded values: the next overwrite copies
// the 200 live variables to the swap region and back.
void BM_ForcedCompaction(benchmark::State& state)
{
    area full;
    full.attach();
    full.fill(1);
    std::vector<uint8_t> value(value_size, 3);
    const std::string churn = name_of(0);
    // Overwrite until a write compacts (the written bytes shrink), and keep
    // the area as it was just before that write.
    auto written = [](const std::vector<uint8_t>& image) {
        return std::count_if(image.begin(), image.end(), [](uint8_t b) { return b != 0xFF; });
    };
    for (;;) {
        std::vector<uint8_t> before = full.image;
        psm_set_variable(full.store, churn.c_str(), value.data(), value_size);
        if (written(full.image) < written(before)) {
            full.image = before;
            break;
        }
    }
    full.detach();
    const std::vector<uint8_t> prepared = full.image;
    for (auto _ : state) {
        state.PauseTiming();
        area a;
        a.image = prepared;
        a.attach();
        state.ResumeTiming();
        psm_set_variable(a.store, churn.c_str(), value.data(), value_size);
        state.PauseTiming();
        a.detach();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_ForcedCompaction)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
