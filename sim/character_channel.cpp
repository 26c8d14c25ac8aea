// The character channel: the characters taken from CHAR_IN (echoed, typed into the
// command line, kept while a command runs, or taken into a download), the output sent
// through CHAR_OUT one at a time, and STATUS.
#include <algorithm>
#include <cstddef>
#include <string_view>

#include "platform/board_window.hpp"
#include "sim/board_parts.hpp"

namespace vmrsim {
namespace {

constexpr std::uint8_t carriage_return = 13;
constexpr std::uint8_t line_feed = 10;
constexpr std::uint8_t backspace = 8;
constexpr std::uint8_t delete_key = 127;

constexpr std::size_t line_capacity = 255;
constexpr std::size_t typeahead_capacity = 256;
// Output not yet taken by the host beyond which no more characters are taken up (a
// command's answer may go past it once).
constexpr std::size_t output_capacity = 1024;

void handle_character(Board& board, std::uint8_t c, double now) {
    if (board.running == Running::download) {
        if (c == ctrl_x) {
            abort_running(board, now);
        } else if (c == ctrl_z) {
            board.download_ended = true;
        } else {
            board.download.push_back(c);
            ++board.download_bytes;
        }
        return;
    }
    if (board.command_active || board.running != Running::nothing) {
        if (c == ctrl_x)
            abort_running(board, now);
        else
            board.typeahead.push_back(c);
        return;
    }
    if (c == carriage_return || c == line_feed) {
        board.output.push_back(line_feed);
        run_command(board, now);
    } else if (c == ctrl_x) {
        if (!board.line.empty()) board.output.push_back(line_feed);
        board.line.clear();
        board.line_overflow = false;
    } else if (c == backspace || c == delete_key) {
        if (!board.line.empty()) {
            board.line.pop_back();
            board.output.push_back(backspace);
        }
    } else if (c < 32) {
        // Other control characters, Ctrl-Z outside a download among them, mean nothing here.
    } else if (board.line.size() < line_capacity) {
        board.line += static_cast<char>(c);
        board.output.push_back(c);
    } else {
        board.line_overflow = true;
    }
}

// Whether the character now in CHAR_IN can be taken: a full buffer leaves it there.
bool may_take(Board& board, std::uint8_t c, double now) {
    const double slow = board.options->faults.slow_intake;
    if (slow > 0) {
        if (board.char_seen_at < 0) board.char_seen_at = now;
        if (now - board.char_seen_at < slow) return false;
    }
    if (c == ctrl_x) return true;
    if (board.output.size() >= output_capacity) return false;
    if (board.running == Running::download)
        return c == ctrl_z || board.download.size() < static_cast<std::size_t>(board.options->download_buffer);
    if (board.command_active || board.running != Running::nothing) return board.typeahead.size() < typeahead_capacity;
    return true;
}

// Whether the download buffer takes more. READY_FOR_DATA goes down once the buffer is
// full and comes back only once a quarter of it is free, as a FIFO with a trigger level
// does: the host then sends in bursts, and its waits between them are long enough to
// sleep, where handing over one byte at each drain would keep it and the board spinning.
bool download_has_room(Board& board) {
    const std::size_t capacity = static_cast<std::size_t>(board.options->download_buffer);
    // One place is kept free: a host that saw READY_FOR_DATA may already hold its next
    // byte, and places it after the board took the one before.
    const std::size_t spare = capacity > 1 ? 1 : 0;
    const std::size_t room = capacity - std::min(capacity, board.download.size());
    if (room <= spare)
        board.download_filled = true;
    else if (board.download_filled && room >= std::max(capacity / 4, spare + 1))
        board.download_filled = false;
    return !board.download_filled;
}

std::uint8_t status_now(Board& board) {
    // Also busy while anything waits to be sent or typed-ahead characters wait to be
    // taken up: a host that reads BUSY clear and CHAR_OUT empty may end at once, and an
    // echo still on its way would be lost.
    const bool busy =
        board.command_active || board.running != Running::nothing || !board.output.empty() || !board.typeahead.empty();
    bool ready = board.running == Running::download ? download_has_room(board) && !board.download_ended
                                                    : !busy && board.typeahead.empty();
    if (board.options->faults.never_ready) ready = false;
    return static_cast<std::uint8_t>((busy ? platform::BUSY : 0) | (ready ? platform::READY_FOR_DATA : 0));
}

// The remark of a character in the transcript, in `room`: 'x', CR, Ctrl-X, nothing for
// other control characters, and " (typed ahead)" after it for one kept for later.
std::string_view character_remark(std::uint8_t c, bool typed_ahead, char (&room)[32]) {
    std::string_view name;
    char quoted[3] = {'\'', static_cast<char>(c), '\''};
    if (c == carriage_return)
        name = "CR";
    else if (c == line_feed)
        name = "LF";
    else if (c == ctrl_x)
        name = "Ctrl-X";
    else if (c == ctrl_z)
        name = "Ctrl-Z";
    else if (c >= 32 && c < 127)
        name = std::string_view(quoted, 3);
    if (!typed_ahead) {
        name.copy(room, name.size());
        return {room, name.size()};
    }
    constexpr std::string_view later = " (typed ahead)";
    name.copy(room, name.size());
    later.copy(room + name.size(), later.size());
    return {room, name.size() + later.size()};
}

}  // namespace

// What a command says keeps BUSY up until the host has taken it all.
void say(Board& board, std::string_view text) {
    board.command_active = true;
    for (char c : text) board.output.push_back(static_cast<std::uint8_t>(c));
}

bool update_status(Board& board, double now) {
    const std::uint8_t status = status_now(board);
    if (board.status_written && status == board.status) return false;
    store(board, platform::STATUS, status);
    board.status = status;
    board.status_written = true;
    note(board, now, "status", &status, 1);
    return true;
}

bool step_characters(Board& board, StepTime& time) {
    // An idle channel (nothing runs, nothing to send or take up, STATUS already shown)
    // has only CHAR_IN to look at: nothing else can change until a character comes.
    if (board.running == Running::nothing && !board.command_active && board.output.empty() && board.typeahead.empty() &&
        board.status_written && load(board, platform::CHAR_IN) == 0) {
        board.char_seen_at = -1.0;
        return false;
    }
    const double now = time_of(time);
    bool active = false;
    advance_running(board, now);
    if (!board.typeahead.empty() && !board.command_active && board.running == Running::nothing) {
        // Typed-ahead characters come first, before anything newer in CHAR_IN.
        if (board.output.size() < output_capacity) {
            const std::uint8_t c = board.typeahead.front();
            board.typeahead.pop_front();
            handle_character(board, c, now);
            active = true;
        }
    } else if (const std::uint8_t c = load(board, platform::CHAR_IN); c != 0) {
        if (may_take(board, c, now)) {
            const bool to_typeahead = (board.command_active || board.running != Running::nothing) &&
                                      board.running != Running::download && c != ctrl_x;
            handle_character(board, c, now);
            // BUSY for a command is up before CHAR_IN shows its CR taken.
            update_status(board, now);
            store(board, platform::CHAR_IN, 0);
            board.char_seen_at = -1.0;
            char room[32];
            if (transcribing(board)) note(board, now, "char", &c, 1, character_remark(c, to_typeahead, room));
            active = true;
        }
    } else {
        board.char_seen_at = -1.0;
    }
    if (!board.output.empty() && load(board, platform::CHAR_OUT) == 0) {
        const std::uint8_t c = board.output.front();
        board.output.pop_front();
        store(board, platform::CHAR_OUT, c);
        char room[32];
        if (transcribing(board)) note(board, now, "out", &c, 1, character_remark(c, false, room));
        active = true;
    }
    // A command has ended once nothing runs and the host has taken all it said; a
    // download whose picture waits for report_plot has yet to say its last line.
    if (board.command_active && board.running == Running::nothing && board.output.empty() && !board.picture_ended &&
        load(board, platform::CHAR_OUT) == 0)
        board.command_active = false;
    // A status that changed is news for a host that waits on it (READY_FOR_DATA back in
    // a download, BUSY down): the pass counts as active, and a sleeping host is rung.
    return update_status(board, now) || active;
}

}  // namespace vmrsim
