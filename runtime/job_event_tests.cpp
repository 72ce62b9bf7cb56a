/*
 * Checks the JSON form of job reports against the Item that make_item builds. A shared fixture
 * fills the fields the Item also has; the tests merge it, compare key order, look at single values
 * and confirm that unset fields stay out.
 */
#include "runtime/job_event.h"

#include <gtest/gtest.h>

#include "runtime/protocol.h"

namespace corvane {
namespace {

// The volume stays unset on purpose of the merge test: a default Item has no such member, so
// setting it would make the size comparison fail.
job_event every_field_set() {
    return job_event{.index = 3,
                     .is_finish = true,
                     .is_success = false,
                     .error_code = 1005,
                     .error_message = "",
                     .power = true,
                     .prepare = check_state::passed,
                     .percent = 100,
                     .gyroscope_result = check_state::failed,
                     .gyroscope_data = gyroscope_values{1, -2, 3, -4, 5, -32768},
                     .rf_result = check_state::running,
                     .dcxo_trim = -7,
                     .device_id = "D1",
                     .bt_name = "null",
                     .bt_addr_with_colon = "AA:BB:CC:DD:EE:01",
                     .bt_addr_incr = "1"};
}

// The manager merges a report into the slot's Item: a key the Item does not
// have would add a member the line client does not know, and the Item's
// order must survive the merge.
TEST(JobEvent, EveryFieldIsAnItemMemberInTheItemsOrder) {
    const json event = to_json(every_field_set());
    json item = make_item(3);
    const json before = item;
    merge_members(item, event);
    // The merge appends unknown keys, so an extra one shows up as a larger size. The walk below
    // then shows that replacing values left the old keys in their places.
    EXPECT_EQ(item.size(), before.size());
    auto it = item.begin();
    for (auto b = before.begin(); b != before.end(); ++b, ++it) EXPECT_EQ(it.key(), b.key());
    std::vector<std::string> event_keys;
    for (auto e = event.begin(); e != event.end(); ++e) event_keys.push_back(e.key());
    std::vector<std::string> item_order;
    // Picks the Item's keys that the event also has, which gives the expected order without
    // requiring the event to carry every key.
    for (auto b = before.begin(); b != before.end(); ++b)
        if (event.contains(b.key())) item_order.push_back(b.key());
    EXPECT_EQ(event_keys, item_order);
}

TEST(JobEvent, ValuesTakeTheProtocolsForms) {
    const json event = to_json(every_field_set());
    EXPECT_EQ(event["prepare"], true);
    EXPECT_EQ(event["gyroscope_result"], false);
    EXPECT_EQ(event["rf_result"], "Doing");
    EXPECT_EQ(to_json(check_state::not_run), "");
    EXPECT_EQ(event["gyroscope_data"],
              (json{{"gyro_x", 1}, {"gyro_y", -2}, {"gyro_z", 3},
                    {"accel_x", -4}, {"accel_y", 5}, {"accel_z", -32768}}));
    EXPECT_EQ(event["dcxo_trim"], -7);
    EXPECT_EQ(event["error_message"], "");
}

TEST(JobEvent, OnlyTheFieldsSetAreSent) {
    EXPECT_EQ(to_json(job_event{.index = 5, .percent = 40}), (json{{"index", 5}, {"percent", 40}}));
    // The index is not optional, so even an untouched event yields one member.
    EXPECT_EQ(to_json(job_event{}), (json{{"index", 0}}));
}

}  // namespace
}  // namespace corvane
