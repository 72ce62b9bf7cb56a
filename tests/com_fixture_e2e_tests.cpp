// The UART libraries (libCOM.so, libCOM_4106.so) at their exports, against
// the fixture of corvane-sim: the control board powers a slot, the library
// speaks to the device behind its burn port, and the flash file and file
// store show what arrived.

#include <gtest/gtest.h>

#include <numeric>
#include <thread>

#include "platform/paths.h"
#include "platform/shared_library.h"
#include "rf_result.h"
#include "support/fixture_board.h"
#include "support/sim_process.h"

using namespace corvane;
using namespace corvane::testing;
using namespace std::chrono_literals;

namespace {

// The exports as the engine binds them.
struct com_library {
    explicit com_library(const char* base_name)
        : library(platform::program_dir() / "burn_service/corvane" / platform::library_file_name(base_name)) {
        if (!library.loaded()) throw std::runtime_error(library.error());
    }
    template <typename Fn>
    Fn get(const char* name) const {
        auto function = library.function<Fn>(name);
        if (function == nullptr) throw std::runtime_error(std::string("missing export ") + name);
        return function;
    }

    platform::shared_library library;
    int (*open)(const char*, int, int) = get<int (*)(const char*, int, int)>("com_device_open");
    int (*close)(int) = get<int (*)(int)>("com_device_close");
    int (*connect_boot_rom)(int) = get<int (*)(int)>("com_device_connect_boot_rom");
    int (*connect_startup)(int) = get<int (*)(int)>("com_device_connect_startup");
    int (*update_boot_ram)(int, const unsigned char*, int, unsigned) =
        get<int (*)(int, const unsigned char*, int, unsigned)>("com_device_update_boot_ram");
    int (*run_boot_ram)(int, unsigned) = get<int (*)(int, unsigned)>("com_device_run_boot_ram");
    int (*chip_erase_flash)(int) = get<int (*)(int)>("com_device_chip_erase_flash");
    int (*write_flash)(int, const unsigned char*, int, unsigned) =
        get<int (*)(int, const unsigned char*, int, unsigned)>("com_device_write_flash");
    int (*get_check_sum)(int, unsigned, int, unsigned char*) =
        get<int (*)(int, unsigned, int, unsigned char*)>("com_device_get_check_sum");
    int (*start_drift)(int) = get<int (*)(int)>("com_device_start_drift");
    int (*get_drift_val)(int, unsigned char*, int) = get<int (*)(int, unsigned char*, int)>("com_device_get_drift_val");
    int (*reset_baudrate)(int, int) = get<int (*)(int, int)>("com_device_reset_baudrate");
};

struct com_4101 : com_library {
    com_4101() : com_library("COM") {}
    int (*get_gyro_offset)(int, int, unsigned char*, int) =
        get<int (*)(int, int, unsigned char*, int)>("com_device_get_gyro_offset");
};

struct com_4106 : com_library {
    com_4106() : com_library("COM_4106") {}
    int (*set_partition)(int, int, int, unsigned char*) =
        get<int (*)(int, int, int, unsigned char*)>("com_device_set_partition");
    int (*fopen)(int, const char*) = get<int (*)(int, const char*)>("com_device_fopen");
    int (*fwrite)(int, const unsigned char*, int) = get<int (*)(int, const unsigned char*, int)>("com_device_fwrite");
    int (*fclose)(int) = get<int (*)(int)>("com_device_fclose");
};

std::vector<std::uint8_t> ram_program(const char* name) {
    return read_file(platform::program_dir() / "burn_service/corvane/ram_run_bin" / name);
}

constexpr std::uint32_t fast_rate = 1500000;

std::vector<std::uint8_t> sample_image(std::size_t size, unsigned seed) {
    std::vector<std::uint8_t> image(size);
    for (std::size_t i = 0; i < size; ++i) image[i] = static_cast<std::uint8_t>((i * 131 + seed) ^ (i >> 7));
    return image;
}

// The device of `slot` powered, its RAM loader running and the line at 1.5 Mbit/s.
void prepare_4101(const com_4101& com, fixture_board& board, const sim_process& sim, int slot) {
    ASSERT_TRUE(com.open(fixture_port(sim.dir(), slot).c_str(), slot, 115200));
    ASSERT_TRUE(board.power_on(slot));
    ASSERT_TRUE(com.connect_boot_rom(slot));
    const auto loader = ram_program("cal_frequent_drift_gyro_ur.bin");
    ASSERT_GT(loader.size(), 1088u);
    ASSERT_TRUE(com.update_boot_ram(slot, loader.data() + 1088, static_cast<int>(loader.size() - 1088), 0x850000));
    ASSERT_TRUE(com.run_boot_ram(slot, 0x850000));
    ASSERT_TRUE(com.connect_startup(slot));
    ASSERT_TRUE(com.reset_baudrate(slot, fast_rate));
    ASSERT_TRUE(com.close(slot));
    ASSERT_TRUE(com.open(fixture_port(sim.dir(), slot).c_str(), slot, fast_rate));
}

// Writes `image` in 4 KB pieces from the last down to the first, as the burn job does.
bool write_image(const com_library& com, int slot, const std::vector<std::uint8_t>& image) {
    const std::size_t pieces = (image.size() + 4095) / 4096;
    for (std::size_t i = pieces; i-- > 0;) {
        const std::size_t length = std::min<std::size_t>(4096, image.size() - i * 4096);
        if (!com.write_flash(slot, image.data() + i * 4096, static_cast<int>(length), static_cast<unsigned>(i * 4096))) {
            return false;
        }
    }
    return true;
}

std::optional<std::int32_t> check_sum(const com_library& com, int slot, std::size_t length) {
    unsigned char sum[4] = {};
    if (!com.get_check_sum(slot, 0, static_cast<int>(length), sum)) return std::nullopt;
    return static_cast<std::int32_t>(sum[0] | sum[1] << 8 | sum[2] << 16 | static_cast<std::uint32_t>(sum[3]) << 24);
}

std::int32_t byte_sum(const std::vector<std::uint8_t>& bytes, std::size_t length) {
    return static_cast<std::int32_t>(std::accumulate(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(length), std::uint32_t{0}));
}

}  // namespace

