// The three transfer routines: the only code of the library that touches the window.

#include "cmdlib/cmdlib.hpp"
#include "platform/board_memory.hpp"

namespace cmdlib {
namespace {

// Board numbers are folded to their low four bits, so every value selects one of the
// sixteen windows (16 selects board 0, -1 board 15).
std::uint16_t window_segment(std::int16_t board) {
    return static_cast<std::uint16_t>(platform::first_window_segment | ((static_cast<std::uint16_t>(board) & 0x0F) << 8));
}

}  // namespace

void send_command(std::int16_t board, std::uint16_t count, const std::uint8_t* source) {
    if (count > max_packet_bytes) return;
    const std::uint16_t segment = window_segment(board);
    platform::wait_until_command_mailbox_free(segment);
    for (std::uint16_t i = 0; i < count; ++i)
        platform::write_board_byte(segment, static_cast<std::uint16_t>(CMD_DATA + i), source[i]);
    platform::write_board_byte(segment, REPLY_COUNT, 0);
    // Handing over the packet: the length comes after every other write of the send.
    platform::write_board_byte(segment, CMD_COUNT, static_cast<std::uint8_t>(count));
}

void send_command_block(std::int16_t board, std::uint16_t units, const std::uint8_t* source) {
    if (units > max_block_units) return;
    send_command(board, static_cast<std::uint16_t>(units * block_unit_bytes), source);
}

std::int16_t receive_reply(std::int16_t board, std::uint8_t* destination, std::uint16_t capacity) {
    const std::uint16_t segment = window_segment(board);
    // CMD_COUNT at 0 means the board has finished the command and placed its reply.
    platform::wait_until_command_mailbox_free(segment);
    const std::uint16_t length = platform::read_board_byte(segment, REPLY_COUNT);
    const std::uint16_t copied = length < capacity ? length : capacity;
    for (std::uint16_t i = 0; i < copied; ++i)
        destination[i] = platform::read_board_byte(segment, static_cast<std::uint16_t>(REPLY_DATA + i));
    return static_cast<std::int16_t>(copied);
}

}  // namespace cmdlib
