// The board's text command language, typed on the character channel: the commands, the
// one that runs for a while (wait, move, download), and its end or abort.
#include <algorithm>
#include <array>
#include <cmath>
#include <string>
#include <string_view>

#include "sim/board_parts.hpp"
#include "sim/numbers.hpp"

namespace vmrsim {
namespace {

// The words of a line, views into it: a line of at most 255 characters has at most 128.
struct Words {
    std::array<std::string_view, 128> word;
    std::size_t count = 0;
};

// Commas part words as blanks do: control sends a command file's line only up to its
// first blank, so "wait,0.5" is how a command file gives a command its arguments.
void words_of(std::string_view line, Words& words) {
    std::size_t start = 0;
    for (std::size_t i = 0; i <= line.size(); ++i) {
        const bool apart = i == line.size() || line[i] == ' ' || line[i] == '\t' || line[i] == ',';
        if (!apart) continue;
        if (i > start && words.count < words.word.size()) words.word[words.count++] = line.substr(start, i - start);
        start = i + 1;
    }
}

// An axis is any whole number parse_real takes: 3, 3.0 and 0x3 alike.
bool axis_of(std::string_view text, int& axis) {
    double value = 0;
    if (!parse_real(text, 0, axis_count - 1, value) || value != std::floor(value)) return false;
    axis = static_cast<int>(value);
    return true;
}

// A command's name in any case: "HELP" and "Help" are help.
bool is_named(std::string_view word, std::string_view name) {
    if (word.size() != name.size()) return false;
    for (std::size_t i = 0; i < word.size(); ++i) {
        const char c = word[i] >= 'A' && word[i] <= 'Z' ? static_cast<char>(word[i] - 'A' + 'a') : word[i];
        if (c != name[i]) return false;
    }
    return true;
}

void say_download_done(Board& board) {
    say(board, "download done: ");
    say(board, format_number(board.download_bytes));
    say(board, " bytes");
}

// A picture, if one is drawn, waits for the caller to write it, and the command ends
// with report_plot.
void finish_download(Board& board) {
    board.running = Running::nothing;
    if (board.plot_path.empty()) {
        say_download_done(board);
        say(board, "\n");
        return;
    }
    board.plot.finish();
    board.picture_path = numbered_path(board.plot_path, ++board.pictures);
    board.picture_ended = true;
}

// The text commands: the board's own help and the line it runs both read these rows.
// `words` holds the command's name and then its arguments.
struct CommandRow {
    std::string_view name;       // in any case
    std::string_view symbol;     // another name, typed exactly; empty: none
    std::string_view arguments;  // as help shows them
    std::string_view help;
    void (*run)(Board& board, const Words& words, double now);
};

void say_help(Board& board, const Words&, double);

constexpr CommandRow command_rows[] = {
    {"help", "?", "", "this list", say_help},
    {"version", "", "", "the firmware's version",
     [](Board& board, const Words&, double) {
         say(board, "vmrsim simulated VMR-KQ500, firmware 1.0, board ");
         say(board, format_number(static_cast<long>(board.number)));
         say(board, "\n");
     }},
    {"pos", "", "[AXIS]", "commanded and measured position (axis 1 if none is given)",
     [](Board& board, const Words& words, double now) {
         int axis = 1;
         if (words.count > 2 || (words.count == 2 && !axis_of(words.word[1], axis))) {
             say(board, "usage: pos [AXIS], AXIS 0 to 31\n");
             return;
         }
         const AxisState state = axis_state(board.axes[static_cast<std::size_t>(axis)], board.options->limits, now);
         say(board, "axis ");
         say(board, format_number(static_cast<long>(axis)));
         say(board, ": commanded ");
         say(board, format_number(state.commanded));
         say(board, " measured ");
         say(board, format_number(state.measured));
         say(board, state.stopped ? "\n" : " moving\n");
     }},
    {"zero", "", "AXIS", "sets the axis's position to 0 where it stands",
     [](Board& board, const Words& words, double) {
         int axis = 0;
         if (words.count != 2 || !axis_of(words.word[1], axis)) {
             say(board, "usage: zero AXIS, AXIS 0 to 31\n");
             return;
         }
         zero_axis(board.axes[static_cast<std::size_t>(axis)]);
         say(board, "axis ");
         say(board, format_number(static_cast<long>(axis)));
         say(board, " at 0\n");
     }},
    {"move", "", "AXIS DISTANCE", "moves the axis by DISTANCE and waits for the stop",
     [](Board& board, const Words& words, double now) {
         int axis = 0;
         double distance = 0;
         if (words.count != 3 || !axis_of(words.word[1], axis) || !parse_real(words.word[2], -1e12, 1e12, distance)) {
             say(board, "usage: move AXIS DISTANCE, AXIS 0 to 31\n");
             return;
         }
         Axis& moved = board.axes[static_cast<std::size_t>(axis)];
         if (!move_axis(moved, board.options->limits, distance, now)) {
             // A refusal is rare: its text may be put together as the transcript's is.
             say(board,
                 "move refused: axis " + std::to_string(axis) + " " + beyond_travel(moved.target + distance) + "\n");
             return;
         }
         board.running = Running::move;
         board.running_axis = axis;
     }},
    {"wait", "", "SECONDS", "waits 0 to 3600 seconds, busy all the while",
     [](Board& board, const Words& words, double now) {
         double seconds = 0;
         if (words.count != 2 || !parse_real(words.word[1], 0, 3600, seconds)) {
             say(board, "usage: wait SECONDS, 0 to 3600\n");
             return;
         }
         board.running = Running::wait;
         board.running_until = now + seconds;
     }},
    {"download", "", "", "takes data paced by READY_FOR_DATA until Ctrl-Z",
     [](Board& board, const Words&, double now) {
         board.running = Running::download;
         board.download.clear();
         board.download_ended = false;
         board.download_filled = false;
         board.download_bytes = 0;
         board.next_drain = now;
         ++board.downloads;
         board.plot = HpglPlot{};
         say(board, "download: send the data, end it with Ctrl-Z\n");
     }},
};

// The list, one command a line: its name and arguments in a column of their own.
void say_help(Board& board, const Words&, double) {
    constexpr std::size_t column = 22;
    say(board, "commands, one per line (CR ends it, Ctrl-X aborts it), words apart by blanks or commas:\n");
    for (const CommandRow& row : command_rows) {
        std::size_t width = 2 + row.name.size();
        say(board, "  ");
        say(board, row.name);
        if (!row.arguments.empty()) {
            say(board, " ");
            say(board, row.arguments);
            width += 1 + row.arguments.size();
        }
        for (; width < column; ++width) say(board, " ");
        say(board, row.help);
        say(board, "\n");
    }
}

}  // namespace

void run_command(Board& board, double now) {
    // The words are views into a copy of the line, so that the line is empty again at once.
    char typed[256];
    const std::size_t length = board.line.copy(typed, sizeof typed);
    Words words;
    words_of(std::string_view(typed, length), words);
    const bool overflow = board.line_overflow;
    board.line.clear();
    board.line_overflow = false;
    if (words.count == 0 && !overflow) return;
    board.command_active = true;
    if (overflow) {
        say(board, "line too long: at most 255 characters\n");
        return;
    }
    const std::string_view name = words.word[0];
    for (const CommandRow& row : command_rows) {
        if (is_named(name, row.name) || (!row.symbol.empty() && name == row.symbol)) {
            row.run(board, words, now);
            return;
        }
    }
    say(board, "unknown command '");
    say(board, name);
    say(board, "': type help for the list\n");
}

void abort_running(Board& board, double now) {
    if (board.running == Running::move)
        stop_axis(board.axes[static_cast<std::size_t>(board.running_axis)], board.options->limits, now);
    if (board.running == Running::download) {
        board.plot = HpglPlot{};  // no picture: what it drew is dropped, by the caller too
        say(board, "download aborted after ");
        say(board, format_number(board.download_bytes));
        say(board, " bytes\n");
    } else if (board.running != Running::nothing) {
        say(board, "aborted\n");
    }
    board.running = Running::nothing;
    board.download.clear();
    board.typeahead.clear();
}

void advance_running(Board& board, double now) {
    switch (board.running) {
    case Running::nothing: break;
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
            say(board, "axis ");
            say(board, format_number(static_cast<long>(board.running_axis)));
            say(board, " at ");
            say(board, format_number(state.commanded));
            say(board, "\n");
        }
        break;
    }
    case Running::download: {
        // The buffer drains at the set pace, each byte to the plotter if there is a plot.
        // An empty buffer banks no time (the next byte may leave at once after a pause),
        // but a byte still leaves no sooner than the pace after the one before it.
        if (board.download.empty()) board.next_drain = std::max(board.next_drain, now);
        const double interval = 1.0 / board.options->download_rate;
        const bool plotted = !board.plot_path.empty();
        while (!board.download.empty() && now >= board.next_drain) {
            if (plotted) board.plot.take(board.download.front());
            board.download.pop_front();
            board.next_drain += interval;
        }
        if (board.download_ended && board.download.empty()) finish_download(board);
        break;
    }
    }
}

std::string plot_report(long bytes, const std::string& picture_path, bool written, std::string_view reason) {
    std::string line = "download done: ";
    line += format_number(bytes).view();
    line += written ? " bytes, plot in " + picture_path
                    : " bytes, plot not written to " + picture_path + ": " + std::string(reason);
    return line;
}

void report_plot(Board& board, bool written, std::string_view reason) {
    board.picture_ended = false;
    say(board, plot_report(board.download_bytes, board.picture_path, written, reason) + "\n");
}

}  // namespace vmrsim
