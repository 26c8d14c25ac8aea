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
// has a time-out. One command may be in flight per board; the library is not thread-safe.
#pragma once

#include <cstdint>

namespace cmdlib {

// Window offsets of the binary mailbox.
inline constexpr std::uint16_t CMD_COUNT = 0x900;
inline constexpr std::uint16_t CMD_DATA = 0x901;
inline constexpr std::uint16_t REPLY_COUNT = 0xA00;
inline constexpr std::uint16_t REPLY_DATA = 0xA01;

// Room in each mailbox, and the largest block that send_command_block can send.
inline constexpr std::uint16_t max_packet_bytes = 255;
inline constexpr std::uint16_t block_unit_bytes = 6;
inline constexpr std::uint16_t max_block_units = 42;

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

// The 155 entry points, one per row of the catalogue.
#define CMDLIB_PARAMETERS_ax_real std::int16_t board, std::int16_t axis, double value
#define CMDLIB_PARAMETERS_ax_none std::int16_t board, std::int16_t axis
#define CMDLIB_PARAMETERS_ax_int std::int16_t board, std::int16_t axis, std::int16_t value
#define CMDLIB_PARAMETERS_ax_long std::int16_t board, std::int16_t axis, std::int32_t value
#define CMDLIB_PARAMETERS_ax_one std::int16_t board, std::int16_t axis
#define CMDLIB_PARAMETERS_bd_int std::int16_t board, std::int16_t value
#define CMDLIB_PARAMETERS_bd_long std::int16_t board, std::int32_t value
#define CMDLIB_PARAMETERS_bd_single std::int16_t board, float value
#define CMDLIB_PARAMETERS_bd_real std::int16_t board, double value
#define CMDLIB_RESULT_get_long std::int32_t
#define CMDLIB_RESULT_get_single float
#define CMDLIB_RESULT_get_real double

#define CMDLIB_SEND(family, opcode) void family##_##opcode(CMDLIB_PARAMETERS_##family);
#define CMDLIB_REPORT(family, opcode, request) \
    CMDLIB_RESULT_##family family##_##opcode(std::int16_t board, std::int16_t axis);
#include "cmdlib/catalogue.def"

}  // namespace cmdlib
