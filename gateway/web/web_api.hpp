// What the web server hands the console's API, and what it gets back. The server
// (web_server) speaks HTTP: it reads a request whole within its limits, knows the user
// and their role, and refuses what no one may do (no credentials, a viewer's POST, a
// POST from another origin, a write or text line with commands = false, a body over its
// limit) before the API sees it. The API (web_api) answers the rest: the boards and
// their points, writes and text lines through the boards' owners, the history, the plot
// preview and the download; the live events come from the event hub (web_events).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "gateway/core/board_owner.hpp"
#include "gateway/core/config.hpp"

namespace vmrgw::web {

enum class Role : std::uint8_t { viewer, operator_role };

struct Request {
    std::string_view method;  // "GET", "POST", ...
    std::string_view path;    // the target up to '?', as sent (percent-decoding is the API's)
    std::string_view query;   // after '?', as sent; empty when none
    std::string_view body;
    Role role = Role::viewer;
    std::string_view user;    // empty: no users file
};

struct Answer {
    int status = 200;
    std::string content_type = "application/json";
    std::string body;
    std::string not_drawn;  // the X-Not-Drawn header; empty: absent
};

// An answer that waits for a board (a write, a text line, a download) comes later, from
// another thread; every request is answered exactly once.
using Reply = std::function<void(Answer&&)>;

// The largest body each kind of request may carry.
inline constexpr std::size_t json_body_limit = 4 * 1024;
inline constexpr std::size_t file_body_limit = 1024 * 1024;

class EventHub;

// The console's API over the boards' owners. Made before the owners start (it watches
// their polls); handle() and the hub are called from the web server's thread.
class Api {
public:
    Api(const Config& config, const std::vector<BoardOwner*>& owners);
    ~Api();
    Api(const Api&) = delete;
    Api& operator=(const Api&) = delete;

    // Every path under /api/ but /api/events; `reply` is called exactly once, perhaps
    // before handle() returns.
    void handle(const Request& request, Reply reply);
    EventHub& events();

private:
    struct Parts;
    Parts* parts_;
};

}  // namespace vmrgw::web
