// The board as a whole: its start, and one step that looks at both channels.
#include "sim/board.hpp"

#include <cstdio>

#include "platform/board_memory.hpp"
#include "platform/board_window.hpp"
#include "sim/board_parts.hpp"

namespace vmrsim {

std::uint8_t load(const Board& board, std::uint16_t offset) { return platform::read_board_byte(board.segment, offset); }

void store(const Board& board, std::uint16_t offset, std::uint8_t value) {
    platform::write_board_byte(board.segment, offset, value);
}

void note(Board& board, double now, std::string_view event, const std::uint8_t* bytes, std::size_t count,
          std::string_view remark) {
    record(*board.transcript, now, board.number, event, bytes, count, remark);
}

std::string format_number(double value) {
    char text[40];
    std::snprintf(text, sizeof text, "%.10g", value);
    return text;
}

std::string path_with_suffix(const std::string& path, const std::string& suffix) {
    const std::size_t slash = path.find_last_of('/');
    const std::size_t dot = path.find_last_of('.');
    const std::size_t cut = dot != std::string::npos && (slash == std::string::npos || dot > slash) ? dot : path.size();
    return path.substr(0, cut) + suffix + path.substr(cut);
}

std::string numbered_path(const std::string& path, int n) {
    if (n <= 1) return path;
    std::string suffix = "-";
    suffix += std::to_string(n);
    return path_with_suffix(path, suffix);
}

std::string beyond_travel(double target) {
    return "would end at " + format_number(target) + ", outside the travel " + format_number(-axis_travel) + " to " +
           format_number(axis_travel);
}

void start_board(Board& board, int number, const Options& options, Transcript& transcript, double now) {
    board.number = number;
    board.segment = static_cast<std::uint16_t>(platform::first_window_segment + number * 0x100);
    board.options = &options;
    board.transcript = &transcript;
    // Both mailboxes empty, as after a reset: a packet or character left in a kept file
    // by an earlier session (or the 0xFF an ended vmrsim leaves) is not taken as new.
    for (const std::uint16_t offset :
         {platform::CMD_COUNT, platform::REPLY_COUNT, platform::CHAR_IN, platform::CHAR_OUT})
        store(board, offset, 0);
    if (options.faults.busy_at_start != 0.0) {
        board.running = Running::startup;
        board.running_until = options.faults.busy_at_start < 0 ? -1.0 : now + options.faults.busy_at_start;
    }
    if (options.faults.all_bytes) {
        for (int c = 1; c <= 255; ++c) board.output.push_back(static_cast<std::uint8_t>(c));
        board.command_active = true;
    }
    update_status(board, now);
}

void leave_as_empty_bus(const Board& board) {
    // From the top down, so that a count reads 0xFF only once the bytes it counts do.
    for (std::uint32_t offset = platform::window_size; offset-- > 0;)
        store(board, static_cast<std::uint16_t>(offset), 0xFF);
}

bool step_board(Board& board, double now) {
    if (board.recording != nullptr) return step_playback(board, now);
    const bool active = step_mailbox(board, now);
    return step_characters(board, now) || active;
}

}  // namespace vmrsim
