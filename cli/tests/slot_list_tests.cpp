// The slot lists of burn --slots and factory run --slots: one rule for both,
// a slot named twice refused (never taken once), every refusal saying why.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "slot_list.h"

namespace corvane::cli {
namespace {

struct slot_case {
    const char* text;
    bool all_taken;
    std::vector<int> slots;  // when taken
    std::string problem;     // "" when taken; else the refusal
};

TEST(slot_list, ListsAreTakenInOrderAndRefusedWithTheirReason) {
    const std::string reason = "the service has 8 slots, 0 to 7 (setting bron_slot)";
    const slot_case cases[] = {
        {"0", false, {0}, ""},
        {"2,0,5", false, {2, 0, 5}, ""},
        {"7", false, {7}, ""},
        {"0,", false, {0}, ""},       // a comma at the end ends the list
        {"0, 1", false, {0, 1}, ""},  // a space before a number is taken
        {"0,0", false, {}, "slot 0 named twice"},
        {"1,2,1", false, {}, "slot 1 named twice"},
        {"8", false, {}, "no slot 8: " + reason},
        {"0,99999999999", false, {}, "bad slot list: 0,99999999999 (slots are numbers separated by commas)"},
        {"0,x", false, {}, "bad slot list: 0,x (slots are numbers separated by commas)"},
        {"-1", false, {}, "bad slot list: -1 (slots are numbers separated by commas)"},
        {"1 ", false, {}, "bad slot list: 1  (slots are numbers separated by commas)"},
        {"0,,1", false, {}, "bad slot list: 0,,1 (slots are numbers separated by commas)"},
        {",0", false, {}, "bad slot list: ,0 (slots are numbers separated by commas)"},
        {"", false, {}, "bad slot list:  (slots are numbers separated by commas)"},
        {"all", false, {}, "bad slot list: all (slots are numbers separated by commas)"},
        {"all", true, {}, ""},
        {"al", true, {}, "bad slot list: al (slots are numbers separated by commas, or all)"},
        {"0,all", true, {}, "bad slot list: 0,all (slots are numbers separated by commas, or all)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("\"") + c.text + "\"");
        const slot_list list = parse_slot_list(c.text, 8, reason, c.all_taken);
        EXPECT_EQ(list.problem, c.problem);
        EXPECT_EQ(list.slots, c.slots);
        EXPECT_EQ(list.all, c.all_taken && c.problem.empty() && std::string(c.text) == "all");
    }
}

TEST(slot_list, TheCountBoundsTheSlots) {
    EXPECT_EQ(parse_slot_list("31", 32, "slots are 0 to 31").slots, std::vector<int>{31});
    EXPECT_EQ(parse_slot_list("32", 32, "slots are 0 to 31").problem, "no slot 32: slots are 0 to 31");
    EXPECT_EQ(parse_slot_list("0", 0, "no slots").problem, "no slot 0: no slots");
}

}  // namespace
}  // namespace corvane::cli
