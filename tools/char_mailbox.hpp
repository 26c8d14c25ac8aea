// The character mailbox of the board window, and the choice of board with /B: the
// console tools' only way to the board.
//
// The tools reach the board only through read_window_byte and write_window_byte, at
// the three bytes of the character mailbox. The handshake: a character is written to
// CHAR_IN only right after a read of CHAR_IN gave 0, and never 0 itself; CHAR_OUT is
// written only with 0, right after its character was taken; STATUS is only read.
#pragma once

#include <cstdint>

#include "platform/board_window.hpp"

namespace tools {

using platform::BUSY;
using platform::CHAR_IN;
using platform::CHAR_OUT;
using platform::READY_FOR_DATA;
using platform::STATUS;

inline constexpr std::uint16_t board_0_segment = 0xD000;

// One byte-wide read of the selected board's window, zero-extended: always 0 to 255.
// The first access makes the mailbox this program's; one owned by another program ends
// the program with exit code 1 and one line, before anything is written.
std::uint16_t read_window_byte(std::uint16_t offset);
// One byte-wide write of the low 8 bits of `value` to the selected board's window.
void write_window_byte(std::uint16_t offset, std::uint16_t value);

// The character the board has put in CHAR_OUT, or 0 when none waits. A window that
// reads as an empty bus (CHAR_IN and STATUS 0xFF) holds no character, whatever CHAR_OUT
// reads: its 0xFF is no board's, and the no-board notice tells the user instead.
std::uint16_t board_character();

// Called once per pass of a tool's loop: when the window has read as an empty bus for
// two seconds, says once on standard error that no board answers, and the tool goes on.
void watch_for_no_board();
// The end of one pass of a tool's polling loop: a pass that wrote nothing to the window
// found nothing to do, and the loop then keeps the pace of a wait (platform/poll_pace.hpp)
// until a pass writes again.
void end_pass();

// Selects the board named by one hexadecimal digit (either case) and prints
// "board number %c"; any other character (0 when /B stands alone) prints
// "bad board number" and ends the program with exit code 1. A later /B replaces an
// earlier one, so no combination of options can point past board 15.
void select_board(char board_character);

// The window every access goes to: board 0's until select_board changes it.
std::uint16_t window_segment();

}  // namespace tools
