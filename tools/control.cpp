// control: a console to the board's command interpreter. Keys typed go to the board one
// at a time through CHAR_IN, and what the board sends back through CHAR_OUT is shown; a
// command file named on the command line is fed to the board first, one command per
// line, each only once the board is no longer busy.
//
// Options: /B and a hexadecimal digit selects the board; /T ends the program once the
// file has run and the board is idle; /P waits for a key before each command of the file;
// "--" ends the options. Other options are ignored.

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "platform/clock.hpp"
#include "platform/console.hpp"
#include "platform/keyboard.hpp"
#include "platform/text_file.hpp"
#include "tools/char_mailbox.hpp"
#include "tools/command_walk.hpp"
#include "tools/failure_note.hpp"
#include "tools/tool_start.hpp"

namespace {

constexpr std::uint8_t carriage_return = 13;
constexpr std::uint8_t line_feed = 10;
constexpr std::uint8_t backspace = 8;
constexpr std::uint8_t cancel = 0x18;  // Ctrl-X: sent first when the board is busy at start

struct Control {
    bool exit_when_idle;
    bool step_mode;
    bool file_open;
    const char* file_name;  // the argument that named the open command file
    std::uint8_t pending;   // the next character for CHAR_IN; 0: nothing pending
    bool waiting_for_board;
    bool waiting_for_key;
    std::int64_t ctrl_c_seen_ns;  // when a piped Ctrl-C was first held back; -1: none
    tools::CommandWalk walk;
};

// How long a piped Ctrl-C waits for the board's answer to what went before it.
constexpr std::int64_t ctrl_c_answer_wait_ns = 5'000'000'000;

// Static: the file's read buffer is 64 KiB.
platform::TextFile command_file;

void write_line(std::string_view text) {
    platform::write_console_or_exit(text);
    platform::write_console_or_exit("\r\n");
}

void write_line(std::string_view start, std::string_view argument) {
    platform::write_console_or_exit(start);
    write_line(argument);
}

bool board_busy() { return (tools::read_window_byte(tools::STATUS) & tools::BUSY) != 0; }

void open_command_file(Control& control, const char* name) {
    // A later file argument replaces the earlier file, which is never read.
    if (control.file_open) platform::close_text_file(command_file);
    control.file_open = false;
    if (!platform::open_text_file(command_file, name)) {
        write_line("can't open : ", name);
        tools::note_failure("cannot open command file", name, tools::text_file_trouble(command_file));
        std::exit(1);
    }
    write_line("command file : ", name);
    control.file_open = true;
    control.file_name = name;
    tools::start_walk(control.walk);
}

void close_command_file(Control& control) {
    if (!platform::close_text_file(command_file)) {
        const int error = errno;
        write_line("error closing file");
        tools::note_failure("cannot close command file", control.file_name, std::strerror(error));
    }
    control.file_open = false;
    tools::start_walk(control.walk);
    if (!control.exit_when_idle) {
        write_line("End of command file");
        write_line("press <CNTRL> C to exit");
    }
}

constexpr std::string_view usage =
    "usage: control [/Bn] [/T] [/P] [--] [FILE]\n"
    "A console to the board's command interpreter: keys typed go to the board,\n"
    "what it sends back is shown; Ctrl-C ends the program. FILE, a command file,\n"
    "is fed to the board first, one command per line, each once the board is no\n"
    "longer busy.\n"
    "  /Bn   board n, 0 to F (default 0)\n"
    "  /T    end once the file has run and the board is idle\n"
    "  /P    wait for a key before each command of the file\n"
    "  --    every later argument names a file\n"
    "  /?, -h, --help  this text\n"
    "An argument that begins with '/' and names an existing file is that file.\n";

void scan_arguments(Control& control, int argc, char** argv) {
    bool options_ended = false;
    for (int i = 1; i < argc; ++i) {
        const tools::Argument argument = tools::scan_argument(argv[i], options_ended);
        if (argument.kind == tools::ArgumentKind::end_of_options) {
            options_ended = true;
        } else if (argument.kind == tools::ArgumentKind::file) {
            open_command_file(control, argument.text);
        } else if (argument.kind != tools::ArgumentKind::option) {
            // Help was answered before the scan.
        } else if (argument.letter == 'B') {
            tools::select_board(argument.text[2]);
        } else if (argument.letter == 'T') {
            control.exit_when_idle = true;
        } else if (argument.letter == 'P') {
            control.step_mode = true;
        }
    }
}

// A read error is not the end of the file: the commands behind it would be lost and a
// command cut short would still be ended and run. Nothing more is sent.
void fail_if_read_failed(const Control& control) {
    if (!command_file.failed) return;
    write_line("can't read : ", control.file_name);
    tools::note_failure("cannot read command file", control.file_name, tools::text_file_trouble(command_file));
    std::exit(1);
}

// The waits between two commands of the file: for the board to be no longer busy and,
// in step mode, then for a key; each may end now. True when neither is left.
bool end_waits(void* context) {
    Control& control = *static_cast<Control*>(context);
    if (control.waiting_for_board && !board_busy()) {
        control.waiting_for_board = false;
        if (control.step_mode) {
            control.waiting_for_key = true;
            write_line("Ready...");
        }
    }
    if (control.waiting_for_key && platform::key_waiting()) {
        platform::read_key();  // the key that ends the wait is not sent
        control.waiting_for_key = false;
    } else if (control.waiting_for_key && platform::keys_ended()) {
        control.waiting_for_key = false;  // piped keys have run out: none can end the wait
    }
    return !control.waiting_for_board && !control.waiting_for_key;
}

// The next character to send while a command file runs; CHAR_IN has just read 0.
void feed_command_file(Control& control) {
    const tools::CommandStep step = tools::next_command_character(control.walk, command_file, end_waits, &control);
    if (step.command_ended || step.file_ended) fail_if_read_failed(control);
    if (step.file_ended) {
        close_command_file(control);
        end_waits(&control);  // they still run in this pass
        return;
    }
    control.pending = step.pending;
    if (step.command_ended) control.waiting_for_board = true;
}

// A character from the board as the console shows it: a carriage return with a line
// feed after it, a backspace that also rubs out, anything else unchanged.
void show_board_character(std::uint8_t character) {
    char shown[3] = {static_cast<char>(character), 0, 0};
    std::size_t length = 1;
    if (character == carriage_return) {
        shown[length++] = static_cast<char>(line_feed);
    } else if (character == backspace) {
        shown[length++] = ' ';
        shown[length++] = static_cast<char>(backspace);
    }
    platform::write_console_or_exit(std::string_view(shown, length));
}

// A Ctrl-C among piped keys ends the program once the board has answered what was sent
// before it (every character taken, BUSY clear, CHAR_OUT shown), as a user would have
// seen the answer before pressing it; bounded, so that a board that stays busy, or an
// empty bus, does not hold the end back for long.
bool may_take_key(Control& control) {
    if (!platform::ctrl_c_waiting()) return true;
    const bool answered =
        tools::read_window_byte(tools::CHAR_IN) == 0 && !board_busy() && tools::read_window_byte(tools::CHAR_OUT) == 0;
    const std::int64_t now = platform::monotonic_ns();
    if (control.ctrl_c_seen_ns < 0) control.ctrl_c_seen_ns = now;
    return answered || now - control.ctrl_c_seen_ns >= ctrl_c_answer_wait_ns;
}

[[noreturn]] void run(Control& control) {
    for (;;) {
        tools::watch_for_no_board();
        // The end under /T. A character still pending (a key taken, or the 0x18 of the
        // start) goes to the board first.
        if (control.exit_when_idle && !control.file_open && control.pending == 0 && !board_busy() &&
            tools::read_window_byte(tools::CHAR_OUT) == 0) {
            std::exit(0);
        }

        // The next character to send: from the command file, else a key.
        if (control.pending == 0) {
            if (control.file_open) {
                if (tools::read_window_byte(tools::CHAR_IN) == 0) feed_command_file(control);
            } else if (platform::key_waiting() && may_take_key(control)) {
                control.pending = platform::read_key();
            }
        }

        // Sent once the board has taken the one before.
        if (control.pending != 0 && tools::read_window_byte(tools::CHAR_IN) == 0) {
            tools::write_window_byte(tools::CHAR_IN, control.pending);
            control.pending = 0;
        }

        // What the board sent: shown, then CHAR_OUT freed.
        const std::uint16_t received = tools::board_character();
        if (received != 0) {
            show_board_character(static_cast<std::uint8_t>(received));
            tools::write_window_byte(tools::CHAR_OUT, 0);
        }
        tools::end_pass();
    }
}

}  // namespace

int main(int argc, char** argv) {
    tools::answer_help_request(argc, argv, usage);
    platform::open_keyboard();
    platform::report_broken_pipe_as_error();

    Control control{};
    control.ctrl_c_seen_ns = -1;
    tools::start_walk(control.walk);
    tools::print_banner("VMR-KQ500 Control Program   Revision 2.0a");
    scan_arguments(control, argc, argv);
    if (!control.file_open) write_line("press <CNTRL> C to exit");

    control.waiting_for_board = board_busy();
    if (control.waiting_for_board) control.pending = cancel;
    if (control.step_mode) {
        control.waiting_for_key = true;
        write_line("Ready, press any key to start...");
    }
    run(control);
}
