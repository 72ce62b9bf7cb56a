#pragma once
// What the burn command asks of the burn records.

#include <set>
#include <string>

namespace corvane::cli {

// The devices (volumes or burn ports) whose last burn of `image_path` failed,
// from the burn records of the data directory. Ends the command with status 1
// when the records cannot be read.
std::set<std::string> devices_whose_last_burn_failed(const std::string& image_path);

}  // namespace corvane::cli
