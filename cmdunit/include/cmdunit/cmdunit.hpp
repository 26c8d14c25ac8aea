// cmdunit: the compact command unit, seven commands of the VMR-KQ500 board's binary
// channel over two transfer routines with rules of their own.
//
// Routines take the board number, then the axis, then the value, and carry the names of
// the full library's entry points with the same opcode:
//
//     cmdunit::ax_real_15(board, axis, 1000.0);            // relative move
//     double position = cmdunit::get_real_52(board, axis);  // ask, then take the reply
//
// The window segment is 0xD000 + board * 0x100 in 16-bit arithmetic, with no folding:
// boards 0 to 15 reach their windows, a segment that no board can have touches nothing
// (its mailbox reads as never free, so the call waits as it would for an absent board).
// Only the low byte of the axis reaches the command word. No wait has a time-out; the
// unit keeps no state.
//
// Threads: the unit keeps no lock, so the calls on one board, cmdlib's included (they
// share the command mailbox), are for one thread at a time; two threads in calls on one
// board mix their packets and take each other's replies. A program with several threads
// gives each board to one thread, or holds a lock of its own for the board around each
// call (a put_packet and the take_reply of its answer together). Calls on different
// boards run side by side.
#pragma once

#include <cstdint>

#include "platform/board_window.hpp"

namespace cmdunit {

// Window offsets of the binary mailbox.
using platform::CMD_COUNT;
using platform::CMD_DATA;
using platform::REPLY_COUNT;
using platform::REPLY_DATA;

// Room in the command mailbox.
using platform::max_packet_bytes;

// Waits for the mailbox to be free, copies the packet and writes the count last.
// REPLY_COUNT is left alone: an untaken reply stays until take_reply takes it. A count
// outside 1 to 255 does not fit the mailbox and is refused: nothing is touched.
void put_packet(std::int16_t board, std::uint16_t count, const std::uint8_t* packet);

// Waits until the board has finished the last command, then takes its reply: copies at
// most `maximum` bytes into `buffer`, clears REPLY_COUNT (dropping anything beyond the
// maximum) and returns how many bytes it copied. With no reply waiting it copies nothing,
// writes nothing and returns 0. A negative maximum acts as 0.
std::int16_t take_reply(std::int16_t board, std::int16_t maximum, std::uint8_t* buffer);

// The seven commands, one per row of commands.def:
//   ax_none_13(board, axis)         2 bytes, word axis*0x100 + 0x6013
//   ax_real_15(board, axis, value)  10 bytes, word axis*0x100 + 0x2015, then the double
//   ax_one_59(board, axis)          6 bytes, word axis*0x100 + 0x0059, argument 1
//   ax_one_52(board, axis)          6 bytes, word axis*0x100 + 0x0052, argument 1
//   ax_real_69(board, axis, value)  10 bytes, word axis*0x100 + 0x2069, then the double
// Each sending routine waits only for the mailbox to be free. The reporting routines
// get_real_59 and get_real_52 send the request of ax_one_59 or ax_one_52, then take
// the reply and return the real at its bytes 2 to 9; bytes that a short or missing
// reply does not fill read as 0.
namespace family {
using ax_none = void(std::int16_t board, std::int16_t axis);
using ax_real = void(std::int16_t board, std::int16_t axis, double value);
using ax_one = void(std::int16_t board, std::int16_t axis);
using get_real = double(std::int16_t board, std::int16_t axis);
}  // namespace family

#define CMDUNIT_SEND(family_name, opcode) family::family_name family_name##_##opcode;
#define CMDUNIT_REPORT(family_name, opcode, request) family::family_name family_name##_##opcode;
#include "cmdunit/commands.def"

}  // namespace cmdunit
