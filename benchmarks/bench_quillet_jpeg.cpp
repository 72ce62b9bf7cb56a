// quillet's JPEG to RGB565 decoder side by side with libjpeg-turbo, the fastest
// honest form of the alternative: libjpeg-turbo as a careful user calls it, one
// decompressor kept for every picture, output buffers reused, as many scanlines
// per call as it gives. It runs in two forms:
//   - rgb:    RGB output with its defaults, its fastest path (SIMD, fancy upsampling);
//   - rgb565: JCS_RGB565 without fancy upsampling or dithering and with the accurate
//             integer DCT, the same kind of picture quillet produces.
// quillet too keeps its output picture from one iteration to the next. Three
// made-up pictures: a 454 x 454 4:2:0 round watch face, the same face in 4:4:4
// and a 240 x 240 4:2:0 dial background; and, when QUILLET_BENCH_PHOTOS names a
// folder, every *.jpg in it: benchmarks/real_photos.sh fills one with real
// photographs cut to watch faces and to full size (benchmarks/run.sh does).
//
// The repetitions of all benchmarks run interleaved, and each repetition's time
// ratio quillet / libjpeg-turbo is taken pair by pair, so a machine that speeds up
// or slows down during the run moves both sides of a ratio alike. The summary
// gives the ratios' minimum, median and maximum (CPU time, steadier than wall time
// on a shared machine) per picture, and over the photographs the minimum, median
// and maximum of their median ratios, with the goals.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "quillet/jpeg_to_rgb565.h"
#include "quillet_testkit/jpeg_codec.h"

