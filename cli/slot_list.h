#pragma once
// The slot lists the commands take (burn --slots, factory run --slots):
// whole numbers separated by commas ("0,2,5"), each one of the slots there
// are, none named twice. A slot named twice is refused rather than taken
// once: the user meant something else (a typo for another slot), and
// guessing which would burn a device that was not asked for.

#include <string>
#include <string_view>
#include <vector>

namespace corvane::cli {

struct slot_list {
    bool all = false;        // the text was "all" (where it is taken)
    std::vector<int> slots;  // in the order given
    std::string problem;     // why the text is refused; "" when it is not
};

// Reads `text` as a list of slots from 0 to `count` - 1. `count_reason`
// says where that count comes from, for the refusal of a slot beyond it
// ("the service has 8 slots, 0 to 7 (setting bron_slot)"). With `all_taken`,
// "all" stands for every slot.
slot_list parse_slot_list(std::string_view text, int count, std::string_view count_reason,
                          bool all_taken = false);

}  // namespace corvane::cli
