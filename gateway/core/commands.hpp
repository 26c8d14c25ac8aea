// What a client asks of a board, on any side: a write of a point's value or a line of the
// board's text command language. Every text a client sends is read and checked here;
// nothing in it reaches a board unless it passed. The outcome of each is told back in the
// same words on every side.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "gateway/core/board_owner.hpp"
#include "gateway/core/config.hpp"

namespace vmrgw {

inline constexpr std::size_t longest_request = 4096;  // bytes of a set or text payload
inline constexpr std::size_t longest_id = 256;
inline constexpr std::size_t longest_text_line = 255;  // the board's own line

// What a set or text request asked, or why it is refused (`message` non-empty).
struct CommandRequest {
    std::string message;
    bool has_id = false;
    std::string id;
    double value = 0;  // set
    std::string line;  // text
};

// A set: a number ("100", "-2.5"), or {"value": X, "id": "..."}.
CommandRequest parse_set(std::string_view payload);
// A text command: the line itself, or {"line": "...", "id": "..."}; one line of
// printable characters, at most longest_text_line of them. `download` is refused: it is
// loader's, with its filter.
CommandRequest parse_text(std::string_view payload);
// Why a text line is not sent (the checks of parse_text); empty when it may be.
std::string text_line_refusal(std::string_view line);

// How a write of `value` to a write point is carried out, as a Modbus write would be.
enum class WriteCheck : std::uint8_t {
    send,     // `job` holds the call
    nothing,  // a coil written OFF: taken, and nothing is called
    refused,  // the value does not fit the point (`message` says why); nothing is sent
};
WriteCheck check_write(const PointConfig& point, std::size_t point_index, WordOrder order, double value,
                       WriteJob& job, std::string& message);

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
// {"id": ..., "status": ..., "message": ..., "reply": ...}, each only when there.
std::string result_payload(const Outcome& outcome);
// The outcome of a job the owner carried out; `text` jobs carry the board's reply.
Outcome outcome_of(const WriteResult& result, bool text);

}  // namespace vmrgw
