// The board's text command language, typed on the character channel: the commands, the
// one that runs for a while (wait, move, download), and its end or abort.
#include <cmath>
#include <string>
#include <vector>

#include "sim/board_parts.hpp"
#include "sim/numbers.hpp"

namespace vmrsim {
namespace {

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

// An axis is any whole number parse_real takes: 3, 3.0 and 0x3 alike.
bool axis_of(const std::string& text, int& axis) {
    double value = 0;
    if (!parse_real(text, 0, axis_count - 1, value) || value != std::floor(value)) return false;
    axis = static_cast<int>(value);
    return true;
}

std::string lower(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

std::string download_done(const Board& board) {
    return "download done: " + std::to_string(board.download_bytes) + " bytes";
}

// A picture, if one is drawn, waits for the caller to write it, and the command ends
// with report_plot.
void finish_download(Board& board) {
    board.running = Running::nothing;
    if (board.plot_path.empty()) {
        say(board, download_done(board) + "\n");
        return;
    }
    board.plot.finish();
    board.picture_path = numbered_path(board.plot_path, ++board.pictures);
    board.picture_ended = true;
}

}  // namespace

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
        say(board, "axis " + std::to_string(axis) + ": commanded " + format_number(state.commanded) + " measured " +
                       format_number(state.measured) + (state.stopped ? "" : " moving") + "\n");
    } else if (name == "zero") {
        if (arguments != 1 || !axis_of(words[1], axis)) {
            say(board, "usage: zero AXIS, AXIS 0 to 31\n");
            return;
        }
        zero_axis(board.axes[static_cast<std::size_t>(axis)]);
        say(board, "axis " + std::to_string(axis) + " at 0\n");
    } else if (name == "move") {
        double distance = 0;
        if (arguments != 2 || !axis_of(words[1], axis) || !parse_real(words[2], -1e12, 1e12, distance)) {
            say(board, "usage: move AXIS DISTANCE, AXIS 0 to 31\n");
            return;
        }
        Axis& moved = board.axes[static_cast<std::size_t>(axis)];
        if (!move_axis(moved, options.limits, distance, now)) {
            say(board,
                "move refused: axis " + std::to_string(axis) + " " + beyond_travel(moved.target + distance) + "\n");
            return;
        }
        board.running = Running::move;
        board.running_axis = axis;
    } else if (name == "wait") {
        double seconds = 0;
        if (arguments != 1 || !parse_real(words[1], 0, 3600, seconds)) {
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
        ++board.downloads;
        board.plot = HpglPlot{};
        say(board, "download: send the data, end it with Ctrl-Z\n");
    } else {
        say(board, "unknown command '" + words[0] + "': type help for the list\n");
    }
}

void abort_running(Board& board, double now) {
    if (board.running == Running::move)
        stop_axis(board.axes[static_cast<std::size_t>(board.running_axis)], board.options->limits, now);
    if (board.running == Running::download) {
        board.plot = HpglPlot{};  // no picture: what it drew is dropped, by the caller too
        say(board, "download aborted after " + std::to_string(board.download_bytes) + " bytes\n");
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
            say(board, "axis " + std::to_string(board.running_axis) + " at " + format_number(state.commanded) + "\n");
        }
        break;
    }
    case Running::download: {
        // The buffer drains at the set pace, each byte to the plotter if there is a plot.
        if (board.download.empty()) board.next_drain = now;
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

void report_plot(Board& board, bool written, std::string_view reason) {
    const std::string how = written ? ", plot in " + board.picture_path
                                    : ", plot not written to " + board.picture_path + ": " + std::string(reason);
    board.picture_ended = false;
    say(board, download_done(board) + how + "\n");
}

}  // namespace vmrsim
