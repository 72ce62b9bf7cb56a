// Address allocation shared across processes, and allocation that cannot be
// saved: never one address twice, never an address that was not recorded.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "corvane/flash.h"
#include "corvane/identity_allocation.h"
#include "scratch_folder.h"

using namespace corvane;
namespace fs = std::filesystem;

namespace {

using corvane::testing::scratch_folder;

json table_at(const std::string& base) {
    json table = dev_config_defaults();
    table["firmware_bt_addr"] = base;
    return table;
}

std::optional<bt_allocation> allocate(config_json_file& store) {
    return identity_allocator(store).allocate("the test's device").allocation;
}

json stored(const fs::path& file) {
    std::ifstream in(file);
    return json::parse(in, nullptr, false);
}

// Runs `body` in a child process; its exit status.
template <typename Body>
pid_t spawn(Body body) {
    const pid_t child = ::fork();
    if (child == 0) ::_exit(body());
    return child;
}

int exit_status(pid_t child) {
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

// Each process has its own store object over one file, as two programs on one
// data directory would; both allocate at the same time.
TEST(AddressAllocation, ProcessesSharingAStoreNeverHandOutOneAddressTwice) {
    const scratch_folder dir("alloc-processes");
    const auto file = dir / "dev_config.json";
    { config_json_file created(file, table_at("00:00:00:00:00:00")); }
    constexpr int processes = 4;
    constexpr int per_process = 300;
    std::vector<pid_t> children;
    for (int p = 0; p < processes; ++p) {
        children.push_back(spawn([&, p] {
            config_json_file config(file, table_at("00:00:00:00:00:00"));
            std::ofstream out(dir / ("got" + std::to_string(p)));
            for (int i = 0; i < per_process; ++i) {
                auto address = allocate(config);
                if (!address) return 1;
                out << address->plain << "\n";
            }
            return 0;
        }));
    }
    for (pid_t child : children) EXPECT_EQ(exit_status(child), 0);
    std::set<std::string> all;
    for (int p = 0; p < processes; ++p) {
        std::ifstream in(dir / ("got" + std::to_string(p)));
        for (std::string line; std::getline(in, line);) all.insert(line);
    }
    EXPECT_EQ(all.size(), static_cast<size_t>(processes * per_process));
    EXPECT_EQ(read_counter(stored(file)["firmware_bt_incr"]), processes * per_process);
}

// A store that saves another setting must not take back the counter that
// another process advanced since this one loaded the file.
TEST(AddressAllocation, SavingOtherSettingsKeepsTheCounterOthersAdvanced) {
    const scratch_folder dir("alloc-others");
    const auto file = dir / "dev_config.json";
    config_json_file here(file, table_at("AA:AA:AA:AA:A1:23"));
    config_json_file there(file, table_at("AA:AA:AA:AA:A1:23"));
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(allocate(there));

    here.set_values(json{{"customer_code", "ACME"}});
    const json saved = stored(file);
    EXPECT_EQ(read_counter(saved["firmware_bt_incr"]), 3);
    EXPECT_EQ(saved["customer_code"], "ACME");

    auto address = allocate(here);
    ASSERT_TRUE(address);
    EXPECT_EQ(address->with_colon, "AA:AA:AA:AA:A1:26");
    // A value set here on purpose wins over the file.
    here.set_values(json{{"firmware_bt_incr", 0}});
    EXPECT_EQ(read_counter(stored(file)["firmware_bt_incr"]), 0);
}

// The address counter cannot be written: no address, the counter as it was,
// and the next allocation that can be saved hands out that same address.
TEST(AddressAllocation, AnAllocationThatCannotBeSavedGivesNoAddress) {
    const scratch_folder dir("alloc-unsaved");
    const auto file = dir / "dev_config.json";
    config_json_file config(file, table_at("AA:AA:AA:AA:A1:23"));
    data_notifyer bus;
    {
        // The file's place taken by a folder: every save fails.
        fs::remove(file);
        fs::create_directory(file);
        flash job(bus, config);
        EXPECT_FALSE(job._prepare_new_add_kvs());
        EXPECT_TRUE(job.new_variables().empty());
        EXPECT_FALSE(job.given_identity());
        EXPECT_EQ(read_counter(config.read({"firmware_bt_incr"})), 0);
        fs::remove(file);
    }
    {
        // A full disk (the file size limit stands in for it): the same, in a
        // child process so the limit stays there.
        const pid_t child = spawn([&] {
            ::signal(SIGXFSZ, SIG_IGN);
            const rlimit tiny{64, 64};
            ::setrlimit(RLIMIT_FSIZE, &tiny);
            if (allocate(config)) return 1;
            return read_counter(config.read({"firmware_bt_incr"})) == 0 ? 0 : 2;
        });
        EXPECT_EQ(exit_status(child), 0);
    }
    auto address = allocate(config);
    ASSERT_TRUE(address);
    EXPECT_EQ(address->with_colon, "AA:AA:AA:AA:A1:23");
    EXPECT_EQ(read_counter(stored(file)["firmware_bt_incr"]), 1);
}
