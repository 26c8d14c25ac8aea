// The payloads of the gateway's MQTT topics, written and read with nlohmann-json: a
// point's value and a board's state with the UTC time they were taken, a command's
// result, and the requests of the set and text topics. Every text a client sends is
// checked here; nothing in them reaches a board unless it passed.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "cmdlib/checked.hpp"
#include "gateway/core/config.hpp"

namespace vmrgw {

// "2026-12-31T14:00:00.123Z" for a time in ns since the epoch (CLOCK_REALTIME).
std::string utc_time(std::int64_t epoch_ns);
std::int64_t epoch_ns_now();

// {"value": ..., "time": ...}, the value as `layout` holds it (laid_value): an integer
// layout's as a JSON integer, a float32's as the shortest text that reads back as that
// single, a float64's as the shortest for a double; not finite (or not fitting): null.
std::string value_payload(Layout layout, double value, std::int64_t epoch_ns);
std::string settled_payload(bool on, std::int64_t epoch_ns);     // {"value": true, "time": ...}
// {"status": ..., "time": ...}, and "changes" when the state changed more than once
// since it was last published (they are published at most once a second).
std::string state_payload(cmdlib::Status status, std::int64_t epoch_ns, std::uint32_t changes = 1);

// A request's outcome: `status` is a Status's name, "refused" or "busy"; `message` only
// when not ok; `id` when the request had one; `reply` for a text command.
struct Outcome {
    std::string status;
    std::string message;
    bool has_id = false;
    std::string id;
    bool has_reply = false;
    std::string reply;
};
std::string result_payload(const Outcome& outcome);

inline constexpr std::size_t longest_request = 4096;  // bytes of a set or text payload
inline constexpr std::size_t longest_id = 256;
inline constexpr std::size_t longest_text_line = 255;  // the board's own line

// What a set or text request asked, or why it is refused (`message` non-empty).
struct Request {
    std::string message;
    bool has_id = false;
    std::string id;
    double value = 0;  // set
    std::string line;  // text
};

// A set: a number ("100", "-2.5"), or {"value": X, "id": "..."}.
Request parse_set(std::string_view payload);
// A text command: the line itself, or {"line": "...", "id": "..."}; one line of
// printable characters, at most longest_text_line of them.
Request parse_text(std::string_view payload);

}  // namespace vmrgw
