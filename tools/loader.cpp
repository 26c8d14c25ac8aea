// loader: sends one load file, and optionally one command before it, to the board's
// command interpreter through the character mailbox, at the pace the board sets.
//
// The command goes first, whatever READY_FOR_DATA says; then the load file, one item
// per fetch and a fetch only in a pass that reads READY_FOR_DATA set, with the HP-GL
// device-control sequences removed, and the end-of-file mark 26 behind it. Every
// character the board sends back is shown at once, on a terminal with a CR after each
// LF (a pipe or a file gets the LF alone, so that its lines end as it expects). The
// program ends once nothing is left to send, the board has taken the last character,
// is not busy and has nothing waiting in CHAR_OUT.
//
// A download cut short by SIGINT, SIGTERM or SIGHUP says so to the board: once CHAR_IN is
// free, within a second, Ctrl-X goes there, which ends the board's download, so that
// the next program's commands are not taken as download data; then the signal ends the
// program by its default action. A download cut short by an error (an escape sequence
// that is not whole, a load file that cannot be read) ends the same way, after its
// message on a line of its own; the board's answer to the Ctrl-X is shown before the
// program ends with exit code 1, so that it does not land in the next program's answer.

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "platform/board_memory.hpp"
#include "platform/clock.hpp"
#include "platform/console.hpp"
#include "platform/text_file.hpp"
#include "tools/char_mailbox.hpp"
#include "tools/failure_note.hpp"
#include "platform/hpgl_filter.hpp"
#include "tools/tool_start.hpp"

