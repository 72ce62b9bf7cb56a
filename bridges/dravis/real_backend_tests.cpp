#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>

#include "real_backend.h"
#include "sg_command.h"
#include "sysfs_discovery.h"

namespace corvane::dravis {
namespace {

namespace fs = std::filesystem;

void write_text(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file) << text;
}

struct fake_usb_device {
    std::string sg;       // "sg2"
    std::string block;    // "sdb"
    std::string vendor;   // as sysfs shows it: space-padded to 8
    std::string model;    // space-padded to 16
    std::string port;     // USB port name, "1-1"
    std::string serial;
};

// A sysfs tree in a temporary folder, laid out like the kernel's: the USB
// device, its SCSI device below it, and the class link to the SCSI device.
class fake_sysfs : public testing::Test {
protected:
    void SetUp() override {
        root_ = fs::temp_directory_path() / ("fake_sysfs_" + std::to_string(::getpid()) + "_" +
                                             testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root_);
        fs::create_directories(root_ / "class" / "scsi_generic");
        layout_ = {root_, root_ / "dev"};
    }
    void TearDown() override { fs::remove_all(root_); }

    fs::path scsi_dir(const fake_usb_device& d) const {
        return root_ / "devices" / "pci0000:00" / "usb1" / d.port / (d.port + ":1.0") / "host6" / "target6:0:0" /
               "6:0:0:0";
    }
    void plug(const fake_usb_device& d) {
        const fs::path usb = root_ / "devices" / "pci0000:00" / "usb1" / d.port;
        write_text(usb / "idVendor", "3c4d\n");
        write_text(usb / "idProduct", "4101\n");
        if (!d.serial.empty()) write_text(usb / "serial", d.serial + "\n");
        write_text(scsi_dir(d) / "vendor", d.vendor + "\n");
        write_text(scsi_dir(d) / "model", d.model + "\n");
        fs::create_directories(scsi_dir(d) / "block" / d.block);
        fs::create_directories(root_ / "class" / "scsi_generic" / d.sg);
        fs::create_directory_symlink(scsi_dir(d), root_ / "class" / "scsi_generic" / d.sg / "device");
    }
    void unplug(const fake_usb_device& d) {
        fs::remove_all(root_ / "class" / "scsi_generic" / d.sg);
        fs::remove_all(root_ / "devices" / "pci0000:00" / "usb1" / d.port);
    }
    std::vector<sim_wire::device_record> scan() const {
        return scan_mass_storage_devices(layout_, "QELVARO", "DEVICE");
    }

    fs::path root_;
    sysfs_layout layout_;
};

const fake_usb_device ours{"sg2", "sdb", "QELVARO ", "DEVICE          ", "1-1", "20201111000001"};
const fake_usb_device second{"sg3", "sdc", "QELVARO ", "DEVICE          ", "1-2", "20220320000001"};
const fake_usb_device stick{"sg4", "sdd", "Kingston", "DataTraveler 3.0", "1-3", "AA00"};
const fake_usb_device similar{"sg5", "sde", "QELVARO ", "DEVICE2         ", "1-4", "20201111000001"};

TEST_F(fake_sysfs, finds_only_matching_devices_with_their_usb_ids) {
    plug(ours);
    plug(stick);
    plug(similar);
    const auto devices = scan();
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0].volume, "sdb");
    EXPECT_EQ(devices[0].path, (root_ / "dev" / "sg2").string());
    EXPECT_EQ(devices[0].vid, "3c4d");
    EXPECT_EQ(devices[0].pid, "4101");
    EXPECT_EQ(devices[0].serial, "20201111000001");
}

TEST_F(fake_sysfs, leaves_out_devices_that_are_half_gone) {
    plug(ours);
    plug(second);
    fs::remove_all(scsi_dir(ours));                    // link now dangles
    fs::remove_all(scsi_dir(second) / "block");        // no block device (yet)
    EXPECT_TRUE(scan().empty());
    EXPECT_TRUE(scan_mass_storage_devices({root_ / "missing", "/dev"}, "QELVARO", "DEVICE").empty());
}

TEST_F(fake_sysfs, reports_each_arrival_and_removal_once) {
    plug(ours);
    real_backend backend(layout_, "QELVARO", "DEVICE", std::chrono::hours(1));
    EXPECT_EQ(backend.size(mass_storage_arrival), 1);  // attached before the bridge started
    backend.rescan();
    EXPECT_EQ(backend.size(mass_storage_arrival), 1);

    plug(second);
    backend.rescan();
    backend.rescan();
    EXPECT_EQ(backend.size(mass_storage_arrival), 2);
    DevMsg msg{};
    ASSERT_TRUE(backend.get(mass_storage_arrival, msg));
    EXPECT_EQ(dev_msg_text(msg.volume), "sdb");
    ASSERT_TRUE(backend.get(mass_storage_arrival, msg));
    EXPECT_EQ(dev_msg_text(msg.volume), "sdc");
    EXPECT_EQ(dev_msg_serial(msg), "20220320000001");

    unplug(ours);
    backend.rescan();
    backend.rescan();
    EXPECT_EQ(backend.size(mass_storage_removal), 1);
    ASSERT_TRUE(backend.get(mass_storage_removal, msg));
    EXPECT_EQ(dev_msg_text(msg.volume), "sdb");
    EXPECT_EQ(backend.size(mass_storage_arrival), 0);
}

