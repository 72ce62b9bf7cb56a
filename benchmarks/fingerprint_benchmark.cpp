// Throughput of the image fingerprint over a 4 MB up file, read from disk
// (page cache) as the desktop does it, and over the flash image in memory.
//
// Yardstick: OpenSSL's MD5 (EVP interface, hand-written assembly on x86-64),
// the fastest MD5 commonly at hand, over the same bytes in the same way: from
// the file in 64 KiB reads, and from memory in one call. The fingerprint is
// an MD5 plus a few bytes of padding, so it cannot beat this; the ratios show
// how close it comes. The whole-process comparison with `md5sum` is
// fingerprint_vs_md5sum.sh.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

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

struct digest_context_deleter {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
using digest_context = std::unique_ptr<EVP_MD_CTX, digest_context_deleter>;

// OpenSSL MD5 of the file after its header, read as the fingerprint reads it.
bool openssl_md5_of_file(const fs::path& path, EVP_MD_CTX* context, std::uint8_t* buffer, std::size_t chunk) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) return false;
    EVP_DigestInit_ex(context, EVP_md5(), nullptr);
    std::size_t header_left = corvane::up_header_size;
    for (;;) {
        const std::size_t got = std::fread(buffer, 1, chunk, file);
        const std::size_t skipped = std::min(got, header_left);
        header_left -= skipped;
        EVP_DigestUpdate(context, buffer + skipped, got - skipped);
        if (got < chunk) break;
    }
    std::fclose(file);
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    return EVP_DigestFinal_ex(context, digest.data(), &length) == 1;
}

void fingerprint_of_file(benchmark::State& state) {
    const auto path = write_sample_image();
    for (auto _ : state) benchmark::DoNotOptimize(corvane::acquire_up_file_md5(path));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * flash_size));
    fs::remove(path);
}
BENCHMARK(fingerprint_of_file)->Unit(benchmark::kMillisecond);

void openssl_md5_of_file(benchmark::State& state) {
    const auto path = write_sample_image();
    const digest_context context{EVP_MD_CTX_new()};
    constexpr std::size_t chunk = 64 * 1024;
    std::vector<std::uint8_t> buffer(chunk);
    for (auto _ : state) {
        if (!openssl_md5_of_file(path, context.get(), buffer.data(), chunk)) state.SkipWithError("read failed");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * flash_size));
    fs::remove(path);
}
BENCHMARK(openssl_md5_of_file)->Unit(benchmark::kMillisecond);

void fingerprint_in_memory(benchmark::State& state) {
    corvane::bytes flash(flash_size, 0x5A);
    for (auto _ : state) benchmark::DoNotOptimize(corvane::flash_image_fingerprint(flash));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * flash_size));
}
BENCHMARK(fingerprint_in_memory)->Unit(benchmark::kMillisecond);

void openssl_md5_in_memory(benchmark::State& state) {
    corvane::bytes flash(flash_size, 0x5A);
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    for (auto _ : state) {
        EVP_Digest(flash.data(), flash.size(), digest.data(), &length, EVP_md5(), nullptr);
        benchmark::DoNotOptimize(digest.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * flash_size));
}
BENCHMARK(openssl_md5_in_memory)->Unit(benchmark::kMillisecond);

// Console output, then each fingerprint's CPU time against its yardstick's.
class ratio_reporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (run.run_type == Run::RT_Iteration && !run.error_occurred)
                times_[run.run_name.function_name] = run.GetAdjustedCPUTime();
        }
        ConsoleReporter::ReportRuns(runs);
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        report("fingerprint_of_file", "openssl_md5_of_file");
        report("fingerprint_in_memory", "openssl_md5_in_memory");
    }

private:
    void report(const std::string& ours, const std::string& yardstick) {
        const auto a = times_.find(ours);
        const auto b = times_.find(yardstick);
        if (a != times_.end() && b != times_.end() && b->second > 0)
            std::printf("%s / %s CPU time: %.2f\n", ours.c_str(), yardstick.c_str(), a->second / b->second);
    }
    std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    ratio_reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
