// The binary channel: a packet taken from CMD_DATA is carried out, a reply placed in
// REPLY_DATA, and CMD_COUNT freed, at once or when the hold it asked for ends.
#include <bit>
#include <cmath>
#include <string>
#include <vector>

#include "platform/board_window.hpp"
#include "sim/board_parts.hpp"

namespace vmrsim {
namespace {

double real_argument(const std::vector<std::uint8_t>& packet) {
    std::uint64_t bits = 0;
    for (int i = 7; i >= 0; --i) bits = bits << 8 | packet[2 + static_cast<std::size_t>(i)];
    return std::bit_cast<double>(bits);
}

std::int32_t long_argument(const std::vector<std::uint8_t>& packet) {
    std::uint32_t bits = 0;
    for (int i = 3; i >= 0; --i) bits = bits << 8 | packet[2 + static_cast<std::size_t>(i)];
    return static_cast<std::int32_t>(bits);
}

void free_mailbox(Board& board, double now) {
    store(board, platform::CMD_COUNT, 0);
    note(board, now, "free", nullptr, 0);
}

void place_reply(Board& board, const std::vector<std::uint8_t>& reply, double now) {
    // The reply is whole in the window before REPLY_COUNT, and REPLY_COUNT before
    // CMD_COUNT goes to 0: each a release store, in this order.
    for (std::size_t i = 0; i < reply.size(); ++i)
        store(board, static_cast<std::uint16_t>(platform::REPLY_DATA + i), reply[i]);
    store(board, platform::REPLY_COUNT, static_cast<std::uint8_t>(reply.size()));
    note(board, now, "reply", reply.data(), reply.size());
}

// Carries out one packet and returns the remark for the transcript. A reply to place
// is left in `reply`; a wait sets the hold.
std::string carry_out(Board& board, const std::vector<std::uint8_t>& packet, double now,
                      std::vector<std::uint8_t>& reply) {
    if (packet.size() < 2) return "too short for a command word";
    const std::uint8_t opcode = packet[0];
    const int kind = packet[1] & 0x60;
    const int axis = packet[1] & 0x1F;
    const std::size_t fitting = kind == 0x60 ? 2 : kind == 0x20 ? 10 : kind == 0x00 ? 6 : 0;
    const Options& options = *board.options;
    std::string remark;
    if (packet.size() != fitting) remark = "length does not fit the argument kind; ";
    if (!is_catalogue_opcode(opcode)) return remark + "not a command of the board; taken";

    Axis& moved = board.axes[static_cast<std::size_t>(axis)];
    if (opcode == opcode_zero) {
        zero_axis(moved);
        return remark + "zero axis " + std::to_string(axis);
    }
    if (opcode == opcode_move) {
        if (packet.size() < 10) return remark + "move without a real distance; ignored";
        const double distance = real_argument(packet);
        if (!std::isfinite(distance)) return remark + "move by a distance that is not finite; ignored";
        const std::string move = "move axis " + std::to_string(axis) + " by " + format_number(distance);
        if (!move_axis(moved, options.limits, distance, now))
            return remark + move + "; refused: " + beyond_travel(moved.target + distance);
        return remark + move;
    }
    if (opcode == opcode_wait_for_stop) {
        board.holding = true;
        board.hold_axis = axis;
        return remark + "hold until axis " + std::to_string(axis) + " has stopped";
    }

    const ReportRow* row = report_row(opcode);
    if (row == nullptr) return remark + "taken";
    const ValueType type = opcode == 0x57 ? reply_type(opcode, options.reply_57) : row->type;
    double value = axis;
    std::string what;
    if (opcode == opcode_commanded || opcode == opcode_measured) {
        const AxisState state = axis_state(moved, options.limits, now);
        value = opcode == opcode_commanded ? state.commanded : state.measured;
        what = std::string(opcode == opcode_commanded ? "commanded" : "measured") + " position of axis " +
               std::to_string(axis) + ": " + format_number(value);
    } else {
        if (row->axis_in_argument && packet.size() >= 6) value = long_argument(packet);
        what = "request for axis " + format_number(value);
    }
    if (options.faults.no_reply) return remark + what + "; reply withheld";
    reply = encode_reply(packet[0], packet[1], type, value, options.faults);
    return remark + what;
}

void take_packet(Board& board, std::uint8_t count, double now) {
    std::vector<std::uint8_t> packet(count);
    for (std::uint16_t i = 0; i < count; ++i)
        packet[i] = load(board, static_cast<std::uint16_t>(platform::CMD_DATA + i));
    ++board.packets_taken;
    if (board.options->faults.hold_mailbox == board.packets_taken) {
        board.holding = true;
        board.hold_forever = true;
        note(board, now, "packet", packet.data(), packet.size(), "held: the mailbox is never freed");
        return;
    }
    std::vector<std::uint8_t> reply;
    const std::string remark = carry_out(board, packet, now, reply);
    note(board, now, "packet", packet.data(), packet.size(), remark);
    if (!reply.empty()) place_reply(board, reply, now);
    if (!board.holding) free_mailbox(board, now);
}

}  // namespace

bool step_mailbox(Board& board, double now) {
    if (board.holding) {
        if (board.hold_forever ||
            !axis_state(board.axes[static_cast<std::size_t>(board.hold_axis)], board.options->limits, now).stopped)
            return false;
        board.holding = false;
        free_mailbox(board, now);
        return true;
    }
    if (const std::uint8_t count = load(board, platform::CMD_COUNT); count != 0) {
        take_packet(board, count, now);
        return true;
    }
    return false;
}

}  // namespace vmrsim
