/*
 * Reads the text in one pass and stops at the first bad part. A refusal comes back as a value,
 * with the slots emptied and the reason in `problem`, so an empty `problem` marks a usable list.
 */
#include "slot_list.h"

#include <algorithm>
#include <sstream>
#include <stdexcept>

namespace corvane::cli {

slot_list parse_slot_list(std::string_view text, int count, std::string_view count_reason,
                          bool all_taken) {
    slot_list list;
    if (all_taken && text == "all") {
        list.all = true;
        return list;
    }
    const std::string whole(text);
    const auto refuse = [&](std::string problem) {
        list.slots.clear();
        list.problem = std::move(problem);
        return list;
    };
    const std::string bad = "bad slot list: " + whole + " (slots are numbers separated by commas" +
                            (all_taken ? ", or all)" : ")");
    std::stringstream in(whole);
    std::string part;
    while (std::getline(in, part, ',')) {
        int slot = -1;
        try {
            std::size_t used = 0;
            slot = std::stoi(part, &used);
            // std::stoi stops at the first character it can't use: "2x" gives slot 2 with one of
            // two characters used. An empty part, as in "0,,2", throws instead.
            if (used != part.size() || slot < 0) return refuse(bad);
        } catch (const std::exception&) {
            return refuse(bad);
        }
        if (slot >= count) return refuse("no slot " + std::to_string(slot) + ": " + std::string(count_reason));
        if (std::find(list.slots.begin(), list.slots.end(), slot) != list.slots.end())
            return refuse("slot " + std::to_string(slot) + " named twice");
        list.slots.push_back(slot);
    }
    // Only an empty text gets here: getline then yields no part at all.
    if (list.slots.empty()) return refuse(bad);
    return list;
}

}  // namespace corvane::cli
