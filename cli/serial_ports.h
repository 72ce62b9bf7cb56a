#pragma once
// The serial ports a burn service knows, as its com_polling responses list
// them (description -> device name), and the port a user means by a name.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "runtime/json.h"
#include "session.h"

namespace corvane::cli {

// The service's port list once its first port scan has been reported (the
// list before it is an empty array), or an empty object when none came within
// `limit`. Responses of other names that arrive meanwhile are dropped.
json wait_for_port_list(session& session, std::chrono::milliseconds limit);

// What a name given by the user finds in a port list.
struct port_match {
    std::optional<std::string> description;  // the port found
    std::vector<std::string> ambiguous;      // descriptions when several ports fit
};

// The port `given` names: its description, its device name (or a path that
// leads to that device, such as a /dev/serial/by-id link), the device name
// without "/dev/", or the name in brackets that ends its description.
// Descriptions and device names are taken first, the shorter forms only
// when exactly one port fits.
port_match find_port(const json& controls, const std::string& given);

// One line per port, "  DESCRIPTION (DEVICE)", or "  none".
std::string port_list_text(const json& controls);

}  // namespace corvane::cli
