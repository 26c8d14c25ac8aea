/*
 * Turns the command line into an Options record and composes the --help text. parse_options reads
 * the command first, then walks the arguments, finds each option in option_rows and lets that
 * row's apply function check and store the value; --fault goes on to a second table, fault_rows.
 * compose_help prints the same two tables, so a new row is both parsed and listed. The command
 * comes first because some rows accept a value for one command only. What depends on several
 * arguments together is checked after the walk, and a refusal returns false with the message in
 * error.
 */
#include "sim/options.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>

#include <sys/stat.h>

#include "sim/numbers.hpp"

namespace vmrsim {
namespace {

// Why the pictures of --plot (or plot's --out) cannot go into the folder of `path`, or
// empty: a folder that is not there would be found only once the picture is drawn, at the
// end of the first download or of the whole file, its picture lost.
std::string plot_folder_fault(std::string_view option, std::string_view path) {
    // The folder is what stands before the last slash: "out/a.svg" gives "out", "a.svg" the
    // current folder, and "/a.svg" the root, whose own slash has to be kept because an empty name
    // would not find it.
    const std::size_t slash = path.find_last_of('/');
    const std::string folder = slash == std::string_view::npos ? "."
                               : slash == 0                    ? "/"
                                                               : std::string(path.substr(0, slash));
    struct stat info {};
    if (stat(folder.c_str(), &info) != 0)
        return std::string(option) + " " + std::string(path) + ": cannot write into " + folder + ": " +
               std::strerror(errno);
    // stat follows symbolic links, so a link to a folder passes here. ENOTDIR is named by hand
    // because stat succeeded and left no error of its own to report.
    if (!S_ISDIR(info.st_mode))
        return std::string(option) + " " + std::string(path) + ": cannot write into " + folder + ": " +
               std::strerror(ENOTDIR);
    return {};
}

// "0", "0,2", "0-3,8": board numbers 0 to 15.
bool parse_boards(std::string_view text, std::vector<int>& boards) {
    // The list arrives holding the default board 0, or the boards of an earlier --boards. Clearing
    // it makes the new list replace them instead of adding to them.
    boards.clear();
    while (true) {
        const std::size_t comma = text.find(',');
        // Without a comma left, find gives npos and substr takes the whole rest as the last item.
        // An empty item, as in "0,,2" or after the comma of "0,", is refused by parse_integer.
        const std::string_view item = text.substr(0, comma);
        const std::size_t dash = item.find('-');
        long first = 0;
        long last = 0;
        if (!parse_integer(item.substr(0, dash), 0, 15, first)) return false;
        last = first;
        // The first number is the lower bound of the second, so "3-1" is refused while "2-2" is
        // one board. "3-" fails on its empty second half, and "-3" has already failed on its empty
        // first half.
        if (dash != std::string_view::npos && !parse_integer(item.substr(dash + 1), first, 15, last)) return false;
        for (long board = first; board <= last; ++board) boards.push_back(static_cast<int>(board));
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
    }
    // unique drops only neighbours that are equal, so the sort has to come first: "2,0-2" is
    // collected as 2, 0, 1, 2 and ends as 0, 1, 2.
    std::sort(boards.begin(), boards.end());
    boards.erase(std::unique(boards.begin(), boards.end()), boards.end());
    return true;
}

// The faults --fault puts on: the parser and --help both read these rows.
struct FaultRow {
    std::string_view name;
    std::string_view value_shape;  // as --help shows it, "[=N]"; empty: the fault takes no value
    std::string_view help;
    // Sets the fault; `value` is there only when `has_value`.
    bool (*apply)(bool has_value, std::string_view value, Faults& faults, std::string& error);
};

// The lambdas capture nothing, which lets them convert to the plain function pointers of a
// constexpr table. The order of the rows is the order in --help and in the list of known faults
// that parse_fault gives for an unknown name.
constexpr FaultRow fault_rows[] = {
    {"hold-mailbox", "[=N]", "the N-th packet (default the first) is never freed",
     [](bool has_value, std::string_view value, Faults& faults, std::string& error) {
         // This default is used when the fault is given without a value. A value must lie between
         // 1 and 1000000000, which keeps the cast to int below within range.
         long n = 1;
         if (has_value && !parse_integer(value, 1, 1000000000, n)) {
             error = "--fault hold-mailbox=N needs a packet number from 1 on, not '" + std::string(value) + "'";
             return false;
         }
         faults.hold_mailbox = static_cast<int>(n);
         return true;
     }},
    {"short-reply", "", "replies carry only half of their value bytes",
     [](bool, std::string_view, Faults& faults, std::string&) {
         faults.short_reply = true;
         return true;
     }},
    {"no-reply", "", "requests are taken but never answered",
     [](bool, std::string_view, Faults& faults, std::string&) {
         faults.no_reply = true;
         return true;
     }},
    {"long-reply", "", "every reply is 255 bytes: the reply, repeated",
     [](bool, std::string_view, Faults& faults, std::string&) {
         faults.long_reply = true;
         return true;
     }},
    {"busy-at-start", "[=S]", "BUSY is set at start, for S seconds or until Ctrl-X",
     [](bool has_value, std::string_view value, Faults& faults, std::string& error) {
         // Stands for the form without a number of seconds. A given value is at least 0, so -1
         // cannot be mistaken for one, and "busy-at-start=0" stays different from plain
         // "busy-at-start".
         double seconds = -1.0;
         if (has_value && !parse_real(value, 0.0, 3600.0, seconds)) {
             error = "--fault busy-at-start=SECONDS needs 0 to 3600 seconds, not '" + std::string(value) + "'";
             return false;
         }
         faults.busy_at_start = seconds;
         return true;
     }},
    {"never-ready", "", "READY_FOR_DATA is never set in a download",
     [](bool, std::string_view, Faults& faults, std::string&) {
         faults.never_ready = true;
         return true;
     }},
    {"slow-intake", "[=MS]", "each character waits MS ms in CHAR_IN (default 20)",
     [](bool has_value, std::string_view value, Faults& faults, std::string& error) {
         double ms = 20.0;
         if (has_value && !parse_real(value, 0.0, 60000.0, ms)) {
             error = "--fault slow-intake=MS needs 0 to 60000 milliseconds, not '" + std::string(value) + "'";
             return false;
         }
         // The option counts in milliseconds, the field in seconds: the default of 20 is stored as
         // 0.02.
         faults.slow_intake = ms / 1000.0;
         return true;
     }},
    {"all-bytes", "", "sends every byte 1 to 255 through CHAR_OUT at start",
     [](bool, std::string_view, Faults& faults, std::string&) {
         faults.all_bytes = true;
         return true;
     }},
};

// Takes the value of --fault, either NAME or NAME=VALUE, and hands the part after the first '=' to
// the row of that name. Whether there was an '=' is kept apart from the value, because
// "hold-mailbox" means the first packet while "hold-mailbox=" is an empty number and is refused.
bool parse_fault(std::string_view text, Faults& faults, std::string& error) {
    const std::size_t equals = text.find('=');
    const std::string_view name = text.substr(0, equals);
    const bool has_value = equals != std::string_view::npos;
    const std::string_view value = has_value ? text.substr(equals + 1) : std::string_view{};
    for (const FaultRow& row : fault_rows) {
        if (row.name != name) continue;
        // An empty value_shape does double duty: --help shows nothing after the name, and a value
        // is turned away here. The rows without a shape can therefore ignore their first two
        // parameters. Even "no-reply=" with nothing after the '=' is refused.
        if (has_value && row.value_shape.empty()) {
            error = "fault '" + std::string(name) + "' takes no value";
            return false;
        }
        return row.apply(has_value, value, faults, error);
    }
    error = "unknown fault '" + std::string(name) + "' (known: ";
    for (const FaultRow& row : fault_rows) {
        // Comparing with the table's first address puts the separator before each name but the
        // first.
        if (&row != fault_rows) error += ", ";
        error += row.name;
    }
    error += ")";
    return false;
}

// The options of run and serve: the parser and --help both read these rows. Every one
// takes a value; --help and -h take none and are read before the table, as they are
// commands as well.
struct OptionRow {
    std::string_view name;
    std::string_view value_name;  // as --help shows it
    std::string_view help;        // its lines apart by '\n'
    // Checks the value and stores it. A row that returns false must have set error, since
    // parse_options passes the failure on without adding words of its own. options.command is
    // already set when this runs, so a row may depend on it.
    bool (*apply)(std::string_view value, Options& options, std::string& error);
};

// The name is shared by the row below and by compose_help, which looks for it to list the faults
// directly under that option.
constexpr std::string_view fault_option = "--fault";

constexpr OptionRow option_rows[] = {
    {"--boards", "LIST", "boards to play: numbers 0 to 15, commas and ranges (0,2-3).\nDefault 0.",
     [](std::string_view value, Options& options, std::string& error) {
         if (parse_boards(value, options.boards)) return true;
         error = "--boards needs board numbers 0 to 15 such as 0 or 0,2-3, not '" + std::string(value) + "'";
         return false;
     }},
    {"--velocity", "V", "velocity limit of every axis, units per second (40000).",
     [](std::string_view value, Options& options, std::string& error) {
         // parse_real writes only a value it accepts, so it can be given the field itself: a
         // refusal leaves the earlier limit in place. The lower bound keeps 0 out, as move_axis
         // divides by a peak speed that this limit caps.
         if (parse_real(value, 1e-3, 1e12, options.limits.velocity)) return true;
         error = "--velocity needs a speed above 0 (units per second), not '" + std::string(value) + "'";
         return false;
     }},
    {"--acceleration", "A",
     "acceleration limit, units per second squared (200000).\n"
     "With the defaults a move of 10000 takes 0.5 s, one of 1000\n"
     "0.19 s, each with 50 ms of servo settling.",
     [](std::string_view value, Options& options, std::string& error) {
         // The times in the help text above come from the default MotionLimits and have to be
         // worked out again if those change. For 1000 units the peak is sqrt(200000 * 1000) =
         // 14142, so two ramps of 0.071 s and 0.05 s of settling make 0.19 s.
         if (parse_real(value, 1e-3, 1e15, options.limits.acceleration)) return true;
         error = "--acceleration needs a value above 0 (units per second squared), not '" + std::string(value) + "'";
         return false;
     }},
    {"--transcript", "FILE", "writes every event of the boards to FILE (- : standard error).",
     [](std::string_view value, Options& options, std::string& error) {
         if (value.empty()) {
             error = "--transcript needs a file name, or - for standard error";
             return false;
         }
         options.transcript = value;
         return true;
     }},
    {"--plot", "FILE.svg",
     "writes the plot of each finished download: the first to\nFILE.svg, the second to FILE-2.svg, and so on.",
     [](std::string_view value, Options& options, std::string& error) {
         if (value.empty()) {
             error = "--plot needs a file name";
             return false;
         }
         // The message is also the verdict: plot_folder_fault gives an empty string when the
         // folder is there, which leaves error empty and lets the file name be stored.
         error = plot_folder_fault("--plot", value);
         if (!error.empty()) return false;
         options.plot = value;
         return true;
     }},
    {"--download-rate", "N", "bytes per second that leave the download buffer (10000).",
     [](std::string_view value, Options& options, std::string& error) {
         if (parse_real(value, 1.0, 1e9, options.download_rate)) return true;
         error = "--download-rate needs 1 or more bytes per second, not '" + std::string(value) + "'";
         return false;
     }},
    {"--download-buffer", "N", "bytes the download buffer holds, 1 to 65536 (256).",
     [](std::string_view value, Options& options, std::string& error) {
         // parse_integer works on a long, so the size is read into a local one first. The upper
         // bound of 65536 makes the cast to int below lose nothing.
         long size = 0;
         if (!parse_integer(value, 1, 65536, size)) {
             error = "--download-buffer needs 1 to 65536 bytes, not '" + std::string(value) + "'";
             return false;
         }
         options.download_buffer = static_cast<int>(size);
         return true;
     }},
    {"--reply-57", "KIND",
     "opcode 0x57 serves three reporting entry points; its reply is\n"
     "laid out for get_real_57 (real, 10 bytes, the default),\n"
     "get_long_57 (long, 6 bytes) or get_single_57 (single, 6 bytes).",
     [](std::string_view value, Options& options, std::string& error) {
         if (value == "long") {
             options.reply_57 = ReplyKind::get_long;
         } else if (value == "single") {
             options.reply_57 = ReplyKind::get_single;
         } else if (value == "real") {
             options.reply_57 = ReplyKind::get_real;
         } else {
             error = "--reply-57 needs long, single or real, not '" + std::string(value) + "'";
             return false;
         }
         return true;
     }},
    {"--expect", "TRACE",
     "plays the session recorded in TRACE (a program's VMR_TRACE, or\n"
     "a --transcript) back: each packet and character the program\n"
     "sends is compared with the recording and answered as recorded.\n"
     "The first difference is one line naming TRACE's line, and\n"
     "exit code 3. The boards of the recording play.",
     [](std::string_view value, Options& options, std::string& error) {
         if (value.empty()) {
             error = "--expect needs a trace file";
             return false;
         }
         options.expect = value;
         return true;
     }},
    {fault_option, "NAME[=VALUE]", "puts on a fault; may be given more than once:",
     [](std::string_view value, Options& options, std::string& error) {
         // Each --fault writes into the same Faults record, so different faults add up. For one
         // given twice the later value stays: "hold-mailbox=3" and then "hold-mailbox" ends at
         // packet 1.
         return parse_fault(value, options.faults, error);
     }},
    {"--out", "FILE.svg", "(plot) the picture's file; by default FILE with .svg for\nits extension.",
     [](std::string_view value, Options& options, std::string& error) {
         // Needs the command to be known already, which holds because parse_options reads it
         // before the first option. It also means that --out can stand before or after plot's
         // file.
         if (options.command != Options::Command::plot) {
             error = "--out belongs to 'plot'; 'run' and 'serve' write their pictures with --plot";
             return false;
         }
         if (value.empty()) {
             error = "--out needs a file name";
             return false;
         }
         error = plot_folder_fault("--out", value);
         if (!error.empty()) return false;
         options.out = value;
         return true;
     }},
    {"--memory", "PATH", "(serve) the region file.",
     [](std::string_view value, Options& options, std::string& error) {
         // Only 'run' can fail this test: parse_options refuses --memory for 'plot' before it
         // calls the row, and the help and version commands return before the options are walked.
         // That is why the message speaks of 'run' alone.
         if (options.command != Options::Command::serve) {
             error = "--memory belongs to 'serve'; 'run' makes its own region file";
             return false;
         }
         if (value.empty()) {
             error = "--memory needs a file name";
             return false;
         }
         options.memory = value;
         return true;
     }},
};

// plot's one file.
bool take_load_file(std::string_view name, Options& options, std::string& error) {
    // A non-empty load_file is the sign that a file was already given. The refusal of an empty
    // name below keeps that sign true, as an empty name would look like none at all.
    if (!options.load_file.empty()) {
        error = "plot draws one file, not '" + options.load_file + "' and '" + std::string(name) + "'";
        return false;
    }
    if (name.empty()) {
        error = "plot needs a file name";
        return false;
    }
    options.load_file = name;
    return true;
}

// Only the full name matches, so "--vel" is unknown and not short for --velocity. The result
// points into the constant table and stays valid; a null pointer means that no row has the name.
const OptionRow* find_option(std::string_view name) {
    for (const OptionRow& row : option_rows)
        if (row.name == name) return &row;
    return nullptr;
}

// One entry of --help's lists: `left` from `indent` on, then the help's lines from the
// column `indent` + `width` on.
void add_help_row(std::string& text, std::string_view indent, std::size_t width, const std::string& left,
                  std::string_view help) {
    text += indent;
    text += left;
    // Pads up to the help column: "--boards LIST" has 13 characters, so with a width of 23 it gets
    // 10 blanks. A left part as wide as the column or wider still gets one blank, so that the two
    // do not run together.
    text.append(left.size() < width ? width - left.size() : 1, ' ');
    // Writes the help line by line. The last piece has no line break of its own, gets one here and
    // ends the loop before the indent for a further line is added, so no trailing blanks are left
    // behind.
    while (true) {
        const std::size_t end = help.find('\n');
        text += help.substr(0, end);
        text += '\n';
        if (end == std::string_view::npos) break;
        help.remove_prefix(end + 1);
        text.append(indent.size() + width, ' ');
    }
}

// Fixed text that is printed as it stands, line breaks included. It ends right after the heading
// of the options, because compose_help adds the generated rows there. What it says of commands and
// exit codes is kept in step by hand.
const char help_head[] = R"(vmrsim: a simulated VMR-KQ500 board on a shared memory region.

Usage:
  vmrsim run [OPTIONS] -- PROGRAM [ARGS...]
      Makes a private region in memory (mode 0600, reached by a path under /proc
      that goes with vmrsim: no file is left behind, however vmrsim ends), plays the
      boards on it, and runs PROGRAM with VMR_MEMORY naming it and with this
      terminal, standard input and output. Ends with PROGRAM's exit code (128 + the
      signal if it was killed), and puts the terminal's settings back if PROGRAM
      left them changed. A Ctrl-C (or Ctrl-\) at the terminal reaches PROGRAM, which
      decides; any other signal that would end vmrsim (SIGTERM, SIGHUP, SIGUSR1, ...,
      and a hangup of a terminal whose session vmrsim leads) is passed on to PROGRAM
      (killed after 3 seconds if it is still there). If vmrsim itself is killed,
      PROGRAM gets SIGTERM. When PROGRAM stops (SIGTSTP from outside, SIGSTOP), vmrsim
      stops with it, so that the shell takes the terminal back; continued (fg), it
      continues PROGRAM, and nothing typed meanwhile reaches the board. Options begin
      with "--"; PROGRAM may follow them without "--" unless its name begins with "-".
  vmrsim serve --memory PATH [OPTIONS]
      Plays the boards on PATH until a signal ends it (SIGINT, SIGTERM, ...), for
      programs started by hand with VMR_MEMORY=PATH. A missing PATH is made (mode
      0600, its space reserved) and removed at the end. An existing PATH is played,
      and left in place, only if it is a regular file of 65536 bytes that belongs to
      the user, that nobody else may write and that no other vmrsim plays. A file
      whose size changes while it is played ends vmrsim with exit code 1. Windows
      of boards not played read as an empty bus (0xFF) from the start.
  vmrsim plot FILE [--out FILE.svg]
      Draws FILE as a download of it through loader would be drawn, with the same
      filter and the same plot, without a board or a program: writes the picture
      and the board's last line of the download ("download done: N bytes, plot in
      FILE.svg"), and says on standard error what it did not draw. A file that
      loader refuses gets loader's message and exit code 1; one with a Ctrl-X
      (byte 24) gets the board's "download aborted" and exit code 1, as no picture
      comes of it.
  vmrsim --help | -h | --version

Options (--name VALUE or --name=VALUE):
)";

