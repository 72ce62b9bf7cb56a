#include <gtest/gtest.h>
#include <sys/sysmacros.h>

#include "fake_linux.h"
#include "sysfs_discovery.h"

namespace corvane::dravis {
namespace {

using namespace testing;

class discovery : public fake_sysfs {
protected:
    std::vector<found_device> scan() const { return scan_mass_storage_devices(layout_, "QELVARO", "DEVICE"); }
};

TEST_F(discovery, finds_only_matching_devices_with_their_usb_ids_and_transfer_limit) {
    plug(second);
    plug(ours);
    plug(stick);
    plug(similar);
    // Of the two matches this one alone gets a dev file, so both outcomes are covered: major 21,
    // minor 2 here, and 0 for the other.
    write_text(scsi_dir(ours) / "scsi_generic" / "sg2" / "dev", "21:2\n");
    const auto devices = scan();
    // `second` was plugged before `ours` yet is expected after it, so the result must not depend
    // on plug order.
    ASSERT_EQ(devices.size(), 2u);
    const auto& first = devices[0].record;
    EXPECT_EQ(first.volume, "sdb");
    EXPECT_EQ(first.path, (root_ / "dev" / "sg2").string());
    EXPECT_EQ(first.vid, "3c4d");
    EXPECT_EQ(first.pid, "4101");
    EXPECT_EQ(first.serial, "20201111000001");
    // Sysfs gives the limit in KiB, the record in bytes: 120 becomes 122880.
    EXPECT_EQ(devices[0].max_transfer, 120u * 1024);
    EXPECT_EQ(devices[0].node_number, makedev(21, 2));
    EXPECT_EQ(devices[0].instance, fs::canonical(scsi_dir(ours)));
    EXPECT_EQ(devices[1].record.volume, "sdc");
    EXPECT_EQ(devices[1].max_transfer, 32u * 1024);
    EXPECT_EQ(devices[1].node_number, 0u);  // no dev file: nothing to check against
}

TEST_F(discovery, each_attach_has_an_identity_of_its_own_under_the_same_names) {
    plug(ours);
    const auto first = scan();
    ASSERT_EQ(first.size(), 1u);
    EXPECT_FALSE(first[0].attach_id.empty());
    EXPECT_EQ(scan()[0].attach_id, first[0].attach_id);  // stable while attached
    unplug(ours);
    fake_usb_device back = ours;
    back.devnum = "3";
    plug(back);
    const auto again = scan();
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0].instance, first[0].instance);
    EXPECT_NE(again[0].attach_id, first[0].attach_id);
}

TEST_F(discovery, a_device_without_generic_node_is_found_without_a_path) {
    fake_usb_device no_sg = ours;
    no_sg.sg.clear();
    plug(no_sg);
    const auto devices = scan();
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0].record.volume, "sdb");
    EXPECT_TRUE(devices[0].record.path.empty());
}

TEST_F(discovery, an_unreadable_transfer_limit_is_unknown) {
    // Empty, not a number, negative, and too large for 64 bits (the maximum is about 1.8e19).
    for (const char* text : {"", "lots", "-4", "99999999999999999999"}) {
        fake_usb_device d = ours;
        d.max_hw_sectors_kb = text;
        plug(d);
        const auto devices = scan();
        ASSERT_EQ(devices.size(), 1u) << text;
        EXPECT_EQ(devices[0].max_transfer, 0u) << text;
        unplug(d);
    }
}

// An attribute that cannot be read (a device leaving answers ENODEV; here a
// folder in its place answers EISDIR) leaves the device out, and the scan
// goes on: a stream reading it would throw.
TEST_F(discovery, an_unreadable_attribute_leaves_the_device_out) {
    plug(ours);
    plug(second);
    fs::remove(scsi_dir(ours) / "model");
    fs::create_directories(scsi_dir(ours) / "model");
    fs::remove(usb_dir(second) / "serial");
    fs::create_directories(usb_dir(second) / "serial");
    std::vector<found_device> devices;
    ASSERT_NO_THROW(devices = scan());
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0].record.volume, "sdc");
    EXPECT_EQ(devices[0].record.serial, "");
}

TEST_F(discovery, leaves_out_devices_that_are_half_gone) {
    plug(ours);
    plug(second);
    fs::remove_all(scsi_dir(ours));              // link now dangles
    fs::remove_all(scsi_dir(second) / "block");  // no block device (yet)
    EXPECT_TRUE(scan().empty());
    // A sysfs root that does not exist gives an empty list, not an exception.
    EXPECT_TRUE(scan_mass_storage_devices({root_ / "missing", "/dev"}, "QELVARO", "DEVICE").empty());
}

}  // namespace
}  // namespace corvane::dravis
