/*
 * Walks a text transcript of board events line by line and hands each parsed event to a visitor.
 * for_each_event cuts out the line and its remark, parse_event fills the event from what is left,
 * and event_bytes uses the walk to join the bytes of one event name. One TranscriptEvent serves
 * the whole walk, so a visitor must copy what it wants to keep.
 */
#include "support/transcript.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>

namespace vmrtest {
namespace {

// Only upper-case letters count; a lower-case one gives -1, and parse_event then rejects the line.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Fills `event` from one line without its remark; false if the line is not an event.
bool parse_event(std::string_view line, TranscriptEvent& event) {
    // For example, "12 0 OUT 0A FF" gives time 12, board 0, name OUT and the bytes 10 and 255; "12
    // 0 OUT" is an event without bytes.
    const char* const last = line.data() + line.size();
    const auto [after_time, time_error] = std::from_chars(line.data(), last, event.time);
    if (time_error != std::errc() || after_time == last || *after_time != ' ') return false;
    const auto [after_board, board_error] = std::from_chars(after_time + 1, last, event.board);
    if (board_error != std::errc() || after_board == last || *after_board != ' ') return false;
    const char* const name = after_board + 1;
    const char* const name_end = std::find(name, last, ' ');
    if (name == name_end) return false;
    event.name = std::string_view(name, static_cast<std::size_t>(name_end - name));
    event.bytes.clear();
    for (const char* at = name_end; at < last; at += 3) {
        // Each byte takes exactly a space and two digits, so a trailing space or a lone digit
        // makes the line invalid.
        if (last - at < 3 || at[0] != ' ') return false;
        const int high = hex_digit(at[1]), low = hex_digit(at[2]);
        if (high < 0 || low < 0) return false;
        event.bytes.push_back(static_cast<std::uint8_t>(high * 16 + low));
    }
    return true;
}

}  // namespace

void for_each_event(std::string_view transcript, const std::function<void(const TranscriptEvent&)>& visit) {
    TranscriptEvent event;
    for (std::size_t number = 1; !transcript.empty(); ++number) {
        const std::size_t end = transcript.find('\n');
        std::string_view line = transcript.substr(0, end);
        // npos + 1 would wrap to 0 and remove nothing, so a last line without a line feed would be
        // read forever.
        transcript.remove_prefix(end == std::string_view::npos ? transcript.size() : end + 1);
        if (line.empty() || line[0] == '#') continue;
        if (const std::size_t remark = line.find(" ; "); remark != std::string_view::npos)
            line = line.substr(0, remark);
        event.line = number;
        if (!parse_event(line, event)) {
            ADD_FAILURE() << "transcript line " << number << " is not an event: " << line;
            return;
        }
        visit(event);
    }
}

// Every event must be for board 0, whatever its name. After a line that does not parse, the bytes
// gathered so far come back and the test has already failed.
std::string event_bytes(std::string_view transcript, std::string_view name) {
    std::string bytes;
    for_each_event(transcript, [&](const TranscriptEvent& event) {
        EXPECT_EQ(event.board, 0) << "transcript line " << event.line;
        if (event.name == name) bytes.append(event.bytes.begin(), event.bytes.end());
    });
    return bytes;
}

}  // namespace vmrtest
