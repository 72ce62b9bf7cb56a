#include <gtest/gtest.h>
#include <sys/file.h>

#include <fcntl.h>

#include "fake_linux.h"
#include "real_backend.h"
#include "usb_commands.h"

namespace corvane::dravis {
namespace {

using namespace testing;

// A bridge on the fake sysfs and kernel, with its log collected.
class bridge : public fake_sysfs {
protected:
    // The backend keeps a pointer to kernel_ and a sink that captures this fixture, so it has to
    // be destroyed before the fixture. The tests hold it in a local variable, which ends with the
    // test body.
    std::unique_ptr<real_backend> start(std::chrono::milliseconds open_grace = std::chrono::milliseconds(0)) {
        real_backend_options options;
        options.interval = std::chrono::hours(1);  // the tests scan themselves
        options.open_grace = open_grace;
        options.kernel = &kernel_;
        options.log = [this](const std::string& line) {
            // The sink can be called from the poller thread as well as from the test's own.
            const std::lock_guard lock(log_mutex_);
            log_.push_back(line);
        };
        return std::make_unique<real_backend>(layout_, "QELVARO", "DEVICE", options);
    }
    std::vector<std::string> log() {
        const std::lock_guard lock(log_mutex_);
        return log_;
    }
    // Empties the arrival queue, so a second call returns only what arrived after the first.
    static std::vector<std::string> arrivals(real_backend& backend) {
        std::vector<std::string> volumes;
        DevMsg msg{};
        while (backend.get(mass_storage_arrival, msg)) volumes.push_back(dev_msg_text(msg.volume));
        return volumes;
    }

