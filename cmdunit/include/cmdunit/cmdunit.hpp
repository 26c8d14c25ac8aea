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
// unit keeps no state and is not thread-safe.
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

// Sending routines: one packet each, waiting only for the mailbox to be free.
void ax_none_13(std::int16_t board, std::int16_t axis);               // 2 bytes, word axis*0x100 + 0x6013
void ax_real_15(std::int16_t board, std::int16_t axis, double value); // 10 bytes, word axis*0x100 + 0x2015
void ax_one_59(std::int16_t board, std::int16_t axis);                // 6 bytes, word axis*0x100 + 0x0059, argument 1
void ax_one_52(std::int16_t board, std::int16_t axis);                // 6 bytes, word axis*0x100 + 0x0052, argument 1
void ax_real_69(std::int16_t board, std::int16_t axis, double value); // 10 bytes, word axis*0x100 + 0x2069

// Reporting routines: the request of ax_one_59 or ax_one_52, then the real at reply
// bytes 2 to 9. Bytes that a short or missing reply does not fill read as 0.
double get_real_59(std::int16_t board, std::int16_t axis);
double get_real_52(std::int16_t board, std::int16_t axis);

}  // namespace cmdunit
