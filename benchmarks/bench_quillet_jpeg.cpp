// quillet's JPEG to RGB565 decoder side by side with libjpeg-turbo on the same
// 454 x 454 4:2:0 picture (a round watch face), with the time ratio at the end.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "quillet/jpeg_to_rgb565.h"
#include "quillet_testkit/jpeg_codec.h"

namespace {

using namespace corvane;

const std::vector<std::uint8_t>& face_jpeg() {
    static const std::vector<std::uint8_t> jpeg = testkit::encode_jpeg(
        testkit::test_pattern(454, 454), {testkit::chroma_sampling::quarter_420, 85, 0, false});
    return jpeg;
}

void quillet_jpeg_to_rgb565(benchmark::State& state) {
    const auto& jpeg = face_jpeg();
    for (auto _ : state) {
        rgb565_picture picture;
        const bool ok = jpeg_to_rgb565(jpeg.data(), static_cast<std::uint32_t>(jpeg.size()), picture);
        benchmark::DoNotOptimize(ok);
        benchmark::DoNotOptimize(picture.pixels.get());
    }
}
BENCHMARK(quillet_jpeg_to_rgb565)->Unit(benchmark::kMicrosecond);

void libjpeg_turbo_decode(benchmark::State& state) {
    const auto& jpeg = face_jpeg();
    for (auto _ : state) {
        testkit::rgb_image image = testkit::decode_jpeg_reference(jpeg);
        benchmark::DoNotOptimize(image.rgb.data());
    }
}
BENCHMARK(libjpeg_turbo_decode)->Unit(benchmark::kMicrosecond);

// Console output plus the ratio of the two decoders' CPU times (steadier than
// wall time on a shared machine).
class ratio_reporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            // With repetitions the mean stands for the benchmark.
            if (run.run_type == Run::RT_Iteration || run.aggregate_name == "mean") {
                times_[run.run_name.function_name] = run.GetAdjustedCPUTime();
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        const auto ours = times_.find("quillet_jpeg_to_rgb565");
        const auto reference = times_.find("libjpeg_turbo_decode");
        if (ours != times_.end() && reference != times_.end() && reference->second > 0) {
            std::printf("quillet / libjpeg-turbo time ratio: %.2f (goal: at most 2.5)\n",
                        ours->second / reference->second);
        }
    }

private:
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