    fake_sg_kernel kernel_;
    std::mutex log_mutex_;
    std::vector<std::string> log_;
};

const usb_command read_id = set_read_id();

std::vector<std::uint8_t> as_vector(const usb_command& block) { return {block.begin(), block.end()}; }

TEST_F(bridge, reports_each_arrival_and_removal_once) {
    plug(ours);
    auto backend = start();
    EXPECT_EQ(backend->size(mass_storage_arrival), 1);  // attached before the bridge started
    backend->rescan();
    EXPECT_EQ(backend->size(mass_storage_arrival), 1);

    plug(second);
    // The first scan finds the new device and the second must not queue it again. Nothing has been
    // taken yet, so the size is the earlier arrival plus this one.
    backend->rescan();
    backend->rescan();
    EXPECT_EQ(backend->size(mass_storage_arrival), 2);
    DevMsg msg{};
    ASSERT_TRUE(backend->get(mass_storage_arrival, msg));
    EXPECT_EQ(dev_msg_text(msg.volume), "sdb");
    ASSERT_TRUE(backend->get(mass_storage_arrival, msg));
    EXPECT_EQ(dev_msg_text(msg.volume), "sdc");
    EXPECT_EQ(dev_msg_serial(msg), "20220320000001");

    unplug(ours);
    backend->rescan();
    backend->rescan();
    EXPECT_EQ(backend->size(mass_storage_removal), 1);
    ASSERT_TRUE(backend->get(mass_storage_removal, msg));
    EXPECT_EQ(dev_msg_text(msg.volume), "sdb");
    // The device still attached must not be reported again because another one left.
    EXPECT_EQ(backend->size(mass_storage_arrival), 0);
    EXPECT_TRUE(log().empty());
}

TEST_F(bridge, a_device_back_from_a_reset_under_the_same_names_leaves_and_arrives_again) {
    plug(ours);
    auto backend = start();
    EXPECT_EQ(arrivals(*backend), std::vector<std::string>{"sdb"});
    // Gone and back between two scans, again as sdb and sg2, on a new SCSI host.
    unplug(ours);
    // Volume and node names stay the same and only the host differs, so the change of instance is
    // what has to reveal the new device.
    fake_usb_device back = ours;
    back.host = "7";
    plug(back);
    backend->rescan();
    DevMsg msg{};
    ASSERT_TRUE(backend->get(mass_storage_removal, msg));
    EXPECT_EQ(dev_msg_text(msg.volume), "sdb");
    EXPECT_EQ(arrivals(*backend), std::vector<std::string>{"sdb"});
    EXPECT_EQ(kernel_.open_flags.size(), 2u);  // the new node, not the old descriptor
}

TEST_F(bridge, a_device_unbound_and_bound_again_between_two_scans_leaves_and_arrives_again) {
    plug(ours);
    auto backend = start();
    EXPECT_EQ(arrivals(*backend), std::vector<std::string>{"sdb"});
    // As the kernel does it: the same SCSI host number, so the same sysfs
    // folder, sdb and sg2; only the USB device number tells the attaches apart.
    unplug(ours);
    fake_usb_device back = ours;
    back.devnum = "3";
    plug(back);
    backend->rescan();
    DevMsg msg{};
    ASSERT_TRUE(backend->get(mass_storage_removal, msg));
    EXPECT_EQ(dev_msg_text(msg.volume), "sdb");
    EXPECT_EQ(arrivals(*backend), std::vector<std::string>{"sdb"});
    EXPECT_EQ(kernel_.open_flags.size(), 2u);
    // The same attach scanned again is no change.
    backend->rescan();
    EXPECT_EQ(backend->size(mass_storage_removal), 0);
    EXPECT_EQ(backend->size(mass_storage_arrival), 0);
}

TEST_F(bridge, only_the_node_sysfs_names_for_the_device_is_taken) {
    plug(ours);
    plug(second);
    // sg2 is the character device sysfs says; sg3 has meanwhile become
    // something else (here a plain file).
    fs::remove(node(ours));
    fs::create_symlink("/dev/null", node(ours));
    // 1:3 is the device number of /dev/null on Linux, so the symlinked node agrees with what sysfs
    // now says, while the plain file standing for the second device cannot match.
    write_text(scsi_dir(ours) / "scsi_generic" / ours.sg / "dev", "1:3\n");
    write_text(scsi_dir(second) / "scsi_generic" / second.sg / "dev", "21:3\n");
    auto backend = start();
    EXPECT_EQ(arrivals(*backend), std::vector<std::string>{"sdb"});
    ASSERT_EQ(log().size(), 1u);
    EXPECT_NE(log()[0].find("sdc"), std::string::npos) << log()[0];
    EXPECT_NE(log()[0].find("another device"), std::string::npos) << log()[0];
}

TEST_F(bridge, opens_each_node_once_for_reading_and_writing_without_blocking) {
    plug(ours);
    auto backend = start();
    std::array<std::uint8_t, 4> id{};
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(backend->transfer("sdb", read_id, sim_wire::data_direction::in, id));
    ASSERT_EQ(kernel_.open_flags.size(), 1u);
    // The access mode is a value within O_ACCMODE and not a set of single bits, so it is masked
    // and compared as a whole.
    EXPECT_EQ(kernel_.open_flags[0] & O_ACCMODE, O_RDWR);
    EXPECT_NE(kernel_.open_flags[0] & O_NONBLOCK, 0);
    EXPECT_EQ(kernel_.calls.size(), 3u);
    // No entry in devices_ has this name, so transfer() returns false without reaching a device.
    EXPECT_FALSE(backend->transfer("sdz", read_id, sim_wire::data_direction::in, id));
}

TEST_F(bridge, a_node_the_user_cannot_open_is_no_arrival_and_one_message_with_the_rule) {
    plug(ours);
    plug(second);
    // Errors are looked up by node path, so only the first device fails and the second shows that
    // one bad node does not stop the scan.
    kernel_.open_errors[node(ours).string()] = EACCES;
    auto backend = start();
    backend->rescan();
    backend->rescan();
    // Three scans have failed by now, the one in start() and the two above, but they share one
    // kind of reason and so give one message.
    EXPECT_EQ(arrivals(*backend), std::vector<std::string>{"sdc"});
    ASSERT_EQ(log().size(), 1u);
    EXPECT_NE(log()[0].find("sdb"), std::string::npos) << log()[0];
    EXPECT_NE(log()[0].find("no permission"), std::string::npos) << log()[0];
    EXPECT_NE(log()[0].find("60-corvane.rules"), std::string::npos) << log()[0];

    // udev hands the node over: the device arrives at the next scan.
    kernel_.open_errors.clear();
    backend->rescan();
    EXPECT_EQ(arrivals(*backend), std::vector<std::string>{"sdb"});
    EXPECT_EQ(log().size(), 1u);
}

TEST_F(bridge, a_new_node_gets_time_to_be_handed_over_before_a_message) {
    // The backend must start before the device is plugged in: the first scan has no grace at all,
    // so a node failing there would be logged at once despite the hour given here.
    auto backend = start(std::chrono::hours(1));
    plug(ours);
    kernel_.open_errors[node(ours).string()] = EACCES;
    backend->rescan();
    EXPECT_EQ(backend->size(mass_storage_arrival), 0);
    EXPECT_TRUE(log().empty());
}

TEST_F(bridge, a_node_locked_by_another_program_is_no_arrival) {
    plug(ours);
    // A flock() lock belongs to the open file description, so this descriptor conflicts with the
    // backend's own open even within one process.
    const int other = ::open(node(ours).c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(other, 0);
    ASSERT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0);
    auto backend = start();
    backend->rescan();
    EXPECT_EQ(backend->size(mass_storage_arrival), 0);
    ASSERT_EQ(log().size(), 1u);
    EXPECT_NE(log()[0].find("in use by another program"), std::string::npos) << log()[0];
    ::close(other);
    // Closing the only descriptor released the lock, so this scan can open and lock the node.
    backend->rescan();
    EXPECT_EQ(arrivals(*backend), std::vector<std::string>{"sdb"});
}

TEST_F(bridge, a_device_without_generic_node_is_one_message_about_the_sg_module) {
    fake_usb_device no_sg = ours;
    // An empty generic name stands for a device without a node, which rescan() sees as an empty
    // record.path.
    no_sg.sg.clear();
    plug(no_sg);
    auto backend = start();
    backend->rescan();
    EXPECT_EQ(backend->size(mass_storage_arrival), 0);
    ASSERT_EQ(log().size(), 1u);
    EXPECT_NE(log()[0].find("modprobe sg"), std::string::npos) << log()[0];

    // The module loads: the node appears and the device arrives.
    unplug(no_sg);
    // The same volume name comes back, now with a node. The device was never in devices_, so it
    // arrives without a removal before it.
    plug(ours);
    backend->rescan();
    EXPECT_EQ(arrivals(*backend), std::vector<std::string>{"sdb"});
}

TEST_F(bridge, a_failing_device_is_logged_once_per_reason) {
    plug(ours);
    auto backend = start();
    kernel_.answer = [](sg_io_hdr& r) {
        check_condition(r, 0x05, 0x20, 0x00);
        return 0;
    };
    std::array<std::uint8_t, 4> id{};
    EXPECT_FALSE(backend->transfer("sdb", read_id, sim_wire::data_direction::in, id));
    EXPECT_FALSE(backend->transfer("sdb", read_id, sim_wire::data_direction::in, id));
    // A different kind of failure on the same volume, so it gets a line of its own after the one
    // shared by the two failures above.
    kernel_.answer = [](sg_io_hdr&) { return -EINTR; };
    EXPECT_FALSE(backend->transfer("sdb", read_id, sim_wire::data_direction::in, id));
    const auto lines = log();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("sdb"), std::string::npos);
    EXPECT_NE(lines[0].find("ILLEGAL REQUEST"), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find("not sent again"), std::string::npos) << lines[1];
    // Three transfers made three calls: neither an illegal request nor an interruption is sent
    // again.
    EXPECT_EQ(kernel_.calls.size(), 3u);
}

TEST_F(bridge, transfers_beyond_the_device_limit_are_split_by_address) {
    plug(second);  // takes 32 KB at once
    auto backend = start();
    // 0x10000 bytes are exactly two pieces of 0x8000, the second starting at 0x20000 + 0x8000 =
    // 0x28000.
    std::vector<std::uint8_t> block(0x10000);
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<std::uint8_t>(i * 7);
    ASSERT_TRUE(backend->transfer("sdc", set_write_page_2(0x20000, 0x10000), sim_wire::data_direction::out, block));
    ASSERT_EQ(kernel_.calls.size(), 2u);
    EXPECT_EQ(kernel_.calls[0].block, as_vector(set_write_page_2(0x20000, 0x8000)));
    EXPECT_EQ(kernel_.calls[1].block, as_vector(set_write_page_2(0x28000, 0x8000)));
    std::vector<std::uint8_t> sent = kernel_.calls[0].data_out;
    sent.insert(sent.end(), kernel_.calls[1].data_out.begin(), kernel_.calls[1].data_out.end());
    EXPECT_EQ(sent, block);

    // A read fills each piece from its own address; a failing piece ends it.
    kernel_.calls.clear();
    kernel_.answer = [](sg_io_hdr& r) {
        // Filling each piece with a byte of its own address shows where it was read from: 0x10000
        // gives 0x00 and 0x18000 gives 0x80.
        std::memset(r.dxferp, r.cmdp[7], r.dxfer_len);  // byte 1 of the address
        return 0;
    };
    // 0x9000 is no multiple of the limit, so the last piece is the remaining 0x1000 bytes.
    std::vector<std::uint8_t> read_back(0x9000);
    ASSERT_TRUE(backend->transfer("sdc", set_read(0x10000, 0x9000), sim_wire::data_direction::in, read_back));
    ASSERT_EQ(kernel_.calls.size(), 2u);
    EXPECT_EQ(kernel_.calls[1].length, 0x1000u);
    EXPECT_EQ(read_back[0], 0x00);
    EXPECT_EQ(read_back[0x8FFF], 0x80);
    kernel_.answer = [](sg_io_hdr& r) {
        // One byte left over makes the first piece a short transfer, which counts as a failure
        // although the status is good.
        r.resid = 1;
        return 0;
    };
    kernel_.calls.clear();
    EXPECT_FALSE(backend->transfer("sdc", set_read(0x10000, 0x9000), sim_wire::data_direction::in, read_back));
    // One call and not two: the second piece is not sent after the first has failed.
    EXPECT_EQ(kernel_.calls.size(), 1u);
}

TEST_F(bridge, oversized_transfers_that_cannot_be_split_are_refused_unsent) {
    plug(second);
    auto backend = start();
    // Twice the 0x8000 bytes this device takes at once, so neither command below could go out
    // whole.
    std::vector<std::uint8_t> data(0x10000);
    // A length field that does not match the data, and a command without one.
    EXPECT_FALSE(backend->transfer("sdc", set_write_page(0, 0x8000), sim_wire::data_direction::out, data));
    EXPECT_FALSE(backend->transfer("sdc", set_crc(0, 0x10000), sim_wire::data_direction::in, data));
    EXPECT_TRUE(kernel_.calls.empty());
    // An ASSERT, because log()[0] on the next line must not be read from an empty vector.
    ASSERT_FALSE(log().empty());
    EXPECT_NE(log()[0].find("more than the device takes at once"), std::string::npos) << log()[0];
}

}  // namespace
}  // namespace corvane::dravis
