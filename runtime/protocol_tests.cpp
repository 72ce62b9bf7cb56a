#include <gtest/gtest.h>

#include "runtime/protocol.h"

using namespace corvane;

TEST(Protocol, ResponsesCarryTheirTemplateMembersInOrder) {
    struct Case {
        const char* name;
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
        SCOPED_TRACE(c.name);
        EXPECT_EQ(serialize_message(make_response(c.name)), c.text);
    }
}

TEST(Protocol, MergeReplacesPresentMembersKeepsOthersAddsExtras) {
    json response = make_response("set_config", json{{"error_code", 1016},
                                                      {"error_message", "Invalid up file format!"},
                                                      {"up_file_md5", "X"}});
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
    merge_members(item, json{{"index", 2}, {"percent", 20}, {"device_id", "D"}});
    merge_members(item, json{{"index", 2}, {"percent", 60}});
    EXPECT_EQ(item["percent"], 60);
    EXPECT_EQ(item["device_id"], "D");
    EXPECT_EQ(item.size(), 16u);
}

TEST(Protocol, SerialiserEscapesNonAsciiAndKeepsAsciiPlain) {
    json message = {{"response", "connection"},
                    {"payload", {{"error_message", "连接已接受"}, {"list", {1, "a\"b"}}}}};
    EXPECT_EQ(serialize_message(message),
              "{\"response\": \"connection\", \"payload\": {\"error_message\": "
              "\"\\u8fde\\u63a5\\u5df2\\u63a5\\u53d7\", \"list\": [1, \"a\\\"b\"]}}");
    EXPECT_EQ(json::parse(serialize_message(message)), message);
}

TEST(Protocol, BinaryPayloadsTravelAsByteLists) {
    json message = {{"com_data", json::binary({1, 2, 255})}};
    EXPECT_EQ(serialize_message(message), R"({"com_data": [1, 2, 255]})");
}

TEST(Protocol, ErrorMeaningsCoverTheTable) {
    for (int code : {0, 1002, 1003, 1004, 1005, 1006, 1007, 1008, 1009, 1010, 1011, 1012, 1014,
                     1015, 1016, 1017, 1020, 1021, 1109, 1111, 1112, 1113, 1114, 1201, 1202})
        EXPECT_FALSE(error_meaning(code).empty()) << code;
    EXPECT_TRUE(error_meaning(4242).empty());
}

TEST(Protocol, ClientIdentifierIsStableAndHasNoSpaces) {
    std::string id = client_identifier();
    EXPECT_EQ(id, client_identifier());
    EXPECT_EQ(id.find(' '), std::string::npos);
    EXPECT_EQ(id.find('\n'), std::string::npos);
}
