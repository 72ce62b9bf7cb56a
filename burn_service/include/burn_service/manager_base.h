#pragma once
// What a transport needs of a burn manager, developer or factory: one request
// text at a time. Responses leave through the send function the manager was
// built with.

#include <stop_token>
#include <string>

namespace corvane {

class manager_base {
public:
    virtual ~manager_base() = default;
    // Handles one request text on the caller's thread, for a requester that
    // may go away meanwhile: once `requester` is stopped, long work done for
    // it (an image fetch) ends early and changes nothing.
    virtual void request(const std::string& text, std::stop_token requester) = 0;
    void request(const std::string& text) { request(text, std::stop_token()); }
};

}  // namespace corvane
