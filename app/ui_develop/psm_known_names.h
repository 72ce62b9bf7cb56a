#pragma once
// The PSM variables a firmware is known to read (`UP_CFG`), in the order the
// add dialog offers them. Label, default and allowed values document the
// variables; the editor does not enforce them.

#include <string_view>
#include <vector>

namespace corvane {

struct psm_known_name {
    std::string_view name;
    std::string_view label;
    std::string_view default_value;
    std::vector<std::string_view> allowed;  // empty: any value
};

const std::vector<psm_known_name>& UP_CFG();

}  // namespace corvane