// Begins with a line break, which sets a blank line between the last option row and this text. Its
// figures are written out and do not follow the code: 2147483647, for one, is axis_travel in
// sim/motion.hpp and has to be changed in both places.
const char help_tail[] = R"(
Binary channel (per board; axis = low 5 bits of the command word's high byte):
  0x13 zeroes the axis where it stands; 0x15 moves it by its real argument, relative
  to the last target (a move that would end outside -2147483647 to 2147483647, the
  axis' travel, is refused, and so is the text command 'move');
  0x69 keeps CMD_COUNT until the axis has stopped and settled (its real argument is
  not used);
  0x52 reports the commanded position (the profile's set-point), 0x59 the measured
  one (it trails while moving, equals the commanded one once stopped), both as a
  10-byte reply: the command word, then the double. Every other command of the
  catalogue is taken; any other request is answered with the axis it names (in the
  word, or in the argument for 0x49, 0x4A, 0x57) in the type its reporting entry
  point reads: 6 bytes for get_long and get_single, 10 for get_real. A reply is
  complete before CMD_COUNT goes to 0.

Character channel: the board echoes what it takes and ends its lines with LF alone
(control shows a LF as it comes, loader adds a CR after it: clean lines in both).
A carriage return, or a line feed, ends a command; BUSY is set before CHAR_IN is
emptied of it and stays set until the command has ended and all its output was
taken; it is also set while an echo waits to be sent, so that a host that reads
BUSY clear and CHAR_OUT empty has seen everything. Characters typed while a command runs are kept and taken up after it; Ctrl-X
(0x18) aborts the running command. READY_FOR_DATA is set while the board accepts
more: in command mode while no command runs; in a download it goes down once the
buffer is full (one place kept for the byte a host may already hold) and comes back
once a quarter of the buffer is free, so that a host sends in bursts. Type 'help' to the board for
its commands (words apart by blanks or commas: a command file for control gives
'wait,0.5'); 'download' takes data at --download-rate until Ctrl-Z (26); with
--plot the data is drawn as HP-GL. With several boards, board N's plots go to
FILE-bN.svg, FILE-bN-2.svg, and so on.

Transcript: one event per line, fields separated by one blank:
  TIME BOARD EVENT [HEX...] [; REMARK]
  TIME is seconds since vmrsim started (6 decimals), BOARD 0 to 15, EVENT one of
    packet  a packet taken from CMD_DATA, its bytes
    reply   a reply placed in REPLY_DATA, its bytes
    free    CMD_COUNT written 0
    char    a character taken from CHAR_IN
    out     a character placed in CHAR_OUT
    status  a new value of STATUS
  followed by hex bytes (two upper-case digits each). After " ; " a remark for
  people. Lines that begin with '#' are comments.

The transcript and the plots are not written through a symbolic link, nor over a
file of another user.

Plot: the HP-GL instructions drawn are IN DF IP SC IW PU PD PA PR CI AA AR EA ER
RA RR EW WG SP LT LB DT SI SR DI DR LO CP (see vmrsim(1)); any other is counted and
named when the picture is written, on standard error and in the transcript:
  vmrsim: plot house.svg: not drawn: 3 x PE, 1 x FT

Exit codes: run: PROGRAM's; 2 bad command line; 1 other failures (region file,
transcript, the boards' thread); 126/127 PROGRAM cannot be run / not found. serve: 0
when stopped. plot: 0 when the picture is written, else 1.
)";

// Joins the fixed head, the rows of both tables and the fixed tail. Options are indented by 2 with
// a width of 23, so their help starts after 25 characters; the faults, indented by 6 with a width
// of 21, start theirs after 27 and so stand out as part of --fault.
std::string compose_help() {
    std::string text = help_head;
    for (const OptionRow& row : option_rows) {
        add_help_row(text, "  ", 23, std::string(row.name) + " " + std::string(row.value_name), row.help);
        if (row.name == fault_option)
            for (const FaultRow& fault : fault_rows)
                add_help_row(text, "      ", 21, std::string(fault.name) + std::string(fault.value_shape), fault.help);
    }
    return text + help_tail;
}

}  // namespace

// Expects the arguments without the program's own name: argv[0] is the command. On false, options
// may hold what was read before the fault, so a caller should use it only on true. A result of
// true for help or version says nothing about the arguments that were not read.
bool parse_options(int argc, char** argv, Options& options, std::string& error) {
    options = Options{};
    // Set here because a command line without --boards still needs a board to play; parse_boards
    // throws this entry away when the option is given.
    options.boards = {0};
    if (argc < 1) {
        error = "no command given: use 'run', 'serve' or 'plot'";
        return false;
    }
    const std::string_view command = argv[0];
    int first = 1;
    if (command == "run") {
        options.command = Options::Command::run;
    } else if (command == "serve") {
        options.command = Options::Command::serve;
    } else if (command == "--help" || command == "-h" || command == "help") {
        options.command = Options::Command::help;
        return true;
    } else if (command == "plot") {
        options.command = Options::Command::plot;
    } else if (command == "--version") {
        options.command = Options::Command::version;
        return true;
    } else {
        error = "unknown command '" + std::string(command) + "': use 'run', 'serve' or 'plot'";
        return false;
    }

    // The order of the tests matters. A bare "--" has to be caught first, since it would otherwise
    // reach the table as an unknown option, and --help and -h come before the tests that would
    // refuse them. What is left at the end begins with "--" and is looked up by name.
    for (int i = first; i < argc; ++i) {
        std::string_view argument = argv[i];
        if (argument == "--") {
            if (options.command == Options::Command::plot) {
                // Every later argument is a file name, even one that begins with '-'.
                for (int j = i + 1; j < argc; ++j)
                    if (!take_load_file(argv[j], options, error)) return false;
                break;
            }
            // Everything after "--" goes to the program unread, its own options and a --help among
            // them. For 'serve' the words are collected as well and refused after the loop.
            for (int j = i + 1; j < argc; ++j) options.program.emplace_back(argv[j]);
            break;
        }
        // Ends the walk at once, so a missing program or file is not complained of. Options that
        // stand before it have already been checked, though, and a fault in one of them is
        // reported instead of the help.
        if (argument == "--help" || argument == "-h") {
            options.command = Options::Command::help;
            return true;
        }
        // A lone "-" is let through and treated as an ordinary word. A value such as the "-" of
        // "--transcript -" does not come by here, as the option before it has already taken it.
        if (argument.size() > 1 && argument[0] == '-' && argument[1] != '-') {
            // A mistyped option, not a program: a program so named can follow "--".
            error = "unknown option '" + std::string(argument) + "'";
            return false;
        }
        if (argument.substr(0, 2) != "--") {
            if (options.command == Options::Command::run) {
                // The program may follow the options without "--", as with env(1).
                for (int j = i; j < argc; ++j) options.program.emplace_back(argv[j]);
                break;
            }
            if (options.command == Options::Command::plot) {
                if (!take_load_file(argument, options, error)) return false;
                continue;
            }
            error = "unexpected argument '" + std::string(argument) + "'";
            return false;
        }
        // --name VALUE or --name=VALUE
        std::string_view name = argument;
        std::string_view value;
        bool has_value = false;
        // Only the first '=' separates, so "--fault=hold-mailbox=3" gives the name "--fault" and
        // the value "hold-mailbox=3", which parse_fault splits again. has_value tells "--plot="
        // from "--plot": the first has an empty value, which its row refuses, while the second
        // takes the next argument.
        if (const std::size_t equals = argument.find('='); equals != std::string_view::npos) {
            name = argument.substr(0, equals);
            value = argument.substr(equals + 1);
            has_value = true;
        }
        const OptionRow* row = find_option(name);
        if (row == nullptr) {
            error = "unknown option '" + std::string(name) + "'";
            return false;
        }
        // Tested before a value is looked for, so "plot --velocity" is told that the option
        // belongs elsewhere and not that its value is missing.
        if (options.command == Options::Command::plot && row->name != "--out") {
            error = std::string(name) + " belongs to 'run' and 'serve'; 'plot' takes only --out";
            return false;
        }
        if (!has_value) {
            if (i + 1 >= argc) {
                error = "option " + std::string(name) + " needs a value";
                return false;
            }
            // The next argument is taken whatever it looks like, so a value may begin with '-'.
            // Moving i on keeps the loop from reading it a second time as an option or a file.
            value = argv[++i];
        }
        if (!row->apply(value, options, error)) return false;
    }

    // This and the checks below wait for the end of the loop, because options and names may come
    // in different orders and only now is it certain what was left out.
    if (options.command == Options::Command::run && options.program.empty()) {
        error = "run needs a program: vmrsim run [OPTIONS] -- PROGRAM [ARGS...]";
        return false;
    }
    if (options.command == Options::Command::plot) {
        if (options.load_file.empty()) {
            error = "plot needs a file: vmrsim plot FILE [--out FILE.svg]";
            return false;
        }
        // The default is derived from the file's name, so it can be filled in only once that is
        // known. For a FILE that already ends in .svg the default is FILE itself, and the next
        // test then asks for --out instead of drawing over the input.
        if (options.out.empty()) options.out = default_picture_path(options.load_file);
        if (options.out == options.load_file) {
            error = "the picture of " + options.load_file + " would replace it: name another with --out";
            return false;
        }
    }
    if (options.command == Options::Command::serve) {
        if (options.memory.empty()) {
            error = "serve needs --memory PATH";
            return false;
        }
        // Only words after a "--" can have got here, as the loop already refuses a plain word for
        // 'serve'.
        if (!options.program.empty()) {
            error = "serve runs no program; use 'vmrsim run' for that";
            return false;
        }
    }
    return true;
}

// Puts .svg in place of the last extension of the file's name: "house.plt" gives "house.svg" and
// "a.b.plt" gives "a.b.svg". A dot in a folder's name does not count, so "dir.d/house" becomes
// "dir.d/house.svg", and ".plot" becomes ".plot.svg".
std::string default_picture_path(const std::string& load_file) {
    const std::size_t name_at = load_file.find_last_of('/') + 1;  // 0 without a folder
    const std::size_t dot = load_file.find_last_of('.');
    // A dot that begins the name (".plot") starts no extension.
    const bool extension = dot != std::string::npos && dot > name_at;
    return (extension ? load_file.substr(0, dot) : load_file) + ".svg";
}

const char* help_text() {
    // Composed on the first call and kept until the program ends, so the pointer returned stays
    // valid and the caller must not free it.
    static const std::string text = compose_help();
    return text.c_str();
}

}  // namespace vmrsim
