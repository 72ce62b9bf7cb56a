#pragma once
// The JSON type of the burn service: member order is part of the formats.

#include <nlohmann/json.hpp>

namespace corvane {
using json = nlohmann::ordered_json;
}
