// What the rooms of the board share, for sim/ alone: the window access, the transcript
// note, and the calls one room makes into another. The public face is sim/board.hpp.
//
//   replies.cpp            reply types, the catalogue's rows, encode_reply
//   binary_channel.cpp     packets taken from CMD_DATA, replies, the mailbox hold
//   text_commands.cpp      the board's text commands, the running one, downloads
//   character_channel.cpp  CHAR_IN, CHAR_OUT, typeahead and STATUS
//   playback.cpp           a recorded session played back instead of the model
//   board.cpp              start_board and step_board
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/board_memory.hpp"
#include "sim/board.hpp"

namespace vmrsim {

inline constexpr std::uint8_t opcode_zero = 0x13;
inline constexpr std::uint8_t opcode_move = 0x15;
inline constexpr std::uint8_t opcode_wait_for_stop = 0x69;
inline constexpr std::uint8_t opcode_commanded = 0x52;
inline constexpr std::uint8_t opcode_measured = 0x59;

inline constexpr std::uint8_t ctrl_x = 0x18;
inline constexpr std::uint8_t ctrl_z = 26;

// ---- replies.cpp ----

// What the catalogue says of an opcode, for all 256 in one table made once from its
// rows, so that a packet finds its row in one step.
struct OpcodeRow {
    bool in_catalogue = false;      // a command of the board
    bool reports = false;           // a request: its reply carries a value of `type`
    bool axis_in_argument = false;  // the request is board-level: the axis is its 16-bit value
    ValueType type = ValueType::none;
};
// An opcode that several reporting rows read (0x57, in three types) keeps its first
// row, whose axis rule they share; its type is chosen by the options.
extern const std::array<OpcodeRow, 256> opcode_rows;

// ---- board.cpp: what every room uses ----

// Inline, as the host's accesses are: a poll of an idle window is a few loads.
inline std::uint8_t load(const Board& board, std::uint16_t offset) {
    return platform::read_board_byte(board.segment, offset);
}
inline void store(const Board& board, std::uint16_t offset, std::uint8_t value) {
    platform::write_board_byte(board.segment, offset, value);
}
// Whether a note is written: the text of a remark is made only then.
inline bool transcribing(const Board& board) { return board.transcript->file != nullptr && !board.transcript->failed; }
// One line of the transcript, if one is written.
inline void note(Board& board, double now, std::string_view event, const std::uint8_t* bytes, std::size_t count,
                 std::string_view remark = {}) {
    if (transcribing(board)) record(*board.transcript, now, board.number, event, bytes, count, remark);
}
// A number as the board shows it, in the transcript and in its answers ("%.10g"),
// made without the heap.
struct ShownNumber {
    char text[32];
    std::size_t length;
    std::string_view view() const { return {text, length}; }
};
ShownNumber format_number(double value);
ShownNumber format_number(long value);
// Why a move to `target` was refused: "would end at T, outside the travel -L to L".
std::string beyond_travel(double target);

// ---- binary_channel.cpp ----

// One look at CMD_COUNT, or at the hold that keeps it. True when something was done.
bool step_mailbox(Board& board, StepTime& time);

// ---- text_commands.cpp ----

// Carries out the line typed so far, ended by CR or LF.
void run_command(Board& board, double now);
// Lets the running command advance to `now`: a wait, a move, the download's drain.
void advance_running(Board& board, double now);
// Ctrl-X: ends the running command, and drops what was typed ahead.
void abort_running(Board& board, double now);

// ---- playback.cpp ----

// One look at both mailboxes of a board that plays a recording back.
bool step_playback(Board& board, double now);

// ---- character_channel.cpp ----

// What a command says keeps BUSY up until the host has taken it all. An answer is said
// piece by piece, so that no text of it is put together on the heap.
void say(Board& board, std::string_view text);
inline void say(Board& board, const ShownNumber& number) { say(board, number.view()); }
// Writes STATUS as the channel stands, if it changed (then true) or was never written.
bool update_status(Board& board, double now);
// One look at CHAR_IN and CHAR_OUT, after the running command has advanced. An idle
// channel reads no clock.
bool step_characters(Board& board, StepTime& time);

}  // namespace vmrsim
