// The three transfer routines and their checked twins: the only code of the library
// that touches the window.

#include "cmdlib/checked.hpp"
#include "cmdlib/cmdlib.hpp"
#include "platform/board_memory.hpp"
#include "platform/mailbox_owner.hpp"
#include "platform/trace.hpp"
#include "platform/waits.hpp"

namespace cmdlib {
namespace {

using platform::Mailbox;

// Board numbers are folded to their low four bits, so every value selects one of the
// sixteen windows (16 selects board 0, -1 board 15).
int folded(std::int16_t board) { return static_cast<std::uint16_t>(board) & 0x0F; }

std::uint16_t window_segment(std::int16_t board) {
    return static_cast<std::uint16_t>(platform::first_window_segment | (folded(board) << 8));
}

// The send once the mailbox is free: the packet, REPLY_COUNT cleared, and the length
// last, which alone hands the packet over. Each call looks its window up once, in the
// owned windows' table or by its claim, and hands it to the wait and to the transfer.
void hand_over(platform::WindowBytes window, std::uint16_t count, const std::uint8_t* source) {
    for (std::uint16_t i = 0; i < count; ++i)
        platform::write_window(window, static_cast<std::uint16_t>(CMD_DATA + i), source[i]);
    platform::write_window(window, REPLY_COUNT, 0);
    platform::write_window(window, CMD_COUNT, static_cast<std::uint8_t>(count));
    platform::trace(platform::TraceEvent::packet, window.segment, source, count);
}

// The receive once the board has finished the command (CMD_COUNT read 0).
std::int16_t copy_reply(platform::WindowBytes window, std::uint8_t* destination, std::uint16_t capacity) {
    const std::uint16_t length = platform::read_window(window, REPLY_COUNT);
    const std::uint16_t copied = length < capacity ? length : capacity;
    for (std::uint16_t i = 0; i < copied; ++i)
        destination[i] = platform::read_window(window, static_cast<std::uint16_t>(REPLY_DATA + i));
    if (length != 0) platform::trace(platform::TraceEvent::reply, window.segment, destination, copied);
    return static_cast<std::int16_t>(copied);
}

}  // namespace

void send_command(std::int16_t board, std::uint16_t count, const std::uint8_t* source) {
    if (count > max_packet_bytes) return;
    const platform::WindowBytes window = platform::owned_window_or_exit(window_segment(board), Mailbox::command);
    platform::wait_for_free_command_mailbox(window, folded(board));
    hand_over(window, count, source);
}

void send_command_block(std::int16_t board, std::uint16_t units, const std::uint8_t* source) {
    if (units > max_block_units) return;
    send_command(board, static_cast<std::uint16_t>(units * block_unit_bytes), source);
}

std::int16_t receive_reply(std::int16_t board, std::uint8_t* destination, std::uint16_t capacity) {
    const platform::WindowBytes window = platform::owned_window_or_exit(window_segment(board), Mailbox::command);
    // CMD_COUNT at 0 means the board has finished the command and placed its reply.
    platform::wait_for_reply(window, folded(board));
    return copy_reply(window, destination, capacity);
}

namespace checked {

// A checked call names a board 0 to 15: no folding, so a wrong number reaches no window.
Status send_command(std::int16_t board, std::uint16_t count, const std::uint8_t* source) {
    if (count > max_packet_bytes || !platform::board_in_range(board)) return Status::refused;
    const std::uint16_t segment = window_segment(board);
    platform::WindowBytes window{};
    const Status status = platform::claim_free_command_mailbox(segment, window);
    if (status == Status::ok) hand_over(window, count, source);
    return status;
}

Status send_command_block(std::int16_t board, std::uint16_t units, const std::uint8_t* source) {
    if (units > max_block_units || !platform::board_in_range(board)) return Status::refused;
    return send_command(board, static_cast<std::uint16_t>(units * block_unit_bytes), source);
}

// A reply that the board places after this wait timed out belongs to the request before
// it; the next send clears REPLY_COUNT before it hands a new request over, so that late
// reply is never read for the new one.
Status receive_reply(std::int16_t board, std::uint8_t* destination, std::uint16_t capacity, std::int16_t& copied) {
    copied = 0;
    if (!platform::board_in_range(board)) return Status::refused;
    const std::uint16_t segment = window_segment(board);
    platform::WindowBytes window{};
    const Status status = platform::claim_command_mailbox_for_reply(segment, window);
    if (status == Status::ok) copied = copy_reply(window, destination, capacity);
    return status;
}

}  // namespace checked
}  // namespace cmdlib
