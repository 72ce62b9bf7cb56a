// Flash writes through libCOM.so to simulated fixture devices with --timing
// real at 1 500 000 bit/s 8N1, the rate a production line burns at. The
// alternative is the physical floor: the wire carries 150 000 bytes/s, so
// 1 MB cannot take less than 6.99 s (the ceiling). Goals: one device reaches
// at least 0.90 of the ceiling (`of_ceiling`), and eight devices at once take
// at most 1.10 times as long as one (`vs_one_device`).

#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>

#include "platform/paths.h"
#include "platform/shared_library.h"
#include "support/fixture_board.h"
#include "support/sim_process.h"

namespace corvane {
namespace {

constexpr int devices = 8;
constexpr int fast_rate = 1500000;
// 8N1 puts ten bits on the wire per byte: a start bit, eight data bits and a stop bit.
constexpr double wire_bytes_per_second = fast_rate / 10.0;
constexpr std::size_t image_size = 1024 * 1024;
constexpr std::size_t piece = 4096;
constexpr unsigned loader_address = 0x850000;
// The loader file's first 1088 bytes are not uploaded; what follows them goes to loader_address.
constexpr std::size_t loader_offset = 1088;

// Looks up the library's functions by name during construction. library must stay the first
// member: members are initialised in declaration order, and each pointer below calls get() on it.
struct com_exports {
    platform::shared_library library{platform::program_dir() / "burn_service/corvane" /
                                     platform::library_file_name("COM")};
    // The compiler cannot check Fn against the exported function, so each signature here must
    // match the library's.
    template <typename Fn>
    Fn get(const char* name) const {
        return library.function<Fn>(name);
    }
    int (*open)(const char*, int, int) = get<int (*)(const char*, int, int)>("com_device_open");
    int (*close)(int) = get<int (*)(int)>("com_device_close");
    int (*connect_boot_rom)(int) = get<int (*)(int)>("com_device_connect_boot_rom");
    int (*connect_startup)(int) = get<int (*)(int)>("com_device_connect_startup");
    int (*update_boot_ram)(int, const unsigned char*, int, unsigned) =
        get<int (*)(int, const unsigned char*, int, unsigned)>("com_device_update_boot_ram");
    int (*run_boot_ram)(int, unsigned) = get<int (*)(int, unsigned)>("com_device_run_boot_ram");
    int (*reset_baudrate)(int, int) = get<int (*)(int, int)>("com_device_reset_baudrate");
    int (*chip_erase_flash)(int) = get<int (*)(int)>("com_device_chip_erase_flash");
    int (*write_flash)(int, const unsigned char*, int, unsigned) =
        get<int (*)(int, const unsigned char*, int, unsigned)>("com_device_write_flash");
};

// Prepares the eight simulated devices once for all benchmark sizes. sim must be declared before
// board, which is built from sim's directory.
struct bench_rig {
    testing::sim_process sim{"--fixture 8 --fixture-chip tz4101 --timing real"};
    testing::fixture_board board{sim.dir()};
    com_exports com;
    std::vector<std::uint8_t> image = std::vector<std::uint8_t>(image_size);
    double one_device_seconds = 0;

    bench_rig() {
        if (!com.library.loaded() || com.write_flash == nullptr) throw std::runtime_error("libCOM.so missing");
        // The shift adds one per 4 KB piece, so neighbouring pieces differ: byte 0 is 0, while
        // byte 4096 is (4096 * 37 + 1) mod 256 = 1.
        for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<std::uint8_t>(i * 37 + (i >> 12));
        const auto loader =
            testing::read_file(platform::program_dir() / "burn_service/corvane/ram_run_bin/cal_frequent_drift_gyro_ur.bin");
        for (int slot = 0; slot < devices; ++slot) {
            if (!board.power_on(slot)) throw std::runtime_error("the board did not power a slot on");
        }
        // Each device: boot ROM, RAM loader, 1.5 Mbit/s, erased; all at once.
        std::atomic<int> ready{0};
        std::vector<std::thread> threads;
        for (int slot = 0; slot < devices; ++slot) {
            // slot is copied because the loop variable changes while the threads run. The other
            // captures are references, valid because the threads are joined before those locals go
            // out of scope.
            threads.emplace_back([&, slot] {
                const std::string port = testing::fixture_port(sim.dir(), slot);
                // The order matters, and the first failing call ends the chain for that slot. The
                // port is opened at 115200 for the boot ROM and the loader, then closed and opened
                // again at fast_rate once the device has been told to switch.
                const bool ok = com.open(port.c_str(), slot, 115200) && com.connect_boot_rom(slot) &&
                                com.update_boot_ram(slot, loader.data() + loader_offset,
                                                    static_cast<int>(loader.size() - loader_offset), loader_address) &&
                                com.run_boot_ram(slot, loader_address) && com.connect_startup(slot) &&
                                com.reset_baudrate(slot, fast_rate) && com.close(slot) &&
                                com.open(port.c_str(), slot, fast_rate) && com.chip_erase_flash(slot);
                if (ok) ++ready;
            });
        }
        for (auto& thread : threads) thread.join();
        if (ready != devices) throw std::runtime_error("not every device got ready");
    }

    // The burn job's order: 4 KB pieces from the last down to the first.
    bool write_image(int slot) const {
        // Testing before decrementing lets the unsigned index run from 255 down to 0 (1 MB / 4096
        // = 256 pieces) without wrapping.
        for (std::size_t i = image.size() / piece; i-- > 0;) {
            if (!com.write_flash(slot, image.data() + i * piece, static_cast<int>(piece), static_cast<unsigned>(i * piece))) {
                return false;
            }
        }
        return true;
    }
};

// The set-up runs on the first call. write_flash_1mb calls this ahead of its timing loop, so
// powering on, loading and erasing are not in the figures.
bench_rig& rig() {
    static bench_rig instance;
    return instance;
}

void write_flash_1mb(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    auto& r = rig();
    double seconds = 0;
    for (auto _ : state) {
        // The time includes starting and joining the threads, so it is set by the slowest device.
        const auto began = std::chrono::steady_clock::now();
        std::atomic<int> failed{0};
        std::vector<std::thread> threads;
        for (int slot = 0; slot < count; ++slot) {
            threads.emplace_back([&, slot] {
                if (!r.write_image(slot)) ++failed;
            });
        }
        for (auto& thread : threads) thread.join();
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
        if (failed != 0) state.SkipWithError("a write failed");
    }
    seconds /= static_cast<double>(state.iterations());
    const double ceiling = image_size / wire_bytes_per_second;
    state.counters["ceiling_s"] = ceiling;
    // The ceiling is 1 048 576 / 150 000 = 6.99 s; a run of 7.5 s would give 0.93.
    state.counters["of_ceiling"] = ceiling / seconds;
    // The one-device time is kept in the rig for the later eight-device run. If only the
    // eight-device case is selected, vs_one_device is not reported.
    if (count == 1) r.one_device_seconds = seconds;
    if (count > 1 && r.one_device_seconds > 0) state.counters["vs_one_device"] = seconds / r.one_device_seconds;
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * count * static_cast<std::int64_t>(image_size));
}
// Real time is used because the main thread spends the run waiting in join, which costs hardly any
// CPU time. Arg(1) must come before Arg(devices) to provide the comparison value.
BENCHMARK(write_flash_1mb)->Arg(1)->Arg(devices)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

}  // namespace
}  // namespace corvane

BENCHMARK_MAIN();