class ComFixture4101 : public ::testing::Test {
protected:
    sim_process sim{"--fixture 3 --fixture-chip tz4101"};
    fixture_board board{sim.dir()};
    com_4101 com;
};

TEST_F(ComFixture4101, TheBootRomAnswersOnlyOncePowered) {
    ASSERT_TRUE(com.open(fixture_port(sim.dir(), 1).c_str(), 1, 115200));
    EXPECT_FALSE(com.connect_boot_rom(1));
    ASSERT_TRUE(board.power_on(1));
    EXPECT_TRUE(com.connect_boot_rom(1));
    // Powered off, it is silent again.
    ASSERT_TRUE(board.power_off(1));
    EXPECT_FALSE(com.connect_boot_rom(1));
    // A slot without a connection fails at once.
    EXPECT_FALSE(com.connect_boot_rom(2));
    EXPECT_TRUE(com.close(1));
}

TEST_F(ComFixture4101, BurnVerifyAndCalibrateOneDevice) {
    ASSERT_NO_FATAL_FAILURE(prepare_4101(com, board, sim, 0));
    ASSERT_TRUE(com.chip_erase_flash(0));
    // 10000 bytes: pieces at 0x2000 (1808 bytes), 0x1000 and 0x0.
    const auto image = sample_image(10000, 3);
    ASSERT_TRUE(write_image(com, 0, image));
    // The sum also confirms the last piece, which was still in flight.
    EXPECT_EQ(check_sum(com, 0, image.size()), byte_sum(image, image.size()));
    const auto flash = fixture_flash(sim.dir(), 0);
    ASSERT_GE(flash.size(), image.size());
    EXPECT_TRUE(std::equal(image.begin(), image.end(), flash.begin()));
    EXPECT_TRUE(std::all_of(flash.begin() + 10000, flash.end(), [](std::uint8_t b) { return b == 0xFF; }));
    EXPECT_EQ(check_sum(com, 0, image.size()), byte_sum(flash, image.size()));

    ASSERT_TRUE(com.start_drift(0));
    rf_result result;
    for (int poll = 0; poll < 50 && result.status == rf_status_not_ready; ++poll) {
        std::array<std::uint8_t, 14> bytes{};
        ASSERT_TRUE(com.get_drift_val(0, bytes.data(), 14));
        result = rf_result::decode(bytes);
    }
    EXPECT_EQ(result.state(), rf_state::done);
    EXPECT_GT(result.freq_drift, 0u);

    std::array<std::uint8_t, 18> gyro{};
    ASSERT_TRUE(com.get_gyro_offset(0, 2, gyro.data(), 18));
    EXPECT_TRUE(std::all_of(gyro.begin() + 12, gyro.end(), [](std::uint8_t b) { return b == 0; }));

    // Every command is in the device's log.
    const auto log = fixture_log(sim.dir(), 0);
    EXPECT_TRUE(std::any_of(log.begin(), log.end(), [](const std::string& line) {
        return line.find("cmd=run") != std::string::npos && line.find("program=cal_frequent_drift_gyro_ur.bin") != std::string::npos;
    }));
    EXPECT_TRUE(std::any_of(log.begin(), log.end(), [](const std::string& line) {
        return line.find("cmd=set_baud") != std::string::npos && line.find("rate=1500000") != std::string::npos;
    }));
}

