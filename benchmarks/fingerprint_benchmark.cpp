// Throughput of the image fingerprint over a 4 MB up file, read from disk
// (page cache) as the desktop does it.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "image/fingerprint.h"
#include "image/up_file.h"

namespace {

namespace fs = std::filesystem;

constexpr std::size_t flash_size = 4 * 1024 * 1024;

fs::path write_sample_image() {
    const auto path = fs::temp_directory_path() / ("corvane_fingerprint_bench_" + std::to_string(::getpid()) + ".up");
    corvane::bytes content(corvane::up_header_size + flash_size);
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<std::uint8_t>(i * 2654435761u >> 13);
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
    return path;
}

void BM_acquire_up_file_md5(benchmark::State& state) {
    const auto path = write_sample_image();
    for (auto _ : state) benchmark::DoNotOptimize(corvane::acquire_up_file_md5(path));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * flash_size));
    fs::remove(path);
}
BENCHMARK(BM_acquire_up_file_md5)->Unit(benchmark::kMillisecond);

void BM_flash_image_fingerprint_in_memory(benchmark::State& state) {
    corvane::bytes flash(flash_size, 0x5A);
    for (auto _ : state) benchmark::DoNotOptimize(corvane::flash_image_fingerprint(flash));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * flash_size));
}
BENCHMARK(BM_flash_image_fingerprint_in_memory)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
