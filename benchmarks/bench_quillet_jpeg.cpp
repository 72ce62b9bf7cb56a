// quillet's JPEG to RGB565 decoder side by side with libjpeg-turbo, the fastest
// honest form of the alternative: libjpeg-turbo as a careful user calls it, one
// decompressor kept for every picture, output buffers reused, as many scanlines
// per call as it gives. It runs in two forms:
//   - rgb:    RGB output with its defaults, its fastest path (SIMD, fancy upsampling);
//   - rgb565: JCS_RGB565 without fancy upsampling or dithering and with the accurate
//             integer DCT, the same kind of picture quillet produces.
// quillet too keeps its output picture from one iteration to the next. Three
// pictures: a 454 x 454 4:2:0 round watch face, the same face in 4:4:4 and a
// 240 x 240 4:2:0 dial background.
//
// The repetitions of all benchmarks run interleaved, and each repetition's time
// ratio quillet / libjpeg-turbo is taken pair by pair, so a machine that speeds up
// or slows down during the run moves both sides of a ratio alike. The summary
// gives the ratios' minimum, median and maximum (CPU time, steadier than wall time
// on a shared machine).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "quillet/jpeg_to_rgb565.h"
#include "quillet_testkit/jpeg_codec.h"

namespace {

using namespace corvane;

struct picture {
    const char* name;
    int side;
    testkit::chroma_sampling sampling;
};

constexpr picture pictures[] = {
    {"face_454_420", 454, testkit::chroma_sampling::quarter_420},
    {"face_454_444", 454, testkit::chroma_sampling::full_444},
    {"dial_240_420", 240, testkit::chroma_sampling::quarter_420},
};

constexpr double rgb565_goal = 1.0;
constexpr double rgb_goal = 2.0;

std::vector<std::uint8_t> encode(const picture& p) {
    return testkit::encode_jpeg(testkit::test_pattern(p.side, p.side), {p.sampling, 85, 0, false});
}

void quillet_rgb565(benchmark::State& state, const picture& p) {
    const std::vector<std::uint8_t> jpeg = encode(p);
    rgb565_picture out;
    for (auto _ : state) {
        const bool ok = jpeg_to_rgb565(jpeg.data(), static_cast<std::uint32_t>(jpeg.size()), out);
        benchmark::DoNotOptimize(ok);
        benchmark::DoNotOptimize(out.pixels.get());
    }
}

void libjpeg_turbo_rgb(benchmark::State& state, const picture& p) {
    const std::vector<std::uint8_t> jpeg = encode(p);
    testkit::reusable_jpeg_decoder decoder;
    testkit::rgb_image out;
    for (auto _ : state) {
        const bool ok = decoder.decode_rgb(jpeg, out);
        benchmark::DoNotOptimize(ok);
        benchmark::DoNotOptimize(out.rgb.data());
    }
}

void libjpeg_turbo_rgb565(benchmark::State& state, const picture& p) {
    const std::vector<std::uint8_t> jpeg = encode(p);
    testkit::reusable_jpeg_decoder decoder;
    std::vector<std::uint16_t> out;
    int width = 0;
    int height = 0;
    for (auto _ : state) {
        const bool ok = decoder.decode_rgb565(jpeg, width, height, out);
        benchmark::DoNotOptimize(ok);
        benchmark::DoNotOptimize(out.data());
    }
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Console output, then per picture the ratios of quillet's CPU time to each
// libjpeg-turbo form, repetition by repetition.
class ratio_reporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (run.run_type == Run::RT_Iteration && !run.error_occurred) {
                times_[run.run_name.function_name].push_back(run.GetAdjustedCPUTime());
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }

    void Finalize() override {
        ConsoleReporter::Finalize();
        std::printf("\nquillet / libjpeg-turbo CPU time, per repetition: min  median  max\n");
        for (const picture& p : pictures) {
            report(p.name, "rgb565", rgb565_goal);
            report(p.name, "rgb", rgb_goal);
        }
    }

private:
    void report(const std::string& picture_name, const std::string& form, double goal) {
        const auto ours = times_.find("quillet_rgb565/" + picture_name);
        const auto theirs = times_.find("libjpeg_turbo_" + form + "/" + picture_name);
        if (ours == times_.end() || theirs == times_.end()) {
            return;
        }
        std::vector<double> ratios;
        for (std::size_t i = 0; i < std::min(ours->second.size(), theirs->second.size()); ++i) {
            if (theirs->second[i] > 0) {
                ratios.push_back(ours->second[i] / theirs->second[i]);
            }
        }
        if (ratios.empty()) {
            return;
        }
        std::printf("  %-13s vs %-7s %5.2f  %5.2f  %5.2f   (goal: at most %.1f, %zu repetitions)\n",
                    picture_name.c_str(), form.c_str(), *std::min_element(ratios.begin(), ratios.end()),
                    median(ratios), *std::max_element(ratios.begin(), ratios.end()), goal, ratios.size());
    }

    std::map<std::string, std::vector<double>> times_;
};

}  // namespace

int main(int argc, char** argv) {
    for (const picture& p : pictures) {
        benchmark::RegisterBenchmark(("quillet_rgb565/" + std::string{p.name}).c_str(), quillet_rgb565, p)
            ->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark(("libjpeg_turbo_rgb565/" + std::string{p.name}).c_str(), libjpeg_turbo_rgb565, p)
            ->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark(("libjpeg_turbo_rgb/" + std::string{p.name}).c_str(), libjpeg_turbo_rgb, p)
            ->Unit(benchmark::kMicrosecond);
    }
    // Defaults that flags given on the command line override.
    std::vector<char*> arguments{argv[0]};
    std::string repetitions = "--benchmark_repetitions=7";
    std::string interleaving = "--benchmark_enable_random_interleaving=true";
    std::string min_time = "--benchmark_min_time=0.2";
    arguments.insert(arguments.end(), {repetitions.data(), interleaving.data(), min_time.data()});
    arguments.insert(arguments.end(), argv + 1, argv + argc);
    int count = static_cast<int>(arguments.size());
    benchmark::Initialize(&count, arguments.data());
    ratio_reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