TEST_F(ComFixture4101, TheLoaderRunsOnlyWithItsBytesInPlace) {
    ASSERT_TRUE(com.open(fixture_port(sim.dir(), 0).c_str(), 0, 115200));
    ASSERT_TRUE(board.power_on(0));
    ASSERT_TRUE(com.connect_boot_rom(0));
    // Flash commands need the loader.
    std::uint8_t piece[16] = {};
    EXPECT_FALSE(com.chip_erase_flash(0));
    // A write goes out at once and is confirmed by the next call: refused here.
    EXPECT_TRUE(com.write_flash(0, piece, 16, 0));
    EXPECT_FALSE(com.write_flash(0, piece, 16, 16));
    EXPECT_FALSE(com.run_boot_ram(0, 0x850000));
    const auto loader = ram_program("cal_frequent_drift_gyro_ur.bin");
    ASSERT_TRUE(com.update_boot_ram(0, loader.data() + 1088, static_cast<int>(loader.size() - 1088), 0x850000));
    EXPECT_FALSE(com.run_boot_ram(0, 0x850004));
    EXPECT_FALSE(com.connect_startup(0));
    EXPECT_TRUE(com.run_boot_ram(0, 0x850000));
    EXPECT_TRUE(com.connect_startup(0));
}

TEST_F(ComFixture4101, AMissedBitRateSwitchIsGarbledTraffic) {
    ASSERT_NO_FATAL_FAILURE(prepare_4101(com, board, sim, 0));
    // The device talks at 1.5 Mbit/s; a host still at 115200 hears nothing it understands.
    ASSERT_TRUE(com.close(0));
    ASSERT_TRUE(com.open(fixture_port(sim.dir(), 0).c_str(), 0, 115200));
    EXPECT_FALSE(com.connect_startup(0));
    EXPECT_FALSE(com.chip_erase_flash(0));
    ASSERT_TRUE(com.close(0));
    ASSERT_TRUE(com.open(fixture_port(sim.dir(), 0).c_str(), 0, fast_rate));
    EXPECT_TRUE(com.connect_startup(0));
}

TEST_F(ComFixture4101, SlotsBurnAtTheSameTime) {
    for (int slot = 0; slot < 3; ++slot) ASSERT_NO_FATAL_FAILURE(prepare_4101(com, board, sim, slot));
    std::vector<std::vector<std::uint8_t>> images;
    for (int slot = 0; slot < 3; ++slot) images.push_back(sample_image(64 * 1024 + 100 * static_cast<std::size_t>(slot), static_cast<unsigned>(slot)));
    std::vector<int> results(3, 0);
    std::vector<std::thread> threads;
    for (int slot = 0; slot < 3; ++slot) {
        threads.emplace_back([&, slot] {
            const auto& image = images[static_cast<std::size_t>(slot)];
            results[static_cast<std::size_t>(slot)] = com.chip_erase_flash(slot) && write_image(com, slot, image) &&
                                                      check_sum(com, slot, image.size()) == byte_sum(image, image.size());
        });
    }
    for (auto& thread : threads) thread.join();
    for (int slot = 0; slot < 3; ++slot) {
        EXPECT_TRUE(results[static_cast<std::size_t>(slot)]) << slot;
        const auto flash = fixture_flash(sim.dir(), slot);
        const auto& image = images[static_cast<std::size_t>(slot)];
        EXPECT_TRUE(std::equal(image.begin(), image.end(), flash.begin())) << slot;
    }
}