namespace {

constexpr std::string_view title = "VMR-KQ500 Loader Program   Revision 2.0a";

// The /C text, its CR and a terminating 0.
constexpr std::size_t command_buffer_size = 256;
constexpr std::size_t longest_command = command_buffer_size - 2;

constexpr std::uint8_t carriage_return = 13;
constexpr std::uint8_t line_feed = 10;
constexpr std::uint8_t cancel = 0x18;  // Ctrl-X: ends what the board runs, its download too

// How long a cut-short download waits for the board to free CHAR_IN and to take the Ctrl-X.
constexpr long cancel_bound_ns = 1'000'000'000;
// How long, after an error, the board's answer to the Ctrl-X may pause between two
// characters before it counts as ended, and how long the whole of it may last.
constexpr long answer_pause_ns = 2'000'000'000;
constexpr long answer_bound_ns = 10'000'000'000;

struct Loader {
    char command[command_buffer_size];  // ends at its first 0; never taken past it
    std::uint16_t command_position;     // the next command byte to take
    std::uint8_t pending;               // the next character for CHAR_IN; 0 is nothing
    bool awaiting_intake;               // the last character placed may still sit in CHAR_IN
    bool end_mark_pending;              // the pending character is the end-of-file mark
    bool file_open;
    bool mid_line;          // the last board character shown did not end a line
    const char* file_name;  // the load file's argument, for messages
    platform::HpglFilter filter;
};

// Static, as the 64 KiB file buffer is too large for the stack.
Loader loader;
platform::TextFile load_file;

// Set before the first character of a run with a load file goes to CHAR_IN, cleared once
// the end-of-file mark is there: while it is set, the board may be in a download that
// only Ctrl-X ends.
volatile std::sig_atomic_t download_under_way = 0;
constexpr int cut_short_signals[] = {SIGINT, SIGTERM, SIGHUP};

// Waits, up to `deadline`, until the board has emptied CHAR_IN; true if it has.
bool char_in_freed(std::uint16_t segment, std::int64_t deadline) {
    while (platform::read_board_byte(segment, tools::CHAR_IN) != 0) {
        if (platform::monotonic_ns() >= deadline) return false;
        platform::poll_hint();
    }
    return true;
}

// Ctrl-X into CHAR_IN once the board has taken what is there, and then the wait for the
// board to take it too, so that it is done before the program ends; the whole within the
// bound, for a board that takes nothing more. Only window accesses and the clock: safe
// in a signal handler, and the mailbox is this program's since the first character.
void cancel_download() {
    const std::uint16_t segment = tools::window_segment();
    const std::int64_t deadline = platform::monotonic_ns() + cancel_bound_ns;
    if (!char_in_freed(segment, deadline)) return;
    platform::write_board_byte(segment, tools::CHAR_IN, cancel);
    char_in_freed(segment, deadline);
}

// The handler is reset before it runs, so the raise ends the program by the signal's
// default action. The other two signals wait meanwhile, so that Ctrl-X goes once.
void on_cut_short(int signal_number) {
    if (download_under_way != 0) cancel_download();
    raise(signal_number);
}

void catch_cut_short_signals() {
    struct sigaction action {};
    action.sa_handler = on_cut_short;
    action.sa_flags = static_cast<int>(SA_RESETHAND | SA_NODEFER | SA_RESTART);
    sigemptyset(&action.sa_mask);
    for (const int signal_number : cut_short_signals) sigaddset(&action.sa_mask, signal_number);
    for (const int signal_number : cut_short_signals) {
        struct sigaction before {};
        sigaction(signal_number, nullptr, &before);
        // A signal ignored by whoever started loader (nohup) stays ignored.
        if (before.sa_handler != SIG_IGN) sigaction(signal_number, &action, nullptr);
    }
}

void print_line(std::string_view first, std::string_view second = {}) {
    platform::write_console_or_exit(first);
    platform::write_console_or_exit(second);
    platform::write_console_or_exit("\r\n");
}

void show();

// An error that cuts a download short: its message on a line of its own, then the end a
// signal gives, Ctrl-X once CHAR_IN is free; then the board's answer to it is shown
// until the channel is idle, all of it bounded, for a board that takes or says nothing
// more. A signal meanwhile ends the program at once: the Ctrl-X is this function's.
// The console line is `message` and `detail`; the note on standard error names the load
// file with `what` and `reason` (tools/failure_note.hpp).
[[noreturn]] void fail_download(std::string_view message, std::string_view detail, const char* what,
                                const char* reason) {
    const bool cancel_due = download_under_way != 0;
    download_under_way = 0;
    if (loader.mid_line) platform::write_console_or_exit("\r\n");
    print_line(message, detail);
    tools::note_failure(what, loader.file_name, reason);
    if (!cancel_due) std::exit(1);
    const std::int64_t freed_by = platform::monotonic_ns() + cancel_bound_ns;
    // The board's characters are shown meanwhile: a board may take nothing more while
    // what it says waits.
    while (tools::read_window_byte(tools::CHAR_IN) != 0) {
        if (platform::monotonic_ns() >= freed_by) std::exit(1);
        show();
        platform::poll_hint();
    }
    tools::write_window_byte(tools::CHAR_IN, cancel);
    const std::int64_t ended_by = platform::monotonic_ns() + answer_bound_ns;
    std::int64_t quiet_since = platform::monotonic_ns();
    for (;;) {
        const std::int64_t now = platform::monotonic_ns();
        if (now >= ended_by || now - quiet_since >= answer_pause_ns) break;
        if (tools::board_character() != 0) {
            show();
            quiet_since = platform::monotonic_ns();
        } else if (tools::read_window_byte(tools::CHAR_IN) == 0 &&
                   (tools::read_window_byte(tools::STATUS) & tools::BUSY) == 0 &&
                   tools::read_window_byte(tools::CHAR_OUT) == 0) {
            break;
        }
        platform::poll_hint();
    }
    std::exit(1);
}

void take_command(const char* text) {
    const std::size_t length = std::strlen(text);
    // Cutting the text would send the board a command the user did not give.
    if (length > longest_command) {
        const std::string_view message = "command too long: at most 254 characters after /C";
        print_line(message);
        tools::note_failure("cannot send the /C command", nullptr, "longer than 254 characters");
        std::exit(1);
    }
    std::memcpy(loader.command, text, length);
    loader.command[length] = static_cast<char>(carriage_return);
    loader.command[length + 1] = '\0';
    loader.command_position = 0;
    print_line("command: ", std::string_view(loader.command, length + 1));
}

void take_load_file(const char* name) {
    // A later name replaces the earlier file, whose content is never sent: close it now.
    if (loader.file_open) platform::close_text_file(load_file);
    loader.file_open = false;
    if (!platform::open_text_file(load_file, name)) {
        print_line("can't open: ", name);
        tools::note_failure("cannot open load file", name, tools::text_file_trouble(load_file));
        std::exit(1);
    }
    loader.file_open = true;
    loader.file_name = name;
    loader.filter = {};
    print_line("load file: ", name);
}

constexpr std::string_view usage =
    "usage: loader [/Bn] [/Ctext] [--] FILE\n"
    "Sends the load file to the board's command interpreter at the pace the board\n"
    "sets, with the HP-GL device-control sequences taken out and Ctrl-Z as the end\n"
    "mark, and shows what the board sends back.\n"
    "  /Bn     board n, 0 to F (default 0)\n"
    "  /Ctext  a command sent before the file, such as /Cdownload (254 at most)\n"
    "  --      every later argument names a file\n"
    "  /?, -h, --help  this text\n"
    "An argument that begins with '/' and names an existing file is that file.\n";

void act_on_arguments(int count, char** arguments) {
    bool options_ended = false;
    for (int i = 1; i < count; ++i) {
        const tools::Argument argument = tools::scan_argument(arguments[i], options_ended);
        if (argument.kind == tools::ArgumentKind::end_of_options) {
            options_ended = true;
        } else if (argument.kind == tools::ArgumentKind::file) {
            take_load_file(argument.text);
        } else if (argument.kind != tools::ArgumentKind::option) {
            // Help was answered before the scan.
        } else if (argument.letter == 'B') {
            tools::select_board(argument.text[2]);
        } else if (argument.letter == 'C') {
            take_command(argument.text + 2);
        }
    }
}

bool command_left() { return loader.command[loader.command_position] != '\0'; }

// Everything has been sent and taken, and the board is neither busy nor sending.
bool transfer_done() {
    if (loader.file_open || loader.pending != 0 || command_left()) return false;
    if (loader.awaiting_intake) {
        if (tools::read_window_byte(tools::CHAR_IN) != 0) return false;
        loader.awaiting_intake = false;
    }
    if ((tools::read_window_byte(tools::STATUS) & tools::BUSY) != 0) return false;
    return tools::read_window_byte(tools::CHAR_OUT) == 0;
}

void fetch_from_file() {
    const platform::LoadItem item = platform::next_load_item(loader.filter, load_file);
    // A read that failed is no end of the file: the end-of-file mark would tell the board
    // that a cut-short file was whole. The board keeps what it has, as after an escape error.
    if (load_file.shrank)
        fail_download("ERROR: load file shrank while it was read: ", loader.file_name, "cannot read load file",
                      tools::text_file_trouble(load_file));
    if (load_file.failed)
        fail_download("ERROR: can't read: ", loader.file_name, "cannot read load file",
                      tools::text_file_trouble(load_file));
    switch (item.step) {
    case platform::FilterStep::end_of_file:
        if (!platform::close_text_file(load_file)) {
            const int error = errno;
            print_line("error closing file");
            tools::note_failure("cannot close load file", loader.file_name, std::strerror(error));
        }
        loader.file_open = false;
        loader.end_mark_pending = true;
        break;
    case platform::FilterStep::invalid_escape:
    case platform::FilterStep::unended_escape: {
        // Where the sequence lies and what it holds, so that the user sees why (a PCL
        // printer's ESC%0B before HP-GL/2, for one).
        static char reason[256];
        const int said = std::snprintf(reason, sizeof reason, "%s, ",
                                       item.step == platform::FilterStep::invalid_escape
                                           ? "an ESC that is not followed by '.' (invalid escape sequence)"
                                           : "the file ends inside a device-control sequence (escape sequence "
                                             "has no end)");
        platform::describe_failed_sequence(loader.filter, item.step, load_file, reason + said,
                                           sizeof reason - static_cast<std::size_t>(said));
        fail_download(platform::filter_error_message(item.step), {}, "cannot send load file", reason);
    }
    case platform::FilterStep::read_on:
    case platform::FilterStep::send:
    case platform::FilterStep::nothing: break;
    }
    loader.pending = item.character;
}

void fetch() {
    if (loader.pending != 0) return;
    if (command_left()) {
        loader.pending = static_cast<std::uint8_t>(loader.command[loader.command_position++]);
    } else if (loader.file_open && (tools::read_window_byte(tools::STATUS) & tools::READY_FOR_DATA) != 0) {
        fetch_from_file();
    }
}

void place() {
    if (loader.pending == 0 || tools::read_window_byte(tools::CHAR_IN) != 0) return;
    if (loader.end_mark_pending) {
        // The mark and the end of the download's state go together: a signal between the
        // two would either leave the board's download without its end or cancel a
        // download already whole.
        sigset_t blocked, before;
        sigemptyset(&blocked);
        for (const int signal_number : cut_short_signals) sigaddset(&blocked, signal_number);
        pthread_sigmask(SIG_BLOCK, &blocked, &before);
        tools::write_window_byte(tools::CHAR_IN, loader.pending);
        download_under_way = 0;
        pthread_sigmask(SIG_SETMASK, &before, nullptr);
        loader.end_mark_pending = false;
    } else {
        if (loader.file_open) download_under_way = 1;
        tools::write_window_byte(tools::CHAR_IN, loader.pending);
    }
    loader.pending = 0;
    loader.awaiting_intake = true;
}

void show() {
    const std::uint16_t character = tools::board_character();
    if (character == 0) return;
    // On a terminal a CR after each LF, for a console that does not add one itself.
    const char shown[] = {static_cast<char>(character), static_cast<char>(carriage_return)};
    const bool return_after = character == line_feed && platform::output_is_terminal();
    platform::write_console_or_exit(std::string_view(shown, return_after ? 2 : 1));
    loader.mid_line = character != line_feed;
    tools::write_window_byte(tools::CHAR_OUT, 0);
}

}  // namespace

int main(int argc, char** argv) {
    platform::report_broken_pipe_as_error();
    tools::answer_help_request(argc, argv, usage);
    catch_cut_short_signals();
    tools::print_banner(title);
    act_on_arguments(argc, argv);
    // A poll of the window: the board alone sets the pace.
    for (;;) {
        tools::watch_for_no_board();
        if (transfer_done()) return 0;
        fetch();
        place();
        show();
        tools::end_pass();
    }
}
