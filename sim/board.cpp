// The board as a whole: its start, and one step that looks at both channels.
#include "sim/board.hpp"

#include <cstdio>
#include <utility>
#include <vector>

#include "platform/board_memory.hpp"
#include "platform/board_window.hpp"
#include "sim/board_parts.hpp"

namespace vmrsim {

ShownNumber format_number(double value) {
    ShownNumber shown;
    const int length = std::snprintf(shown.text, sizeof shown.text, "%.10g", value);
    shown.length = length < 0 ? 0 : static_cast<std::size_t>(length);
    return shown;
}

ShownNumber format_number(long value) {
    ShownNumber shown;
    const int length = std::snprintf(shown.text, sizeof shown.text, "%ld", value);
    shown.length = length < 0 ? 0 : static_cast<std::size_t>(length);
    return shown;
}

void ByteQueue::set_room(std::size_t room) {
    std::vector<std::uint8_t> grown(room > count ? room : count);
    for (std::size_t i = 0; i < count; ++i) grown[i] = ring[(first + i) % ring.size()];
    ring = std::move(grown);
    first = 0;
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
    std::string text = "would end at ";
    text += format_number(target).view();
    text += ", outside the travel ";
    text += format_number(-axis_travel).view();
    text += " to ";
    text += format_number(axis_travel).view();
    return text;
}

void start_board(Board& board, int number, const Options& options, Transcript& transcript, double now) {
    board.number = number;
    board.segment = static_cast<std::uint16_t>(platform::first_window_segment + number * 0x100);
    board.options = &options;
    board.transcript = &transcript;
    // The room every step works in, set aside now: a line of at most 255 characters, and
    // the queues' bounds (step_characters and may_take keep to them).
    board.line.reserve(256);
    board.output.set_room(4096);
    board.typeahead.set_room(256);
    board.download.set_room(static_cast<std::size_t>(options.download_buffer > 0 ? options.download_buffer : 1));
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

bool board_at_rest(const Board& board) {
    return board.recording == nullptr && (!board.holding || board.hold_forever) && board.running == Running::nothing &&
           !board.command_active && board.output.empty() && board.typeahead.empty() && board.download.empty() &&
           board.char_seen_at < 0 && board.status_written;
}

bool step_board(Board& board, StepTime& time) {
    if (board.recording != nullptr) return step_playback(board, time_of(time));
    const bool active = step_mailbox(board, time);
    return step_characters(board, time) || active;
}

}  // namespace vmrsim
