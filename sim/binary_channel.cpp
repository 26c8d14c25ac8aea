// The binary channel: a packet taken from CMD_DATA is carried out, a reply placed in
// REPLY_DATA, and CMD_COUNT freed, at once or when the hold it asked for ends.
//
// A packet is carried out into a plain record of what was done; the transcript's remark
// is made from that record only while a transcript is written, so that a board without
// one formats no text and touches no heap per packet.
#include <bit>
#include <cmath>
#include <string>

#include "platform/board_window.hpp"
#include "sim/board_parts.hpp"

namespace vmrsim {
namespace {

double real_argument(const MailboxBytes& packet) {
    std::uint64_t bits = 0;
    for (int i = 7; i >= 0; --i) bits = bits << 8 | packet[2 + static_cast<std::size_t>(i)];
    return std::bit_cast<double>(bits);
}

std::int32_t long_argument(const MailboxBytes& packet) {
    std::uint32_t bits = 0;
    for (int i = 3; i >= 0; --i) bits = bits << 8 | packet[2 + static_cast<std::size_t>(i)];
    return static_cast<std::int32_t>(bits);
}

// A note at the pass's time, which is read for it only while a transcript is written.
void note_at(Board& board, StepTime& time, std::string_view event, const std::uint8_t* bytes, std::size_t count,
             std::string_view remark = {}) {
    if (transcribing(board)) record(*board.transcript, time_of(time), board.number, event, bytes, count, remark);
}

void free_mailbox(Board& board, const platform::WindowBytes& window, StepTime& time) {
    platform::write_window(window, platform::CMD_COUNT, 0);
    note_at(board, time, "free", nullptr, 0);
}

void place_reply(Board& board, const platform::WindowBytes& window, std::size_t length, StepTime& time) {
    // The reply is whole in the window before REPLY_COUNT, and REPLY_COUNT before
    // CMD_COUNT goes to 0: each a release store, in this order. The window is looked up
    // once, apart from the board, so that no store to it (a byte, which may alias
    // anything) makes the region's base or the reply be read again.
    const std::uint8_t* reply = board.reply.data();
    for (std::size_t i = 0; i < length; ++i)
        platform::write_window(window, static_cast<std::uint16_t>(platform::REPLY_DATA + i), reply[i]);
    platform::write_window(window, platform::REPLY_COUNT, static_cast<std::uint8_t>(length));
    note_at(board, time, "reply", board.reply.data(), length);
}

// What carrying out a packet did, for its remark.
enum class Outcome : std::uint8_t {
    too_short,
    not_in_catalogue,
    zero,
    move_without_real,
    move_not_finite,
    move,
    move_refused,
    hold,
    taken,
    position,
    request,
};

struct Done {
    Outcome outcome = Outcome::taken;
    bool misfit = false;  // the length does not fit the argument kind
    int axis = 0;
    double distance = 0.0;  // a move
    double target = 0.0;    // a refused move: where it would have ended
    std::uint8_t opcode = 0;
    double value = 0.0;     // a request's
    bool withheld = false;  // a request's reply, by the fault
};

// The remark as the transcript has always shown it.
std::string remark_of(const Done& done) {
    std::string remark = done.misfit ? "length does not fit the argument kind; " : "";
    const std::string axis = std::to_string(done.axis);
    switch (done.outcome) {
    case Outcome::too_short: return "too short for a command word";
    case Outcome::not_in_catalogue: return remark + "not a command of the board; taken";
    case Outcome::zero: return remark + "zero axis " + axis;
    case Outcome::move_without_real: return remark + "move without a real distance; ignored";
    case Outcome::move_not_finite: return remark + "move by a distance that is not finite; ignored";
    case Outcome::move:
    case Outcome::move_refused:
        remark += "move axis " + axis + " by " + std::string(format_number(done.distance).view());
        if (done.outcome == Outcome::move_refused) remark += "; refused: " + beyond_travel(done.target);
        return remark;
    case Outcome::hold: return remark + "hold until axis " + axis + " has stopped";
    case Outcome::taken: return remark + "taken";
    case Outcome::position:
        remark += std::string(done.opcode == opcode_commanded ? "commanded" : "measured") + " position of axis " +
                  axis + ": " + std::string(format_number(done.value).view());
        break;
    case Outcome::request: remark += "request for axis " + std::string(format_number(done.value).view()); break;
    }
    if (done.withheld) remark += "; reply withheld";
    return remark;
}

// Carries out the packet in board.packet. A reply is left in board.reply, its length
// returned (0: none); a wait sets the hold. The clock is read only for what hangs on
// the time: a move, and the position of an axis that is not at rest.
std::size_t carry_out(Board& board, std::size_t count, StepTime& time, Done& done) {
    const MailboxBytes& packet = board.packet;
    if (count < 2) {
        done.outcome = Outcome::too_short;
        return 0;
    }
    const std::uint8_t opcode = packet[0];
    const int kind = packet[1] & 0x60;
    const int axis = packet[1] & 0x1F;
    const std::size_t fitting = kind == 0x60 ? 2 : kind == 0x20 ? 10 : kind == 0x00 ? 6 : 0;
    const Options& options = *board.options;
    done.misfit = count != fitting;
    done.axis = axis;
    done.opcode = opcode;
    const OpcodeRow& row = opcode_rows[opcode];
    if (!row.in_catalogue) {
        done.outcome = Outcome::not_in_catalogue;
        return 0;
    }

    Axis& moved = board.axes[static_cast<std::size_t>(axis)];
    if (opcode == opcode_zero) {
        zero_axis(moved);
        done.outcome = Outcome::zero;
        return 0;
    }
    if (opcode == opcode_move) {
        if (count < 10) {
            done.outcome = Outcome::move_without_real;
            return 0;
        }
        done.distance = real_argument(packet);
        if (!std::isfinite(done.distance)) {
            done.outcome = Outcome::move_not_finite;
            return 0;
        }
        done.outcome = Outcome::move;
        if (!move_axis(moved, options.limits, done.distance, time_of(time))) {
            done.outcome = Outcome::move_refused;
            done.target = moved.target + done.distance;
        }
        return 0;
    }
    if (opcode == opcode_wait_for_stop) {
        board.holding = true;
        board.hold_axis = axis;
        done.outcome = Outcome::hold;
        return 0;
    }

    if (!row.reports) {
        done.outcome = Outcome::taken;
        return 0;
    }
    const ValueType type = opcode == 0x57 ? reply_type(opcode, options.reply_57) : row.type;
    done.value = axis;
    if (opcode == opcode_commanded || opcode == opcode_measured) {
        const AxisState state =
            at_rest_from(moved, time.seconds) ? at_rest(moved) : axis_state(moved, options.limits, time_of(time));
        done.value = opcode == opcode_commanded ? state.commanded : state.measured;
        done.outcome = Outcome::position;
    } else {
        if (row.axis_in_argument && count >= 6) done.value = long_argument(packet);
        done.outcome = Outcome::request;
    }
    done.withheld = options.faults.no_reply;
    if (done.withheld) return 0;
    return encode_reply(board.reply, packet[0], packet[1], type, done.value, options.faults);
}

void take_packet(Board& board, const platform::WindowBytes& window, std::uint8_t count, StepTime& time) {
    std::uint8_t* packet = board.packet.data();
    for (std::uint16_t i = 0; i < count; ++i)
        packet[i] = platform::read_window(window, static_cast<std::uint16_t>(platform::CMD_DATA + i));
    ++board.packets_taken;
    if (board.options->faults.hold_mailbox == board.packets_taken) {
        board.holding = true;
        board.hold_forever = true;
        note_at(board, time, "packet", board.packet.data(), count, "held: the mailbox is never freed");
        return;
    }
    Done done;
    const std::size_t reply = carry_out(board, count, time, done);
    if (transcribing(board)) note_at(board, time, "packet", board.packet.data(), count, remark_of(done));
    if (reply != 0) place_reply(board, window, reply, time);
    if (!board.holding) free_mailbox(board, window, time);
}

}  // namespace

bool step_mailbox(Board& board, StepTime& time) {
    const platform::WindowBytes window = platform::window_bytes(board.segment);
    if (board.holding) {
        if (board.hold_forever ||
            !axis_state(board.axes[static_cast<std::size_t>(board.hold_axis)], board.options->limits, time_of(time))
                 .stopped)
            return false;
        board.holding = false;
        free_mailbox(board, window, time);
        return true;
    }
    if (const std::uint8_t count = platform::read_window(window, platform::CMD_COUNT); count != 0) {
        take_packet(board, window, count, time);
        return true;
    }
    return false;
}

}  // namespace vmrsim
