#include <gtest/gtest.h>

#include "runtime/protocol.h"

using namespace corvane;

TEST(Protocol, ResponsesCarryTheirTemplateMembersInOrder) {
    struct Case {
        const char* name;
        // The order belongs to each template: set_config has error_message first, the others that
        // carry both have error_code first, and get_config has an empty payload.
        const char* text;
    } cases[] = {
        {"set_config", R"({"response": "set_config", "payload": {"error_message": "", "error_code": 0}})"},
        {"com_polling", R"({"response": "com_polling", "payload": {"error_code": 0, "error_message": "", "controls": []}})"},
        {"slot_polling", R"({"response": "slot_polling", "payload": {"error_code": 0, "error_message": "", "slot": "", "slot_on": false}})"},
        {"start_serial", R"({"response": "start_serial", "payload": {"error_code": 0, "error_message": "", "com_status": "", "com_data": ""}})"},
        {"psm_get", R"({"response": "psm_get", "payload": {"error_code": 0, "error_message": "", "keys": {}}})"},
        {"select_file", R"({"response": "select_file", "payload": {"error_code": 0, "error_message": "", "up_file_url": ""}})"},
        {"get_config", R"({"response": "get_config", "payload": {}})"},
    };
    for (const auto& c : cases) {
        // Adds the response name to a failure, since the loop reports them all from the same line.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(serialize_message(make_response(c.name)), c.text);
    }
}

TEST(Protocol, MergeReplacesPresentMembersKeepsOthersAddsExtras) {
    // The second argument is merged into the payload, not beside it. Two of its members exist in
    // the template and up_file_md5 does not.
    json response = make_response("set_config", json{{"error_code", 1016},
                                                      {"error_message", "Invalid up file format!"},
                                                      {"up_file_md5", "X"}});
    // Replaced members keep their template position, so error_message stays ahead of error_code,
    // and the new member goes to the end.
    EXPECT_EQ(serialize_message(response),
              R"({"response": "set_config", "payload": {"error_message": "Invalid up file format!", "error_code": 1016, "up_file_md5": "X"}})");
    // The template itself is not changed by a merge.
    EXPECT_EQ(response_template("set_config")["payload"]["error_code"], 0);
}

TEST(Protocol, ItemDefaultsAndMemberMerge) {
    json item = make_item(2);
    EXPECT_EQ(item["bt_name"], "null");
    EXPECT_EQ(item["bt_addr_with_colon"], "00:00:00:00:00:00");
    EXPECT_EQ(item["gyroscope_data"].size(), 6u);
    // The second merge has no device_id, and "D" must survive it: an absent member means
    // unchanged, not cleared.
    merge_members(item, json{{"index", 2}, {"percent", 20}, {"device_id", "D"}});
    merge_members(item, json{{"index", 2}, {"percent", 60}});
    EXPECT_EQ(item["percent"], 60);
    EXPECT_EQ(item["device_id"], "D");
    // Counted after both merges, so a merge that appended a second index or percent would raise
    // it.
    EXPECT_EQ(item.size(), 16u);
}

TEST(Protocol, SerialiserEscapesNonAsciiAndKeepsAsciiPlain) {
    // A braced list becomes an object when each element is a pair starting with a string. So
    // payload is an object, while {1, "a\"b"} stays an array.
    json message = {{"response", "connection"},
                    {"payload", {{"error_message", "连接已接受"}, {"list", {1, "a\"b"}}}}};
    EXPECT_EQ(serialize_message(message),
              "{\"response\": \"connection\", \"payload\": {\"error_message\": "
              "\"\\u8fde\\u63a5\\u5df2\\u63a5\\u53d7\", \"list\": [1, \"a\\\"b\"]}}");
    // The escapes must parse back to the same UTF-8 text.
    EXPECT_EQ(json::parse(serialize_message(message)), message);
}

TEST(Protocol, BinaryPayloadsTravelAsByteLists) {
    // The library's own dump writes binary values as an object with bytes and subtype, so the
    // plain list has to come from serialize_message.
    json message = {{"com_data", json::binary({1, 2, 255})}};
    EXPECT_EQ(serialize_message(message), R"({"com_data": [1, 2, 255]})");
}

TEST(Protocol, ErrorMeaningsCoverTheTable) {
    // Written out here, not taken from the table under test, so a text that
    // moves to another code or goes missing is caught.
    const std::pair<int, std::string_view> meanings[] = {
        {0, "success"},
        {1002, "control board exchange failed"},
        {1003, "calibration could not be started"},
        {1004, "calibration failed"},
        {1005, "calibration still busy after 50 polls"},
        {1006, "chip erase failed"},
        {1007, "flash write or read failed, or unknown chip"},
        {1008, "verification failed (CRC mismatch)"},
        {1009, "loader program failed"},
        {1010, "loader did not answer"},
        {1011, "bit rate switch failed"},
        {1012, "device did not answer after power-on"},
        {1014, "image to burn is missing"},
        {1015, "request lacks what it needs"},
        {1016, "invalid up file"},
        {1017, "client reported the device as failed"},
        {1020, "connection refused"},
        {1021, "gyroscope read failed"},
        {1109, "vector table write failed"},
        {1111, "file storage partitioning failed"},
        {1112, "file storage open failed"},
        {1113, "file storage write failed"},
        {1114, "file storage close failed"},
        {1201, "device identity could not be prepared"},
        {1202, "device busy with another job"},
        {1203, "PSM variables could not be written"},
        {1204, "PSM area could not be read"},
        {1205, "device bridge library could not be loaded"},
        {1206, "cancelled"},
        {1207, "read-back file not saved"},
        {1208, "pass refused: the device has not finished"},
        {1209, "image made for another chip, or truncated"},
        {1210, "image longer than the device's flash"},
    };
    for (const auto& [code, text] : meanings) EXPECT_EQ(error_meaning(code), text) << code;
    for (int unknown : {1, 1001, 1013, 1018, 1110, 1200, 1211, 4242, -1})
        EXPECT_EQ(error_meaning(unknown), "") << unknown;
}

TEST(Protocol, ClientIdentifierIsStableAndHasNoSpaces) {
    std::string id = client_identifier();
    EXPECT_EQ(id, client_identifier());
    EXPECT_EQ(id.find(' '), std::string::npos);
    EXPECT_EQ(id.find('\n'), std::string::npos);
}
