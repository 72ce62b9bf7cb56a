/*
 * Checks the event queues directly, on one thread and without a back end. The cases cover repeated
 * and unknown reports, the loss of the event source, and kinds that do not exist. Most
 * expectations compare queue sizes, which depend on what earlier steps in the same test left
 * untaken.
 */
#include <gtest/gtest.h>

#include "device_events.h"

namespace corvane::dravis {
namespace {

sim_wire::device_record device(const std::string& volume) {
    return {volume, "4101", "3c4d", "/dev/" + volume, "20201111000001", "QELVARO", "DEVICE"};
}

TEST(device_events, report_each_arrival_and_removal_once) {
    device_events events;
    events.arrived(device("sim1"));
    events.arrived(device("sim1"));  // repeated news of an attached device
    events.removed("sim9");          // never attached
    EXPECT_EQ(events.size(mass_storage_arrival), 1);
    EXPECT_EQ(events.size(mass_storage_removal), 0);

    DevMsg msg{};
    ASSERT_TRUE(events.take(mass_storage_arrival, msg));
    EXPECT_EQ(dev_msg_text(msg.volume), "sim1");
    EXPECT_EQ(dev_msg_text(msg.pid), "4101");
    EXPECT_EQ(dev_msg_text(msg.path), "/dev/sim1");
    EXPECT_EQ(dev_msg_serial(msg), "20201111000001");
    EXPECT_FALSE(events.take(mass_storage_arrival, msg));

    events.removed("sim1");
    // The first removal took sim1 out of the attached set, so this repeat must add nothing.
    events.removed("sim1");
    EXPECT_EQ(events.size(mass_storage_removal), 1);
    ASSERT_TRUE(events.take(mass_storage_removal, msg));
    EXPECT_EQ(dev_msg_text(msg.volume), "sim1");
    EXPECT_EQ(events.size(mass_storage_removal), 0);
}

TEST(device_events, losing_the_source_removes_every_attached_device) {
    device_events events;
    events.arrived(device("sim1"));
    events.arrived(device("sim2"));
    events.removed("sim1");
    events.remove_all();
    // One removal is sim1's own and the other is sim2's from remove_all, which must not report
    // sim1 again.
    EXPECT_EQ(events.size(mass_storage_removal), 2);
    events.arrived(device("sim2"));  // back again after a reconnect
    // Nothing was taken, so the first arrivals of sim1 and sim2 are still queued beside the second
    // one of sim2.
    EXPECT_EQ(events.size(mass_storage_arrival), 3);
}

TEST(device_events, unknown_kinds_have_no_events) {
    device_events events;
    // A queued arrival makes sure the zeros below come from the kind and not from empty queues.
    events.arrived(device("sim1"));
    DevMsg msg{};
    EXPECT_EQ(events.size(2), 0);
    EXPECT_EQ(events.size(-1), 0);
    EXPECT_FALSE(events.take(2, msg));
}

}  // namespace
}  // namespace corvane::dravis
