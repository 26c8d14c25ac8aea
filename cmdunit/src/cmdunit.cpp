// The compact unit's transfer routines and its seven commands, unchecked and checked. It
// shares the board memory layer with the full library, not its transfer routines: the
// segment is not folded, sending leaves REPLY_COUNT alone, and taking a reply clears it.

#include <atomic>
#include <bit>
#include <cstring>

#include "cmdunit/checked.hpp"
#include "cmdunit/cmdunit.hpp"
#include "platform/trace.hpp"
#include "platform/board_memory.hpp"
#include "platform/mailbox_owner.hpp"
#include "platform/waits.hpp"

namespace cmdunit {
namespace {

using platform::command_word;
using platform::kind_double;
using platform::kind_four_bytes;
using platform::kind_no_argument;
using platform::Mailbox;
using platform::put_little_endian;

// Each sending routine builds its packet at the start of a buffer of this size, and each
// reporting routine takes its reply into one.
constexpr std::int16_t buffer_bytes = 240;

// 0xD000 + board * 0x100 in 16 bits. Board 256 wraps to board 0's window; every other
// number past 15 or below 0 gives a segment that the board memory layer never reaches.
std::uint16_t window_segment(std::int16_t board) {
    return static_cast<std::uint16_t>(platform::first_window_segment + static_cast<std::uint16_t>(board) * 0x100u);
}

bool in_reach(std::uint16_t segment) {
    return segment >= platform::first_window_segment && segment <= platform::last_window_segment;
}

// Set when a checked take of a reply timed out: the reply may still come, and the next
// send to that board drops it before it hands a new request over.
std::atomic<bool> reply_may_come_late[16] = {};

std::atomic<bool>* late_reply_flag(std::uint16_t segment) {
    return in_reach(segment) ? &reply_may_come_late[(segment - platform::first_window_segment) >> 8] : nullptr;
}

// The send once the mailbox is free: the packet, then the count, which alone hands it over.
// Each call looks its window up once, in the owned windows' table or by its claim, and
// hands it to the wait and to the transfer.
void hand_over(platform::WindowBytes window, std::uint16_t count, const std::uint8_t* packet) {
    if (std::atomic<bool>* late = late_reply_flag(window.segment);
        late != nullptr && late->load(std::memory_order_relaxed)) {
        platform::write_window(window, REPLY_COUNT, 0);
        late->store(false, std::memory_order_relaxed);
    }
    for (std::uint16_t i = 0; i < count; ++i)
        platform::write_window(window, static_cast<std::uint16_t>(CMD_DATA + i), packet[i]);
    platform::write_window(window, CMD_COUNT, static_cast<std::uint8_t>(count));
    platform::trace(platform::TraceEvent::packet, window.segment, packet, count);
}

// The take once the board has finished the last command: a reply waiting is copied, at
// most `maximum` bytes (a negative maximum acts as 0), and consumed whole.
std::int16_t take(platform::WindowBytes window, std::int16_t maximum, std::uint8_t* buffer) {
    std::int16_t length = platform::read_window(window, REPLY_COUNT);
    if (length == 0) return 0;
    if (maximum < length) length = maximum < 0 ? std::int16_t{0} : maximum;
    for (std::int16_t i = 0; i < length; ++i)
        buffer[i] = platform::read_window(window, static_cast<std::uint16_t>(REPLY_DATA + i));
    platform::write_window(window, REPLY_COUNT, 0);
    platform::trace(platform::TraceEvent::reply, window.segment, buffer, static_cast<std::size_t>(length));
    return length;
}

// The packet of each family, at the start of the routine's 240-byte buffer.
struct Packet {
    std::uint8_t bytes[buffer_bytes];
    std::uint16_t length;
};

void packet_ax_none(Packet& packet, std::uint8_t opcode, std::int16_t axis) {
    put_little_endian(packet.bytes, command_word(kind_no_argument, opcode, axis), 2);
    packet.length = 2;
}

void packet_ax_real(Packet& packet, std::uint8_t opcode, std::int16_t axis, double value) {
    put_little_endian(packet.bytes, command_word(kind_double, opcode, axis), 2);
    put_little_endian(packet.bytes + 2, std::bit_cast<std::uint64_t>(value), 8);
    packet.length = 10;
}

void packet_ax_one(Packet& packet, std::uint8_t opcode, std::int16_t axis) {
    put_little_endian(packet.bytes, command_word(kind_four_bytes, opcode, axis), 2);
    put_little_endian(packet.bytes + 2, 1, 4);
    packet.length = 6;
}

bool in_range(std::int16_t board, std::int16_t axis) {
    return platform::board_in_range(board) && platform::axis_in_range(axis);
}

double real_at_byte_2(const std::uint8_t* reply) {
    return std::bit_cast<double>(platform::get_little_endian(reply + 2, 8));
}

#define CMDUNIT_PARAMETERS_ax_none std::int16_t board, std::int16_t axis
#define CMDUNIT_PARAMETERS_ax_real std::int16_t board, std::int16_t axis, double value
#define CMDUNIT_PARAMETERS_ax_one std::int16_t board, std::int16_t axis
#define CMDUNIT_ARGUMENTS_ax_none axis
#define CMDUNIT_ARGUMENTS_ax_real axis, value
#define CMDUNIT_ARGUMENTS_ax_one axis

}  // namespace

void put_packet(std::int16_t board, std::uint16_t count, const std::uint8_t* packet) {
    if (count < 1 || count > max_packet_bytes) return;
    const platform::WindowBytes window = platform::owned_window_or_exit(window_segment(board), Mailbox::command);
    platform::wait_for_free_command_mailbox(window, board);
    hand_over(window, count, packet);
}

std::int16_t take_reply(std::int16_t board, std::int16_t maximum, std::uint8_t* buffer) {
    const platform::WindowBytes window = platform::owned_window_or_exit(window_segment(board), Mailbox::command);
    // CMD_COUNT at 0 means the board has finished the command and placed its reply.
    platform::wait_for_reply(window, board);
    return take(window, maximum, buffer);
}

// A checked call names a board 0 to 15 and an axis 0 to 31; any other number is refused
// before the window is touched.
Status checked::put_packet(std::int16_t board, std::uint16_t count, const std::uint8_t* packet) {
    if (count < 1 || count > max_packet_bytes || !platform::board_in_range(board)) return Status::refused;
    const std::uint16_t segment = window_segment(board);
    platform::WindowBytes window{};
    const Status status = platform::claim_free_command_mailbox(segment, window);
    if (status == Status::ok) hand_over(window, count, packet);
    return status;
}

Status checked::take_reply(std::int16_t board, std::int16_t maximum, std::uint8_t* buffer, std::int16_t& taken) {
    taken = 0;
    if (!platform::board_in_range(board)) return Status::refused;
    const std::uint16_t segment = window_segment(board);
    platform::WindowBytes window{};
    const Status status = platform::claim_command_mailbox_for_reply(segment, window);
    if (status == Status::ok) {
        taken = take(window, maximum, buffer);
    } else if (std::atomic<bool>* late = late_reply_flag(segment);
               late != nullptr && (status == Status::timed_out || status == Status::no_board)) {
        late->store(true, std::memory_order_relaxed);
    }
    return status;
}

#define CMDUNIT_SEND(family, opcode)                                     \
    void family##_##opcode(CMDUNIT_PARAMETERS_##family) {                \
        Packet packet;                                                   \
        packet_##family(packet, 0x##opcode, CMDUNIT_ARGUMENTS_##family); \
        put_packet(board, packet.length, packet.bytes);                  \
    }                                                                    \
    Status checked::family##_##opcode(CMDUNIT_PARAMETERS_##family) {     \
        if (!in_range(board, axis)) return Status::refused;              \
        Packet packet;                                                   \
        packet_##family(packet, 0x##opcode, CMDUNIT_ARGUMENTS_##family); \
        return checked::put_packet(board, packet.length, packet.bytes);  \
    }
// The reply buffer starts cleared, so that a short or missing reply reads as 0 instead
// of whatever the stack held.
#define CMDUNIT_REPORT(family, opcode, request)                                               \
    double family##_##opcode(std::int16_t board, std::int16_t axis) {                         \
        request##_##opcode(board, axis);                                                      \
        std::uint8_t reply[buffer_bytes] = {};                                                \
        take_reply(board, buffer_bytes, reply);                                               \
        return real_at_byte_2(reply);                                                         \
    }                                                                                         \
    Status checked::family##_##opcode(std::int16_t board, std::int16_t axis, double& value) { \
        value = 0;                                                                            \
        if (!in_range(board, axis)) return Status::refused;                                   \
        const Status sent = checked::request##_##opcode(board, axis);                         \
        if (sent != Status::ok) return sent;                                                  \
        std::uint8_t reply[buffer_bytes] = {};                                                \
        std::int16_t taken = 0;                                                               \
        const Status status = checked::take_reply(board, buffer_bytes, reply, taken);         \
        if (status != Status::ok) return status;                                              \
        value = real_at_byte_2(reply);                                                        \
        return taken < 10 ? Status::short_reply : Status::ok;                                 \
    }
#include "cmdunit/commands.def"

}  // namespace cmdunit
