// The board window as both parties see it: where the two mailboxes lie, what the status
// bits mean, how a command word and the numbers of a packet are laid out. The libraries,
// the console tools, the simulated board and the benchmarks all take the layout from
// here, so that none of them can drift.
//
// Installed with the libraries, whose headers take their public names from it.
#pragma once

#include <cstdint>

namespace platform {

// ---- Where things lie ----

// Board n's window starts at byte n * 4096 of the board memory region (segment
// 0xD000 + n * 0x100); the host uses its offsets 0x800 to 0xAFF.
inline constexpr std::uint32_t window_size = 0x1000;
inline constexpr int board_count = 16;
inline constexpr int axis_count = 32;

// The numbers a checked call or the Python module takes; the unchecked entry points take
// any and keep their arithmetic (a board folded or a segment past the region, an axis
// added into the command word).
constexpr bool board_in_range(std::int16_t board) { return board >= 0 && board < board_count; }
constexpr bool axis_in_range(std::int16_t axis) { return axis >= 0 && axis < axis_count; }

// The character mailbox, one byte each way, and the board's status byte.
inline constexpr std::uint16_t CHAR_IN = 0x800;   // host: a character; board: 0 once taken
inline constexpr std::uint16_t CHAR_OUT = 0x804;  // board: a character; host: 0 once taken
inline constexpr std::uint16_t STATUS = 0x808;    // board only

// Bits of STATUS.
inline constexpr std::uint16_t BUSY = 0x10;            // carrying out a command
inline constexpr std::uint16_t READY_FOR_DATA = 0x80;  // takes more bytes of a download

// The binary mailbox: a packet for the board, and its reply.
inline constexpr std::uint16_t CMD_COUNT = 0x900;  // host: the length, last; board: 0 when done
inline constexpr std::uint16_t CMD_DATA = 0x901;
inline constexpr std::uint16_t REPLY_COUNT = 0xA00;  // board: the reply's length
inline constexpr std::uint16_t REPLY_DATA = 0xA01;

// CMD_COUNT and REPLY_COUNT are one byte: neither mailbox holds more.
inline constexpr std::uint16_t max_packet_bytes = 255;
inline constexpr std::uint16_t max_reply_bytes = 255;

// The address of a window byte in the region, as tests and the board's own side use it.
constexpr std::uint32_t window_address(int board, std::uint16_t offset) {
    return static_cast<std::uint32_t>(board) * window_size + offset;
}

// ---- What a packet holds ----

// The argument kind: the high byte of the command word before the axis is added, and
// the packet length it goes with. Bits 5 and 6 of that byte; bits 0 to 4 are the axis.
inline constexpr std::uint8_t kind_no_argument = 0x60;  // 2 bytes: the word alone
inline constexpr std::uint8_t kind_four_bytes = 0x00;   // 6 bytes: a 32-bit integer or single
inline constexpr std::uint8_t kind_double = 0x20;       // 10 bytes: a double
inline constexpr std::uint8_t kind_bits = 0x60;
inline constexpr std::uint8_t axis_bits = 0x1F;

// The packet length that an argument kind announces; 0 for the kind no command has.
constexpr std::uint16_t packet_length(std::uint8_t kind) {
    switch (kind & kind_bits) {
    case kind_no_argument: return 2;
    case kind_four_bytes: return 6;
    case kind_double: return 10;
    default: return 0;
    }
}

// (axis * 256 + kind * 256 + opcode) modulo 65536: the axis is added, not masked, so only
// its low byte takes part and an axis past 31 changes the kind bits.
constexpr std::uint16_t command_word(std::uint8_t kind, std::uint8_t opcode, std::int16_t axis) {
    return static_cast<std::uint16_t>(static_cast<std::uint16_t>(axis) * 256u + kind * 256u + opcode);
}

// Numbers cross the window least significant byte first.
constexpr void put_little_endian(std::uint8_t* at, std::uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

constexpr std::uint64_t get_little_endian(const std::uint8_t* at, int bytes) {
    std::uint64_t value = 0;
    for (int i = 0; i < bytes; ++i) value |= static_cast<std::uint64_t>(at[i]) << (8 * i);
    return value;
}

}  // namespace platform
