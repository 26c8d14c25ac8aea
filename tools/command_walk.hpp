// The walk through control's command file: one character per call, as fast as the
// board takes them.
//
// Each line gives at most one command: its characters up to the first separator (blank,
// TAB, ';', line feed, carriage return, each only outside double quotes), then a carriage
// return that ends it. A line that begins with a separator sends nothing. A double quote
// toggles the quoted state, is sent, and the state carries over from line to line. A
// backslash right before the line end joins the next line to the command.
//
// The file is read in pieces of at most 255 characters. The walk goes by the number of
// characters read, never past it, and a piece that ends without a line end is the same
// line going on: a long line still gives one command, and its rest after a separator is
// dropped with it. A command that the end of the file leaves open still gets its carriage
// return. A 0 byte in the file cannot cross the mailbox (0 means empty): it is dropped
// and the walk goes on behind it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/text_file.hpp"

namespace tools {

inline constexpr std::size_t line_capacity = 256;  // 255 characters and a terminating 0
inline constexpr std::uint8_t command_end = 13;    // carriage return

struct CommandWalk {
    char line[line_capacity];
    std::size_t length;     // characters of the piece in hand
    std::int16_t position;  // next character to walk; -1: nothing in hand
    bool quoted;
    bool command_open;           // characters of a command were sent, its carriage return not yet
    bool piece_starts_line;      // false for a later piece of a line longer than 255
    bool last_piece_ended_line;  // the piece read last ended with a line feed
    bool dropping_line;          // the rest of the line is dropped: its later pieces are not walked
    bool backslash_held;         // a piece ended in a backslash; the next piece tells what it was
};

// A fresh walk, for a command file just opened.
void start_walk(CommandWalk& walk);

inline bool text_in_hand(const CommandWalk& walk) { return walk.position >= 0; }

// What the command file gives in one pass of control's loop.
struct CommandStep {
    std::uint8_t pending;  // the character to send, 0 for none
    bool command_ended;    // it is the carriage return that ends a command: wait for the board
    bool file_ended;       // nothing of the file is left to send (file.failed tells a read error)
};

// Control's waits for the board and for a key, asked once the next text is in hand:
// they may end now; true when none is left and a character may be walked.
using MayWalk = bool (*)(void* context);

// The next character to send, for a pass in which nothing is pending and CHAR_IN is
// free: reads the next piece of the file when none is in hand (also while a wait is on,
// so that the end of the file is met as soon as the board has taken the last character
// of the last command), then asks `may_walk` (nullptr: always) and walks one character.
// `may_walk` is not asked when the step ends a command or the file.
CommandStep next_command_character(CommandWalk& walk, platform::TextFile& file, MayWalk may_walk = nullptr,
                                   void* context = nullptr);

}  // namespace tools