TEST_F(fake_sysfs, commands_fail_cleanly_when_the_node_is_gone_or_no_sg_device) {
    plug(ours);
    real_backend backend(layout_, "QELVARO", "DEVICE", std::chrono::hours(1));
    const std::array<std::uint8_t, 16> block{0xC0, 0x00, 0x04};
    std::array<std::uint8_t, 4> id{};
    // The node vanished between the scan and the command.
    EXPECT_FALSE(backend.transfer("sdb", block, sim_wire::data_direction::in, id));
    // A node that is no SCSI generic device refuses SG_IO.
    write_text(root_ / "dev" / "sg2", "");
    EXPECT_FALSE(backend.transfer("sdb", block, sim_wire::data_direction::in, id));
    EXPECT_FALSE(backend.transfer("sdz", block, sim_wire::data_direction::in, id));
}

TEST(sg_request, carries_direction_lengths_and_buffers) {
    const std::array<std::uint8_t, 16> block{0xC0, 0x07};
    std::array<std::uint8_t, 8> data{};
    std::array<std::uint8_t, sg_sense_size> sense{};
    const struct {
        sim_wire::data_direction direction;
        int sg_direction;
        unsigned length;
    } cases[] = {{sim_wire::data_direction::in, SG_DXFER_FROM_DEV, 8},
                 {sim_wire::data_direction::out, SG_DXFER_TO_DEV, 8},
                 {sim_wire::data_direction::none, SG_DXFER_NONE, 0}};
    for (const auto& c : cases) {
        const sg_io_hdr request = build_sg_request(block, c.direction, data, sense);
        EXPECT_EQ(request.interface_id, 'S');
        EXPECT_EQ(request.dxfer_direction, c.sg_direction);
        EXPECT_EQ(request.cmd_len, 16);
        EXPECT_EQ(request.cmdp, block.data());
        EXPECT_EQ(request.dxfer_len, c.length);
        EXPECT_EQ(request.dxferp, c.length != 0 ? static_cast<void*>(data.data()) : nullptr);
        EXPECT_EQ(request.mx_sb_len, sg_sense_size);
        EXPECT_EQ(request.sbp, sense.data());
        EXPECT_EQ(request.timeout, sg_timeout_ms);
        EXPECT_EQ(request.iovec_count, 0);
        EXPECT_EQ(request.flags, 0u);
    }
}

TEST(sg_request, success_needs_every_layer_to_agree) {
    std::array<std::uint8_t, sg_sense_size> sense{};
    const auto answered = [&](auto change) {
        std::array<std::uint8_t, 4> data{};
        sense.fill(0);
        sg_io_hdr request = build_sg_request(std::array<std::uint8_t, 16>{0xC0}, sim_wire::data_direction::in, data, sense);
        change(request);
        return sg_succeeded(request);
    };
    EXPECT_TRUE(answered([](sg_io_hdr&) {}));
    EXPECT_FALSE(answered([](sg_io_hdr& r) { r.host_status = 0x03; }));    // time-out
    EXPECT_FALSE(answered([](sg_io_hdr& r) { r.driver_status = 0x06; }));  // driver time-out
    EXPECT_FALSE(answered([](sg_io_hdr& r) { r.masked_status = 0x01; }));  // check condition
    EXPECT_FALSE(answered([](sg_io_hdr& r) { r.resid = 2; }));             // short read
    EXPECT_FALSE(answered([&](sg_io_hdr& r) {                              // illegal request
        sense[0] = 0x70;
        sense[2] = 0x05;
        r.sb_len_wr = 18;
    }));
    EXPECT_FALSE(answered([&](sg_io_hdr& r) {  // descriptor format, medium error
        sense[0] = 0x72;
        sense[1] = 0x03;
        r.sb_len_wr = 8;
    }));
    EXPECT_TRUE(answered([&](sg_io_hdr& r) {  // recovered error is success
        sense[0] = 0x70;
        sense[2] = 0x01;
        r.sb_len_wr = 18;
        r.driver_status = 0x08;  // "sense available" alone is no error
    }));
}

}  // namespace
}  // namespace corvane::dravis