namespace {

using namespace corvane;

struct picture {
    std::string name;
    std::vector<std::uint8_t> jpeg;
    bool photo = false;
};

// Goals of the photographs: the median photo against libjpeg-turbo's RGB form,
// the worst photo against its RGB565 form.
constexpr double photo_rgb_goal = 1.0;
constexpr double photo_rgb565_goal = 0.9;

std::vector<picture> made_up_pictures() {
    struct made_up {
        const char* name;
        int side;
        testkit::chroma_sampling sampling;
    };
    constexpr made_up kinds[] = {
        {"face_454_420", 454, testkit::chroma_sampling::quarter_420},
        {"face_454_444", 454, testkit::chroma_sampling::full_444},
        {"dial_240_420", 240, testkit::chroma_sampling::quarter_420},
    };
    std::vector<picture> all;
    for (const made_up& k : kinds) {
        all.push_back({k.name, testkit::encode_jpeg(testkit::test_pattern(k.side, k.side), {k.sampling, 85, 0, false})});
    }
    return all;
}

// Every *.jpg of the folder QUILLET_BENCH_PHOTOS that quillet decodes, in name order.
std::vector<picture> photographs() {
    std::vector<picture> all;
    const char* folder = std::getenv("QUILLET_BENCH_PHOTOS");
    if (folder == nullptr || *folder == 0) {
        std::printf("QUILLET_BENCH_PHOTOS not set: made-up pictures only (benchmarks/run.sh sets it)\n");
        return all;
    }
    std::vector<std::filesystem::path> paths;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
        if (entry.path().extension() == ".jpg") {
            paths.push_back(entry.path());
        }
    }
    std::sort(paths.begin(), paths.end());
    for (const auto& path : paths) {
        std::ifstream in(path, std::ios::binary);
        std::vector<std::uint8_t> jpeg{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        rgb565_picture check;
        if (!jpeg_to_rgb565(jpeg.data(), static_cast<std::uint32_t>(jpeg.size()), check)) {
            std::printf("skipped %s: quillet does not decode it\n", path.filename().c_str());
            continue;
        }
        all.push_back({path.stem().string(), std::move(jpeg), true});
    }
    std::printf("%zu photographs from %s\n", all.size(), folder);
    return all;
}

std::vector<picture>& pictures() {
    static std::vector<picture> all = [] {
        std::vector<picture> p = made_up_pictures();
        std::vector<picture> photos = photographs();
        p.insert(p.end(), std::make_move_iterator(photos.begin()), std::make_move_iterator(photos.end()));
        return p;
    }();
    return all;
}

void quillet_rgb565(benchmark::State& state, const picture& p) {
    rgb565_picture out;
    for (auto _ : state) {
        const bool ok = jpeg_to_rgb565(p.jpeg.data(), static_cast<std::uint32_t>(p.jpeg.size()), out);
        benchmark::DoNotOptimize(ok);
        benchmark::DoNotOptimize(out.pixels.get());
    }
}

void libjpeg_turbo_rgb(benchmark::State& state, const picture& p) {
    testkit::reusable_jpeg_decoder decoder;
    testkit::rgb_image out;
    for (auto _ : state) {
        const bool ok = decoder.decode_rgb(p.jpeg, out);
        benchmark::DoNotOptimize(ok);
        benchmark::DoNotOptimize(out.rgb.data());
    }
}

void libjpeg_turbo_rgb565(benchmark::State& state, const picture& p) {
    testkit::reusable_jpeg_decoder decoder;
    std::vector<std::uint16_t> out;
    int width = 0;
    int height = 0;
    for (auto _ : state) {
        const bool ok = decoder.decode_rgb565(p.jpeg, width, height, out);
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
        std::map<std::string, std::vector<double>> photo_medians;
        for (const picture& p : pictures()) {
            for (const char* form : {"rgb565", "rgb"}) {
                const std::vector<double> r = ratios(p.name, form);
                if (r.empty()) {
                    continue;
                }
                std::printf("  %-32s vs %-7s %5.2f  %5.2f  %5.2f   (%zu repetitions)\n", p.name.c_str(), form,
                            *std::min_element(r.begin(), r.end()), median(r), *std::max_element(r.begin(), r.end()),
                            r.size());
                if (p.photo) {
                    photo_medians[form].push_back(median(r));
                }
            }
        }
        for (const auto& [form, medians] : photo_medians) {
            const bool rgb = form == "rgb";
            const double worst = *std::max_element(medians.begin(), medians.end());
            const double middle = median(medians);
            std::printf("\nphotographs (%zu), their median ratios vs %s: min %.2f  median %.2f  max %.2f   "
                        "goal: %s at most %.1f (%s)\n",
                        medians.size(), form.c_str(), *std::min_element(medians.begin(), medians.end()), middle,
                        worst, rgb ? "median" : "worst", rgb ? photo_rgb_goal : photo_rgb565_goal,
                        (rgb ? middle <= photo_rgb_goal : worst <= photo_rgb565_goal) ? "met" : "NOT met");
        }
    }

private:
    std::vector<double> ratios(const std::string& picture_name, const std::string& form) const {
        std::vector<double> result;
        const auto ours = times_.find("quillet_rgb565/" + picture_name);
        const auto theirs = times_.find("libjpeg_turbo_" + form + "/" + picture_name);
        if (ours == times_.end() || theirs == times_.end()) {
            return result;
        }
        for (std::size_t i = 0; i < std::min(ours->second.size(), theirs->second.size()); ++i) {
            if (theirs->second[i] > 0) {
                result.push_back(ours->second[i] / theirs->second[i]);
            }
        }
        return result;
    }

    std::map<std::string, std::vector<double>> times_;
};

}  // namespace

int main(int argc, char** argv) {
    for (const picture& p : pictures()) {
        benchmark::RegisterBenchmark(("quillet_rgb565/" + p.name).c_str(), quillet_rgb565, p)
            ->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark(("libjpeg_turbo_rgb565/" + p.name).c_str(), libjpeg_turbo_rgb565, p)
            ->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark(("libjpeg_turbo_rgb/" + p.name).c_str(), libjpeg_turbo_rgb, p)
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
