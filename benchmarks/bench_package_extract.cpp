// Unpacking a package of N members (`package extract`, the modifier's
// upex_file::extract) as N grows: the time per member must stay flat, so the
// fit reported for each form (Complexity) is O(N).
//
// Yardstick: GNU tar -xf of the same archive into the same kind of folder,
// the usual way to unpack a tar, as a whole process. The members are small
// files in one folder (dial pictures), the case where per-member work shows.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "image/upex.h"
#include "util_up/upex_file.h"

namespace {

namespace fs = std::filesystem;

fs::path scratch() {
    static const fs::path dir = fs::temp_directory_path() / ("corvane_extract_bench_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    return dir;
}

// The package of `count` members ("restore.up" and dial/NNNNNN.dial), made once per count.
const fs::path& package_of(long count) {
    static std::map<long, fs::path> made;
    auto found = made.find(count);
    if (found != made.end()) return found->second;
    std::vector<corvane::tar_member> members{{"restore.up", corvane::bytes(4096, 0x5A)}};
    for (long i = 1; i < count; ++i)
        members.push_back({"dial/" + std::to_string(1000000 + i) + ".dial", corvane::bytes(200, static_cast<std::uint8_t>(i))});
    const fs::path path = scratch() / (std::to_string(count) + ".upex");
    const auto archive = corvane::write_pax_tar(members).value();
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(archive.data()), static_cast<std::streamsize>(archive.size()));
    return made.emplace(count, path).first->second;
}

template <typename Unpack>
void unpack_many(benchmark::State& state, Unpack unpack) {
    const fs::path& package = package_of(state.range(0));
    const fs::path out = scratch() / "out";
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove_all(out);
        state.ResumeTiming();
        if (!unpack(package, out)) state.SkipWithError("unpacking failed");
    }
    fs::remove_all(out);
    state.SetComplexityN(state.range(0));
    state.counters["members/s"] =
        benchmark::Counter(static_cast<double>(state.range(0)), benchmark::Counter::kIsIterationInvariantRate);
}

void BM_package_extract(benchmark::State& state) {
    unpack_many(state, [](const fs::path& package, const fs::path& out) {
        return corvane::upex_file(package).extract(out);
    });
}

void BM_gnu_tar_extract(benchmark::State& state) {
    unpack_many(state, [](const fs::path& package, const fs::path& out) {
        fs::create_directories(out);
        const std::string command = "tar -xf '" + package.string() + "' -C '" + out.string() + "'";
        return std::system(command.c_str()) == 0;
    });
}

BENCHMARK(BM_package_extract)->RangeMultiplier(4)->Range(1 << 10, 1 << 16)->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN)->Iterations(2)->UseRealTime();
BENCHMARK(BM_gnu_tar_extract)->RangeMultiplier(4)->Range(1 << 10, 1 << 16)->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN)->Iterations(2)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code ignored;
    fs::remove_all(scratch(), ignored);
    return 0;
}
