#pragma once
// What a transport needs of a burn manager, developer or factory: one request
// text at a time. Responses leave through the send function the manager was
// built with.

#include <string>

namespace corvane {

class manager_base {
public:
    virtual ~manager_base() = default;
    // Handles one request text on the caller's thread.
    virtual void request(const std::string& text) = 0;
};

}  // namespace corvane
