// cmdlib: every binary command of the VMR-KQ500 board as an entry point of its own.
//
// An entry point is named after its family and its opcode (ax_real_15 is the family
// ax_real with opcode 0x15) and takes the board number, then the axis, then the value:
//
//     cmdlib::ax_real_15(board, axis, 10000.0);          // relative move
//     double position = cmdlib::get_real_52(board, axis); // ask, then read the reply
//
// A sending entry point builds a 2-, 6- or 10-byte packet and hands it to the board's
// command mailbox; it waits only for the mailbox to be free, not for the board to act.
// A reporting entry point sends its request and returns the value of the board's reply;
// bytes that a short or missing reply does not fill read as 0.
//
// Nothing is checked: board numbers are folded to their low four bits, axes must be 0
// to 31 (a larger axis changes the argument-kind bits of the command word), and no wait
// has a time-out. One command may be in flight per board.
//
// Threads: the library keeps no lock, so the calls on one board are for one thread at a
// time, every entry point and transfer routine, those of cmdlib::checked and cmdunit too
// (one command mailbox): two threads in calls on one board mix their packets and take
// each other's replies. A program with several threads gives each board to one thread,
// or holds a lock of its own for the board around each call (a report holds it from its
// request to its reply; a send_command and the receive_reply that reads its answer hold
// it together). Calls on different boards run side by side, and so do a call on a board's
// command mailbox and a boardtext call on its character mailbox.
#pragma once

#include <cstdint>

#include "platform/board_window.hpp"

namespace cmdlib {

// Window offsets of the binary mailbox.
using platform::CMD_COUNT;
using platform::CMD_DATA;
using platform::REPLY_COUNT;
using platform::REPLY_DATA;

// Room in the command mailbox, and the largest block that send_command_block can send.
using platform::max_packet_bytes;
inline constexpr std::uint16_t block_unit_bytes = 6;
inline constexpr std::uint16_t max_block_units = max_packet_bytes / block_unit_bytes;

// The transfer routines, for programs that build packets of their own.
// send_command waits for the mailbox to be free, copies the packet, clears REPLY_COUNT
// and writes the length last. A count above 255 (or more than 42 units) does not fit the
// mailbox and is refused: nothing is written.
void send_command(std::int16_t board, std::uint16_t count, const std::uint8_t* source);
void send_command_block(std::int16_t board, std::uint16_t units, const std::uint8_t* source);
// Waits until the board has finished with the last command, then copies at most
// `capacity` bytes of its reply and returns how many it copied. Reading does not consume
// the reply.
std::int16_t receive_reply(std::int16_t board, std::uint8_t* destination, std::uint16_t capacity);

// The twelve families, each the type of its entry points: the parameters in order, and
// for a reporting family its result. The packet each family sends:
//   ax_real    axis*256 + 0x2000 + op, then the value as a double      10 bytes
//   ax_none    axis*256 + 0x6000 + op                                   2 bytes
//   ax_int     axis*256 + op, then the value sign-extended to 32 bits   6 bytes
//   ax_long    axis*256 + op, then the value                            6 bytes
//   ax_one     axis*256 + op, then the 32-bit integer 1                 6 bytes
//   bd_int     op, then the value sign-extended to 32 bits              6 bytes
//   bd_long    op, then the value                                       6 bytes
//   bd_single  op, then the value as a single                           6 bytes
//   bd_real    0x2000 + op, then the value as a double                 10 bytes
//   get_long, get_single, get_real: the packet of the request entry point with the same
//   opcode (of family ax_none, ax_one, or bd_int with the axis as its value), then the
//   value at reply bytes 2 to 5 (long, single) or 2 to 9 (real).
namespace family {
using ax_real = void(std::int16_t board, std::int16_t axis, double value);
using ax_none = void(std::int16_t board, std::int16_t axis);
using ax_int = void(std::int16_t board, std::int16_t axis, std::int16_t value);
using ax_long = void(std::int16_t board, std::int16_t axis, std::int32_t value);
using ax_one = void(std::int16_t board, std::int16_t axis);
using bd_int = void(std::int16_t board, std::int16_t value);
using bd_long = void(std::int16_t board, std::int32_t value);
using bd_single = void(std::int16_t board, float value);
using bd_real = void(std::int16_t board, double value);
using get_long = std::int32_t(std::int16_t board, std::int16_t axis);
using get_single = float(std::int16_t board, std::int16_t axis);
using get_real = double(std::int16_t board, std::int16_t axis);
}  // namespace family

// The 155 entry points, one per row of the catalogue: ax_real_15 is declared as a
// function of type family::ax_real, and so on. The catalogue leaves no macro defined.
#define CMDLIB_SEND(family_name, opcode) family::family_name family_name##_##opcode;
#define CMDLIB_REPORT(family_name, opcode, request) family::family_name family_name##_##opcode;
#include "cmdlib/catalogue.def"

}  // namespace cmdlib
