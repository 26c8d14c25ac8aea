// vmrsim's transcript as the tests read it back (a host's trace has the same lines): one
// line per event, `TIME BOARD EVENT [HEX...] [; REMARK]`, each byte two upper-case hex
// digits, one blank apart; lines that begin with '#' are comments.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace vmrtest {

struct TranscriptEvent {
    std::size_t line = 0;  // its line number, from 1
    double time = 0;       // seconds
    int board = 0;
    std::string_view name;  // "packet", "reply", "char", "out", "status", "free", ...
    std::vector<std::uint8_t> bytes;
};

// Calls `visit` for every event of `transcript`, in order. A line that is not an event
// fails the test and ends the reading. No event is kept, so that a transcript of
// megabytes goes through quickly; `name` points into `transcript`.
void for_each_event(std::string_view transcript, const std::function<void(const TranscriptEvent&)>& visit);

// The bytes of every `name` event ("char": taken from CHAR_IN, "out": placed in
// CHAR_OUT), in order, of a transcript in which only board 0 takes part: an event of
// another board fails the test.
std::string event_bytes(std::string_view transcript, std::string_view name);

}  // namespace vmrtest
