#include "sim/board.hpp"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "platform/board_memory.hpp"
#include "platform/board_window.hpp"

namespace vmrsim {
namespace {

// The rows of the command vocabulary, expanded from the same table as the library.
#define VMRSIM_TYPE_get_long ValueType::long32
#define VMRSIM_TYPE_get_single ValueType::single32
#define VMRSIM_TYPE_get_real ValueType::real64

struct ReportRow {
    std::uint8_t opcode;
    ValueType type;
    bool axis_in_argument;  // the request is board-level: the axis is its 16-bit value
};

constexpr ReportRow report_rows[] = {
#define CMDLIB_REPORT(family, opcode, request) \
    {0x##opcode, VMRSIM_TYPE_##family, std::string_view(#request) == "bd_int"},
#include "cmdlib/catalogue.def"
#undef CMDLIB_REPORT
};

constexpr std::uint8_t send_opcodes[] = {
#define CMDLIB_SEND(family, opcode) 0x##opcode,
#include "cmdlib/catalogue.def"
#undef CMDLIB_SEND
};

constexpr std::uint8_t opcode_zero = 0x13;
constexpr std::uint8_t opcode_move = 0x15;
constexpr std::uint8_t opcode_wait_for_stop = 0x69;
constexpr std::uint8_t opcode_commanded = 0x52;
constexpr std::uint8_t opcode_measured = 0x59;

constexpr std::uint8_t carriage_return = 13;
constexpr std::uint8_t line_feed = 10;
constexpr std::uint8_t backspace = 8;
constexpr std::uint8_t delete_key = 127;
constexpr std::uint8_t ctrl_x = 0x18;
constexpr std::uint8_t ctrl_z = 26;

constexpr std::size_t line_capacity = 255;
constexpr std::size_t typeahead_capacity = 256;
// Output not yet taken by the host beyond which no more characters are taken up (a
// command's answer may go past it once).
constexpr std::size_t output_capacity = 1024;

const ReportRow* report_row(std::uint8_t opcode) {
    for (const ReportRow& row : report_rows)
        if (row.opcode == opcode) return &row;
    return nullptr;
}

std::uint8_t load(const Board& board, std::uint16_t offset) {
    return platform::read_board_byte(board.segment, offset);
}

void store(const Board& board, std::uint16_t offset, std::uint8_t value) {
    platform::write_board_byte(board.segment, offset, value);
}

void note(Board& board, double now, std::string_view event, const std::uint8_t* bytes, std::size_t count,
          std::string_view remark = {}) {
    record(*board.transcript, now, board.number, event, bytes, count, remark);
}

std::string format_number(double value) {
    char text[40];
    std::snprintf(text, sizeof text, "%.10g", value);
    return text;
}

// ---- Binary channel ----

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
        move_axis(moved, options.limits, distance, now);
        return remark + "move axis " + std::to_string(axis) + " by " + format_number(distance);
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

// ---- Character channel ----

// What a command says keeps BUSY up until the host has taken it all.
void say(Board& board, std::string_view text) {
    board.command_active = true;
    for (char c : text) board.output.push_back(static_cast<std::uint8_t>(c));
}

const char board_help[] =
    "commands, one per line (CR ends it, Ctrl-X aborts it), words apart by blanks or commas:\n"
    "  help                this list\n"
    "  version             the firmware's version\n"
    "  pos [AXIS]          commanded and measured position (axis 1 if none is given)\n"
    "  zero AXIS           sets the axis's position to 0 where it stands\n"
    "  move AXIS DISTANCE  moves the axis by DISTANCE and waits for the stop\n"
    "  wait SECONDS        waits 0 to 3600 seconds, busy all the while\n"
    "  download            takes data paced by READY_FOR_DATA until Ctrl-Z\n";

// Commas part words as blanks do: control sends a command file's line only up to its
// first blank, so "wait,0.5" is how a command file gives a command its arguments.
std::vector<std::string> words_of(const std::string& line) {
    std::vector<std::string> words;
    std::string word;
    for (char c : line) {
        if (c == ' ' || c == '\t' || c == ',') {
            if (!word.empty()) words.push_back(word);
            word.clear();
        } else {
            word += c;
        }
    }
    if (!word.empty()) words.push_back(word);
    return words;
}

bool number_of(const std::string& text, double low, double high, double& value) {
    char* end = nullptr;
    errno = 0;
    const double parsed = std::strtod(text.c_str(), &end);
    if (text.empty() || errno != 0 || *end != '\0' || !std::isfinite(parsed) || parsed < low || parsed > high)
        return false;
    value = parsed;
    return true;
}

bool axis_of(const std::string& text, int& axis) {
    double value = 0;
    if (!number_of(text, 0, axis_count - 1, value) || value != std::floor(value)) return false;
    axis = static_cast<int>(value);
    return true;
}

std::string lower(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

void run_command(Board& board, double now) {
    const std::vector<std::string> words = words_of(board.line);
    const bool overflow = board.line_overflow;
    board.line.clear();
    board.line_overflow = false;
    if (words.empty() && !overflow) return;
    board.command_active = true;
    if (overflow) {
        say(board, "line too long: at most 255 characters\n");
        return;
    }
    const std::string name = lower(words[0]);
    const std::size_t arguments = words.size() - 1;
    const Options& options = *board.options;
    int axis = 1;
    if (name == "help" || name == "?") {
        say(board, board_help);
    } else if (name == "version") {
        say(board, "vmrsim simulated VMR-KQ500, firmware 1.0, board " + std::to_string(board.number) + "\n");
    } else if (name == "pos") {
        if (arguments > 1 || (arguments == 1 && !axis_of(words[1], axis))) {
            say(board, "usage: pos [AXIS], AXIS 0 to 31\n");
            return;
        }
        const AxisState state = axis_state(board.axes[static_cast<std::size_t>(axis)], options.limits, now);
        say(board, "axis " + std::to_string(axis) + ": commanded " + format_number(state.commanded) +
                       " measured " + format_number(state.measured) + (state.stopped ? "" : " moving") + "\n");
    } else if (name == "zero") {
        if (arguments != 1 || !axis_of(words[1], axis)) {
            say(board, "usage: zero AXIS, AXIS 0 to 31\n");
            return;
        }
        zero_axis(board.axes[static_cast<std::size_t>(axis)]);
        say(board, "axis " + std::to_string(axis) + " at 0\n");
    } else if (name == "move") {
        double distance = 0;
        if (arguments != 2 || !axis_of(words[1], axis) || !number_of(words[2], -1e12, 1e12, distance)) {
            say(board, "usage: move AXIS DISTANCE, AXIS 0 to 31\n");
            return;
        }
        move_axis(board.axes[static_cast<std::size_t>(axis)], options.limits, distance, now);
        board.running = Running::move;
        board.running_axis = axis;
    } else if (name == "wait") {
        double seconds = 0;
        if (arguments != 1 || !number_of(words[1], 0, 3600, seconds)) {
            say(board, "usage: wait SECONDS, 0 to 3600\n");
            return;
        }
        board.running = Running::wait;
        board.running_until = now + seconds;
    } else if (name == "download") {
        board.running = Running::download;
        board.download.clear();
        board.download_ended = false;
        board.download_bytes = 0;
        board.next_drain = now;
        board.plot = HpglPlot{};
        say(board, "download: send the data, end it with Ctrl-Z\n");
    } else {
        say(board, "unknown command '" + words[0] + "': type help for the list\n");
    }
}

void finish_download(Board& board) {
    board.running = Running::nothing;
    std::string message = "download done: " + std::to_string(board.download_bytes) + " bytes";
    if (!board.plot_path.empty()) {
        board.plot.finish();
        const std::string picture = board.plot.svg();
        std::FILE* file = std::fopen(board.plot_path.c_str(), "w");
        bool written = file != nullptr && std::fwrite(picture.data(), 1, picture.size(), file) == picture.size();
        const int error = errno;
        if (file != nullptr && std::fclose(file) != 0) written = false;
        message += written ? ", plot in " + board.plot_path
                           : ", plot not written to " + board.plot_path + ": " + std::strerror(error);
    }
    say(board, message + "\n");
}

void abort_running(Board& board, double now) {
    if (board.running == Running::move)
        stop_axis(board.axes[static_cast<std::size_t>(board.running_axis)], board.options->limits, now);
    if (board.running == Running::download) {
        say(board, "download aborted after " + std::to_string(board.download_bytes) + " bytes\n");
    } else if (board.running != Running::nothing) {
        say(board, "aborted\n");
    }
    board.running = Running::nothing;
    board.download.clear();
    board.typeahead.clear();
}

void handle_character(Board& board, std::uint8_t c, double now) {
    if (board.running == Running::download) {
        if (c == ctrl_x) {
            abort_running(board, now);
        } else if (c == ctrl_z) {
            board.download_ended = true;
        } else {
            board.download.push_back(c);
            ++board.download_bytes;
        }
        return;
    }
    if (board.command_active || board.running != Running::nothing) {
        if (c == ctrl_x)
            abort_running(board, now);
        else
            board.typeahead.push_back(c);
        return;
    }
    if (c == carriage_return || c == line_feed) {
        board.output.push_back(line_feed);
        run_command(board, now);
    } else if (c == ctrl_x) {
        if (!board.line.empty()) board.output.push_back(line_feed);
        board.line.clear();
        board.line_overflow = false;
    } else if (c == backspace || c == delete_key) {
        if (!board.line.empty()) {
            board.line.pop_back();
            board.output.push_back(backspace);
        }
    } else if (c < 32) {
        // Other control characters, Ctrl-Z outside a download among them, mean nothing here.
    } else if (board.line.size() < line_capacity) {
        board.line += static_cast<char>(c);
        board.output.push_back(c);
    } else {
        board.line_overflow = true;
    }
}

// Whether the character now in CHAR_IN can be taken: a full buffer leaves it there.
bool may_take(Board& board, std::uint8_t c, double now) {
    const double slow = board.options->faults.slow_intake;
    if (slow > 0) {
        if (board.char_seen_at < 0) board.char_seen_at = now;
        if (now - board.char_seen_at < slow) return false;
    }
    if (c == ctrl_x) return true;
    if (board.output.size() >= output_capacity) return false;
    if (board.running == Running::download)
        return c == ctrl_z || board.download.size() < static_cast<std::size_t>(board.options->download_buffer);
    if (board.command_active || board.running != Running::nothing)
        return board.typeahead.size() < typeahead_capacity;
    return true;
}

void advance_running(Board& board, double now) {
    switch (board.running) {
    case Running::nothing:
        break;
    case Running::wait:
        if (now >= board.running_until) {
            board.running = Running::nothing;
            say(board, "done\n");
        }
        break;
    case Running::startup:
        if (board.running_until >= 0 && now >= board.running_until) board.running = Running::nothing;
        break;
    case Running::move: {
        const AxisState state =
            axis_state(board.axes[static_cast<std::size_t>(board.running_axis)], board.options->limits, now);
        if (state.stopped) {
            board.running = Running::nothing;
            say(board, "axis " + std::to_string(board.running_axis) + " at " + format_number(state.commanded) + "\n");
        }
        break;
    }
    case Running::download: {
        // The buffer drains at the set pace, each byte to the plotter.
        if (board.download.empty()) board.next_drain = now;
        const double interval = 1.0 / board.options->download_rate;
        while (!board.download.empty() && now >= board.next_drain) {
            board.plot.take(board.download.front());
            board.download.pop_front();
            board.next_drain += interval;
        }
        if (board.download_ended && board.download.empty()) finish_download(board);
        break;
    }
    }
}

std::uint8_t status_now(const Board& board) {
    // Also busy while anything waits to be sent or typed-ahead characters wait to be
    // taken up: a host that reads BUSY clear and CHAR_OUT empty may end at once, and an
    // echo still on its way would be lost.
    const bool busy = board.command_active || board.running != Running::nothing || !board.output.empty() ||
                      !board.typeahead.empty();
    const std::size_t capacity = static_cast<std::size_t>(board.options->download_buffer);
    // One place is kept free: a host that saw READY_FOR_DATA may already hold its next
    // byte, and places it after the board took the one before.
    const std::size_t spare = capacity > 1 ? 1 : 0;
    bool ready = board.running == Running::download ? !board.download_ended && board.download.size() + spare < capacity
                                                    : !busy && board.typeahead.empty();
    if (board.options->faults.never_ready) ready = false;
    return static_cast<std::uint8_t>((busy ? platform::BUSY : 0) | (ready ? platform::READY_FOR_DATA : 0));
}

void update_status(Board& board, double now) {
    const std::uint8_t status = status_now(board);
    if (board.status_written && status == board.status) return;
    store(board, platform::STATUS, status);
    board.status = status;
    board.status_written = true;
    note(board, now, "status", &status, 1);
}

std::string character_remark(std::uint8_t c) {
    if (c == carriage_return) return "CR";
    if (c == line_feed) return "LF";
    if (c == ctrl_x) return "Ctrl-X";
    if (c == ctrl_z) return "Ctrl-Z";
    if (c >= 32 && c < 127) return std::string("'") + static_cast<char>(c) + "'";
    return {};
}

bool step_characters(Board& board, double now) {
    bool active = false;
    advance_running(board, now);
    if (!board.typeahead.empty() && !board.command_active && board.running == Running::nothing) {
        // Typed-ahead characters come first, before anything newer in CHAR_IN.
        if (board.output.size() < output_capacity) {
            const std::uint8_t c = board.typeahead.front();
            board.typeahead.pop_front();
            handle_character(board, c, now);
            active = true;
        }
    } else if (const std::uint8_t c = load(board, platform::CHAR_IN); c != 0) {
        if (may_take(board, c, now)) {
            const bool to_typeahead =
                (board.command_active || board.running != Running::nothing) && board.running != Running::download && c != ctrl_x;
            handle_character(board, c, now);
            // BUSY for a command is up before CHAR_IN shows its CR taken.
            update_status(board, now);
            store(board, platform::CHAR_IN, 0);
            board.char_seen_at = -1.0;
            note(board, now, "char", &c, 1, to_typeahead ? character_remark(c) + " (typed ahead)" : character_remark(c));
            active = true;
        }
    } else {
        board.char_seen_at = -1.0;
    }
    if (!board.output.empty() && load(board, platform::CHAR_OUT) == 0) {
        const std::uint8_t c = board.output.front();
        board.output.pop_front();
        store(board, platform::CHAR_OUT, c);
        note(board, now, "out", &c, 1, character_remark(c));
        active = true;
    }
    // A command has ended once nothing runs and the host has taken all it said.
    if (board.command_active && board.running == Running::nothing && board.output.empty() &&
        load(board, platform::CHAR_OUT) == 0)
        board.command_active = false;
    update_status(board, now);
    return active;
}

}  // namespace

ValueType reply_type(std::uint8_t opcode, ReplyKind reply_57) {
    if (opcode == 0x57) {
        switch (reply_57) {
        case ReplyKind::get_long: return ValueType::long32;
        case ReplyKind::get_single: return ValueType::single32;
        case ReplyKind::get_real: return ValueType::real64;
        }
    }
    if (opcode == opcode_commanded || opcode == opcode_measured) return ValueType::real64;
    const ReportRow* row = report_row(opcode);
    return row != nullptr ? row->type : ValueType::none;
}

bool is_catalogue_opcode(std::uint8_t opcode) {
    return std::find(std::begin(send_opcodes), std::end(send_opcodes), opcode) != std::end(send_opcodes);
}

std::vector<std::uint8_t> encode_reply(std::uint8_t word_low, std::uint8_t word_high, ValueType type,
                                       double value, const Faults& faults) {
    std::vector<std::uint8_t> reply{word_low, word_high};
    std::uint64_t bits = 0;
    std::size_t size = 0;
    switch (type) {
    case ValueType::none:
        break;
    case ValueType::long32: {
        const double clamped = std::isnan(value) ? 0.0 : std::clamp(value, -2147483648.0, 2147483647.0);
        bits = static_cast<std::uint32_t>(static_cast<std::int32_t>(clamped));
        size = 4;
        break;
    }
    case ValueType::single32:
        bits = std::bit_cast<std::uint32_t>(static_cast<float>(value));
        size = 4;
        break;
    case ValueType::real64:
        bits = std::bit_cast<std::uint64_t>(value);
        size = 8;
        break;
    }
    if (faults.short_reply) size /= 2;
    for (std::size_t i = 0; i < size; ++i) reply.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
    if (faults.long_reply) {
        const std::size_t whole = reply.size();
        while (reply.size() < 255) reply.push_back(reply[reply.size() % whole]);
    }
    return reply;
}

void start_board(Board& board, int number, const Options& options, Transcript& transcript, double now) {
    board.number = number;
    board.segment = static_cast<std::uint16_t>(platform::first_window_segment + number * 0x100);
    board.options = &options;
    board.transcript = &transcript;
    if (options.faults.busy_at_start != 0.0) {
        board.running = Running::startup;
        board.running_until = options.faults.busy_at_start < 0 ? -1.0 : now + options.faults.busy_at_start;
    }
    if (options.faults.all_bytes) {
        for (int c = 1; c <= 255; ++c) board.output.push_back(static_cast<std::uint8_t>(c));
        board.command_active = true;
    }
    update_status(board, now);
}

bool step_board(Board& board, double now) {
    bool active = false;
    if (board.holding) {
        if (!board.hold_forever &&
            axis_state(board.axes[static_cast<std::size_t>(board.hold_axis)], board.options->limits, now).stopped) {
            board.holding = false;
            free_mailbox(board, now);
            active = true;
        }
    } else if (const std::uint8_t count = load(board, platform::CMD_COUNT); count != 0) {
        take_packet(board, count, now);
        active = true;
    }
    return step_characters(board, now) || active;
}

}  // namespace vmrsim
