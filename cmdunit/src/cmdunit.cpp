// The compact unit's transfer routines and its seven commands. It shares the board
// memory layer with the full library, not its transfer routines: the segment is not
// folded, sending leaves REPLY_COUNT alone, and taking a reply clears it.

#include "cmdunit/cmdunit.hpp"

#include <bit>

#include "platform/board_memory.hpp"

namespace cmdunit {
namespace {

using platform::command_word;
using platform::kind_double;
using platform::kind_four_bytes;
using platform::kind_no_argument;
using platform::put_little_endian;

// Each sending routine builds its packet at the start of a buffer of this size, and each
// reporting routine takes its reply into one.
constexpr std::int16_t buffer_bytes = 240;

// 0xD000 + board * 0x100 in 16 bits. Board 256 wraps to board 0's window; every other
// number past 15 or below 0 gives a segment that the board memory layer never reaches.
std::uint16_t window_segment(std::int16_t board) {
    return static_cast<std::uint16_t>(platform::first_window_segment + static_cast<std::uint16_t>(board) * 0x100u);
}


void send_none(std::int16_t board, std::int16_t axis, std::uint8_t opcode) {
    std::uint8_t packet[buffer_bytes];
    put_little_endian(packet, command_word(kind_no_argument, opcode, axis), 2);
    put_packet(board, 2, packet);
}

void send_real(std::int16_t board, std::int16_t axis, std::uint8_t opcode, double value) {
    std::uint8_t packet[buffer_bytes];
    put_little_endian(packet, command_word(kind_double, opcode, axis), 2);
    put_little_endian(packet + 2, std::bit_cast<std::uint64_t>(value), 8);
    put_packet(board, 10, packet);
}

void send_one(std::int16_t board, std::int16_t axis, std::uint8_t opcode) {
    std::uint8_t packet[buffer_bytes];
    put_little_endian(packet, command_word(kind_four_bytes, opcode, axis), 2);
    put_little_endian(packet + 2, 1, 4);
    put_packet(board, 6, packet);
}

// The buffer starts cleared, so that a short or missing reply reads as 0 instead of
// whatever the stack held.
double take_real(std::int16_t board) {
    std::uint8_t reply[buffer_bytes] = {};
    take_reply(board, buffer_bytes, reply);
    return std::bit_cast<double>(platform::get_little_endian(reply + 2, 8));
}

}  // namespace

void put_packet(std::int16_t board, std::uint16_t count, const std::uint8_t* packet) {
    if (count < 1 || count > max_packet_bytes) return;
    const std::uint16_t segment = window_segment(board);
    platform::wait_until_command_mailbox_free(segment);
    for (std::uint16_t i = 0; i < count; ++i)
        platform::write_board_byte(segment, static_cast<std::uint16_t>(CMD_DATA + i), packet[i]);
    // Handing over the packet: the count comes after every byte of it.
    platform::write_board_byte(segment, CMD_COUNT, static_cast<std::uint8_t>(count));
}

std::int16_t take_reply(std::int16_t board, std::int16_t maximum, std::uint8_t* buffer) {
    const std::uint16_t segment = window_segment(board);
    // CMD_COUNT at 0 means the board has finished the command and placed its reply.
    platform::wait_until_command_mailbox_free(segment);
    std::int16_t length = platform::read_board_byte(segment, REPLY_COUNT);
    if (length == 0) return 0;
    if (maximum < length) length = maximum < 0 ? std::int16_t{0} : maximum;
    for (std::int16_t i = 0; i < length; ++i)
        buffer[i] = platform::read_board_byte(segment, static_cast<std::uint16_t>(REPLY_DATA + i));
    // Taking the reply consumes it, including any part beyond the maximum.
    platform::write_board_byte(segment, REPLY_COUNT, 0);
    return length;
}

void ax_none_13(std::int16_t board, std::int16_t axis) { send_none(board, axis, 0x13); }
void ax_real_15(std::int16_t board, std::int16_t axis, double value) { send_real(board, axis, 0x15, value); }
void ax_one_59(std::int16_t board, std::int16_t axis) { send_one(board, axis, 0x59); }
void ax_one_52(std::int16_t board, std::int16_t axis) { send_one(board, axis, 0x52); }
void ax_real_69(std::int16_t board, std::int16_t axis, double value) { send_real(board, axis, 0x69, value); }

double get_real_59(std::int16_t board, std::int16_t axis) {
    ax_one_59(board, axis);
    return take_real(board);
}

double get_real_52(std::int16_t board, std::int16_t axis) {
    ax_one_52(board, axis);
    return take_real(board);
}

}  // namespace cmdunit
