/*
 * Tests the virtual port registry, the combined listing and the rules for FTDI serial numbers and
 * sysfs interface numbers. Registry tests work in a sim_folder, with fake_device supplying device
 * paths that exist; the sysfs test builds a small imitation tree in such a folder. The combined
 * listing is compared with the machine's own port count, so real ports may be present as long as
 * none comes or goes during the test.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "corvane/port_listing.h"
#include "serial_test_support.h"
#include "runtime/virtual_ports.h"

using namespace corvane;
using corvane::testing::fake_device;
using corvane::testing::sim_folder;

namespace {

port_info console_port(const std::string& name, const std::string& device) {
    return {name, device, "Corvane console (" + name + ")", std::nullopt, std::nullopt, ""};
}

void write_file(const std::filesystem::path& path, const std::string& content) {
    std::ofstream(path, std::ios::binary) << content;
}

// Gives the id of a process that has ended. The wait is essential: an unreaped child stays a
// zombie and keeps its id in use.
long finished_process_id() {
    pid_t child = ::fork();
    // _exit skips the exit handlers and stream flushing that the child inherited from the test
    // program.
    if (child == 0) ::_exit(0);
    ::waitpid(child, nullptr, 0);
    return child;
}

}  // namespace

TEST(VirtualPorts, EntryRoundTripsWithAndWithoutUsbIds) {
    // One port has every optional field set and the other has none, so both forms of an entry are
    // covered.
    port_info usb{"burn3", "/dev/pts/9", "FT4232H (burn3)", 0x0403, 0x6011, "TZ0003C"};
    port_info plain = console_port("console1", "/dev/pts/4");
    for (const auto& port : {usb, plain}) {
        auto parsed = parse_virtual_port(format_virtual_port(port, 77));
        ASSERT_TRUE(parsed);
        EXPECT_EQ(parsed->port, port);
        EXPECT_EQ(parsed->owner_pid, 77);
    }
}

TEST(VirtualPorts, MalformedEntriesAreRejected) {
    // Each entry has one defect: empty text, no JSON, an array, a missing name, a numeric
    // description, a quoted owner_pid, a name with a path, an empty device.
    const char* entries[] = {
        "",
        "not json",
        "[1,2]",
        R"({"device":"/dev/pts/1","description":"d","serial_number":"","owner_pid":1})",
        R"({"name":"a","device":"/dev/pts/1","description":5,"serial_number":"","owner_pid":1})",
        R"({"name":"a","device":"/dev/pts/1","description":"d","serial_number":"","owner_pid":"1"})",
        R"({"name":"../etc","device":"/dev/pts/1","description":"d","serial_number":"","owner_pid":1})",
        R"({"name":"a","device":"","description":"d","serial_number":"","owner_pid":1})",
    };
    for (const char* entry : entries) EXPECT_FALSE(parse_virtual_port(entry)) << entry;
}

TEST(VirtualPorts, PortNamesThatCouldLeaveTheRegistryAreRefused) {
    for (const char* bad : {"", ".hidden", "../x", "a/b", "a b", "x\n"}) {
        EXPECT_FALSE(is_valid_port_name(bad)) << bad;
    }
    // One name of 65 letters shows that length is limited as well as the character set.
    EXPECT_FALSE(is_valid_port_name(std::string(65, 'a')));
    for (const char* good : {"console1", "ttyUSB0", "burn_3-A.1"}) EXPECT_TRUE(is_valid_port_name(good));

    sim_folder sim;
    // Registration returns an error text, so a non-empty string means it was refused;
    // unregistering returns a bool.
    EXPECT_FALSE(register_virtual_port(sim.path(), console_port("../x", "/dev/null")).empty());
    EXPECT_FALSE(unregister_virtual_port(sim.path(), "../x"));
}

TEST(VirtualPorts, ListingShowsOnlyLivePortsSortedByName) {
    sim_folder sim;
    fake_device one, two;
    ASSERT_TRUE(one.valid() && two.valid());
    // Registered in reverse order, so the sorted result below cannot come from insertion order.
    ASSERT_EQ(register_virtual_port(sim.path(), console_port("console2", two.path())), "");
    ASSERT_EQ(register_virtual_port(sim.path(), console_port("console1", one.path())), "");
    auto dir = virtual_port_dir(sim.path());
    // Left-overs that must not show: a broken file, a port whose device is
    // gone, one whose owner has ended, one whose file name differs from its name.
    write_file(dir / "broken.json", "{");
    // Registering succeeds although the device does not exist; the listing has to leave it out.
    ASSERT_EQ(register_virtual_port(sim.path(), console_port("gone", "/dev/pts/999999")), "");
    // Written by hand to choose the owner's process id. The device path is a live one, so only the
    // ended owner can hide this port.
    write_file(dir / "dead.json",
               format_virtual_port(console_port("dead", one.path()), finished_process_id()));
    // Owner and device are both alive here, leaving the mismatch between "alias" and "other" as
    // the sole reason to skip it.
    write_file(dir / "alias.json", format_virtual_port(console_port("other", one.path()), ::getpid()));

    auto ports = list_virtual_ports(sim.path());
    // Six files are in the folder and two qualify. ASSERT stops the test before ports[0] and
    // ports[1] are read from a shorter list.
    ASSERT_EQ(ports.size(), 2u);
    EXPECT_EQ(ports[0], console_port("console1", one.path()));
    EXPECT_EQ(ports[1], console_port("console2", two.path()));

    EXPECT_TRUE(is_virtual_port_registered(sim.path(), "console2"));
    EXPECT_TRUE(unregister_virtual_port(sim.path(), "console2"));
    // The second removal finds nothing and must report false.
    EXPECT_FALSE(unregister_virtual_port(sim.path(), "console2"));
    EXPECT_FALSE(is_virtual_port_registered(sim.path(), "console2"));
    EXPECT_EQ(list_virtual_ports(sim.path()).size(), 1u);
}

TEST(PortListing, SimulatorPortsJoinTheSystemList) {
    fake_device device;
    ASSERT_TRUE(device.valid());
    // Counted first as the baseline: the listing must be one longer while the simulator folder
    // exists and equal to it afterwards.
    auto system_count = list_system_ports().size();
    {
        sim_folder sim;
        ASSERT_EQ(register_virtual_port(sim.path(), console_port("console1", device.path())), "");
        auto ports = list_serial_ports();
        ASSERT_EQ(ports.size(), system_count + 1);
        // Virtual ports are appended after the system's, so the new one must be last.
        EXPECT_EQ(ports.back().device, device.path());
    }
    EXPECT_EQ(list_serial_ports().size(), system_count);  // no CORVANE_SIM, no virtual ports
}

TEST(PortListing, BluetoothLinksAreRecognised) {
    struct link_case {
        port_info port;
        bool bluetooth;
    };
    // COM9 is recognised by its description alone and rfcomm0 by its name alone, the latter only
    // in a Linux build.
    const link_case cases[] = {
        {{"COM9", "COM9", "蓝牙链接上的标准串行 (COM9)", {}, {}, ""}, true},
        {{"rfcomm0", "/dev/rfcomm0", "rfcomm0", {}, {}, ""}, true},
        {{"ttyUSB0", "/dev/ttyUSB0", "FT232R USB UART (ttyUSB0)", 0x0403, 0x6001, "A1"}, false},
        {{"ttyS0", "/dev/ttyS0", "ttyS0", {}, {}, ""}, false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_bluetooth_link(c.port), c.bluetooth) << c.port.description;
}

TEST(PortListing, MultiPortFtdiPortsGetTheLetterOfTheirInterface) {
    struct serial_case {
        std::optional<std::uint16_t> vendor_id, product_id;
        std::string serial;
        std::optional<int> interface_number;
        std::string expected;
    };
    // Interfaces 3 and 4 lie on either side of the four-port limit, 1 and 2 on either side of the
    // two-port one.
    const serial_case cases[] = {
        {0x0403, 0x6011, "TZ0001", 0, "TZ0001A"},   // FT4232H: A to D
        {0x0403, 0x6011, "TZ0001", 3, "TZ0001D"},
        {0x0403, 0x6011, "TZ0001", 4, "TZ0001"},    // no fifth port
        {0x0403, 0x6011, "TZ0001", -1, "TZ0001"},
        {0x0403, 0x6010, "FT2", 1, "FT2B"},         // FT2232: A and B
        {0x0403, 0x6010, "FT2", 2, "FT2"},
        {0x0403, 0x6001, "A1", 0, "A1"},            // single-port chip: as it is
        {0x1a86, 0x6011, "TZ0001", 0, "TZ0001"},    // not FTDI
        {0x0403, 0x6011, "", 0, ""},                // no serial number to extend
        {0x0403, 0x6011, "TZ0001", std::nullopt, "TZ0001"},
        {std::nullopt, std::nullopt, "X", 0, "X"},
    };
    for (const auto& c : cases) {
        // -9 stands for a missing interface in the failure message, since -1 is itself a tested
        // value.
        EXPECT_EQ(ftdi_port_serial_number(c.vendor_id, c.product_id, c.serial, c.interface_number), c.expected)
            << c.serial << " interface " << c.interface_number.value_or(-9);
    }
}

TEST(PortListing, InterfaceNumberComesFromTheTtysUsbInterfaceInSysfs) {
    sim_folder sysfs;
    namespace fs = std::filesystem;
    const fs::path usb = sysfs.path() / "devices" / "pci0000:00" / "usb1" / "1-1";
    // Builds one tty as sysfs lays it out: a device folder, an optional bInterfaceNumber and a
    // class/tty entry linking to the device.
    const auto add_tty = [&](const std::string& name, const fs::path& device, const std::string& interface_text) {
        fs::create_directories(device);
        if (!interface_text.empty()) {
            // A colon in the folder name marks a USB interface, as in 1-1:1.0, which holds the
            // attribute itself. For 1-1:1.2/ttyUSB2 the attribute goes into the parent.
            write_file((device.filename().string().find(':') != std::string::npos ? device : device.parent_path()) /
                           "bInterfaceNumber",
                       interface_text);
        }
        fs::create_directories(sysfs.path() / "class" / "tty" / name);
        fs::create_directory_symlink(device, sysfs.path() / "class" / "tty" / name / "device");
    };
    add_tty("ttyUSB2", usb / "1-1:1.2" / "ttyUSB2", "02\n");   // a USB serial driver's port
    add_tty("ttyUSB9", usb / "1-1:1.a" / "ttyUSB9", "0a\n");   // hexadecimal, as sysfs writes it
    add_tty("ttyACM0", usb / "1-1:1.0", "00\n");               // an ACM port: the interface itself
    add_tty("ttyUSB5", usb / "1-1:1.5" / "ttyUSB5", "zz\n");
    // Empty interface text writes no attribute, so the lookup fails at both the device and its
    // parent.
    add_tty("ttyS0", sysfs.path() / "devices" / "platform" / "serial8250" / "ttyS0", "");
    EXPECT_EQ(usb_interface_number(sysfs.path(), "ttyUSB2"), 2);
    EXPECT_EQ(usb_interface_number(sysfs.path(), "ttyUSB9"), 10);
    EXPECT_EQ(usb_interface_number(sysfs.path(), "ttyACM0"), 0);
    EXPECT_EQ(usb_interface_number(sysfs.path(), "ttyUSB5"), std::nullopt);
    EXPECT_EQ(usb_interface_number(sysfs.path(), "ttyS0"), std::nullopt);
    // This name was never added, so resolving its device link fails.
    EXPECT_EQ(usb_interface_number(sysfs.path(), "ttyUSB7"), std::nullopt);
    // As a path this would lead to the existing ttyUSB2 entry, so only the check on the name
    // itself can make the result empty.
    EXPECT_EQ(usb_interface_number(sysfs.path(), "../tty/ttyUSB2"), std::nullopt);
}