// Each injected fault: the documented zero result (or RF failure status), and no hang.
TEST_F(ComFixture4101, InjectedDeviceFaults) {
    sim.run("fixture-fault 1:no-handshake");
    ASSERT_TRUE(com.open(fixture_port(sim.dir(), 1).c_str(), 1, 115200));
    ASSERT_TRUE(board.power_on(1));
    EXPECT_FALSE(com.connect_boot_rom(1));
    // The next power-on boots normally.
    ASSERT_TRUE(board.power_off(1));
    ASSERT_TRUE(board.power_on(1));
    EXPECT_TRUE(com.connect_boot_rom(1));

    ASSERT_NO_FATAL_FAILURE(prepare_4101(com, board, sim, 0));
    ASSERT_TRUE(com.chip_erase_flash(0));
    const auto image = sample_image(3 * 4096, 9);

    // One piece stays in flight: a call is confirmed by the next one. A piece
    // that does not program is reported in the answer to the piece after
    // it, so the call after that one fails ...
    sim.run("fixture-fault 0:write-fail");
    EXPECT_TRUE(com.write_flash(0, image.data() + 8192, 4096, 8192));
    EXPECT_TRUE(com.write_flash(0, image.data() + 4096, 4096, 4096));
    EXPECT_FALSE(com.write_flash(0, image.data(), 4096, 0));
    // (piece 0 went out and programmed; the checksum confirms it)
    EXPECT_TRUE(check_sum(com, 0, image.size()));
    // ... or the checksum fails when it was the last one.
    sim.run("fixture-fault 0:write-fail");
    EXPECT_TRUE(com.write_flash(0, image.data(), 4096, 0));
    EXPECT_FALSE(check_sum(com, 0, image.size()));

    sim.run("fixture-fault 0:bad-checksum");
    ASSERT_TRUE(write_image(com, 0, image));
    EXPECT_NE(check_sum(com, 0, image.size()), byte_sum(image, image.size()));
    EXPECT_EQ(check_sum(com, 0, image.size()), byte_sum(image, image.size()));

    sim.run("fixture-fault 0:gyro-fail");
    std::array<std::uint8_t, 18> gyro{};
    EXPECT_FALSE(com.get_gyro_offset(0, 2, gyro.data(), 18));

    sim.run("fixture-fault 0:rf-fail");
    ASSERT_TRUE(com.start_drift(0));
    rf_result result;
    for (int poll = 0; poll < 50 && result.status == rf_status_not_ready; ++poll) {
        std::array<std::uint8_t, 14> bytes{};
        ASSERT_TRUE(com.get_drift_val(0, bytes.data(), 14));
        result = rf_result::decode(bytes);
    }
    EXPECT_EQ(result.status, rf_status_failed);

    // The port closes mid-burn: every call fails, none hangs. The device
    // answers the first piece and leaves on receiving the second; whether
    // the second call still reads the first answer depends on when the
    // closing port drops its input, but the second piece is never answered.
    sim.run("fixture-fault 0:vanish=1");
    const auto before = std::chrono::steady_clock::now();
    EXPECT_TRUE(com.write_flash(0, image.data(), 4096, 0));
    com.write_flash(0, image.data(), 4096, 0);
    EXPECT_FALSE(check_sum(com, 0, image.size()));
    EXPECT_FALSE(com.write_flash(0, image.data(), 4096, 0));
    EXPECT_FALSE(check_sum(com, 0, image.size()));
    EXPECT_LT(std::chrono::steady_clock::now() - before, 2s);
}

TEST(ComFixture4106, LoaderWithVectorTableAndTheFileStore) {
    sim_process sim("--fixture 1 --fixture-chip tz4106");
    fixture_board board(sim.dir());
    com_4106 com;
    // The tz4101 library does not take a tz4106 boot ROM for its own.
    {
        com_4101 other;
        ASSERT_TRUE(other.open(fixture_port(sim.dir(), 0).c_str(), 0, 115200));
        ASSERT_TRUE(board.power_on(0));
        EXPECT_FALSE(other.connect_boot_rom(0));
        other.close(0);
    }
    ASSERT_TRUE(com.open(fixture_port(sim.dir(), 0).c_str(), 0, 115200));
    ASSERT_TRUE(com.connect_boot_rom(0));
    const auto loader = ram_program("mp_uart_4106.bin");
    ASSERT_TRUE(com.update_boot_ram(0, loader.data() + 1088, static_cast<int>(loader.size() - 1088), 0x810040));
    // Without its vector table the loader does not start.
    EXPECT_FALSE(com.run_boot_ram(0, 0x810040));
    ASSERT_TRUE(com.update_boot_ram(0, loader.data(), 1024, 0x874000));
    ASSERT_TRUE(com.run_boot_ram(0, 0x810040));
    ASSERT_TRUE(com.connect_startup(0));
    ASSERT_TRUE(com.reset_baudrate(0, fast_rate));

    unsigned char emmc = 0xEE;
    const char path[] = "0:/res/watch.bin";
    EXPECT_FALSE(com.fopen(0, path));  // not partitioned yet
    ASSERT_TRUE(com.set_partition(0, 90, 10, &emmc));
    EXPECT_EQ(emmc, 0);
    const auto content = sample_image(10000, 5);
    ASSERT_TRUE(com.fopen(0, path));
    ASSERT_TRUE(com.fwrite(0, content.data(), static_cast<int>(content.size())));
    ASSERT_TRUE(com.fclose(0));
    EXPECT_EQ(read_file(sim.dir() / "uart/0.files/res/watch.bin"), content);
    // Paths that would leave the store are refused.
    for (const char* bad : {"0:/../escape", "0:/a/../../b", "/etc/x", "0:/", "1:/x", "0://x"}) {
        EXPECT_FALSE(com.fopen(0, bad)) << bad;
    }
    EXPECT_FALSE(std::filesystem::exists(sim.dir() / "uart/escape"));
}
