// vmrsim's command line: what each good one sets, and the one line of explanation each
// bad one gets.

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "sim/options.hpp"

namespace {

using vmrsim::Options;

// Calls the parser the way main would, but with no program name in front: arguments[0] is already
// the command, and the count passed covers just the given words. The strings are this function's
// own copy, because the parser gets pointers to writable characters. That copy and the pointer
// array end with the call, while the tests read options afterwards, so options must hold text of
// its own and no pointer into argv.
bool parse(std::vector<std::string> arguments, Options& options, std::string& error) {
    std::vector<char*> argv;
    // The loop takes a reference on purpose: data() of a per-iteration copy would dangle before
    // the parser runs.
    for (std::string& argument : arguments) argv.push_back(argument.data());
    // The closing null matches what main receives and is left out of the count. With no arguments
    // at all, argv still has this one element and the count is 0.
    argv.push_back(nullptr);
    return vmrsim::parse_options(static_cast<int>(arguments.size()), argv.data(), options, error);
}

// Every field, so that a case shows all it set and nothing else.
std::string describe(const Options& options) {
    // Two option sets are compared as text, so a mismatch shows up as a readable difference
    // between lines. A field added to Options goes unchecked by GoodCommandLines until it is
    // printed here as well.
    std::ostringstream text;
    // The command, like reply_57 below, is printed as the number of its enumerator, so a failure
    // message shows for example "command 1" and not a name.
    text << "command " << static_cast<int>(options.command) << "\nboards";
    // Boards are printed in the order they are stored, so a case passes only if the parser leaves
    // the list in the same order and without repeats.
    for (int board : options.boards) text << ' ' << board;
    // Floating-point numbers go through the stream's default of six significant digits. A rounding
    // error in the last bits, as in a division by 1000, makes no difference, but neither would
    // 2500 against 2500.001.
    text << "\nvelocity " << options.limits.velocity << " acceleration " << options.limits.acceleration
         << "\ntranscript '" << options.transcript << "' plot '" << options.plot << "' memory '" << options.memory
         << "' load file '" << options.load_file << "' out '" << options.out << "'\ndownload rate "
         << options.download_rate << " buffer " << options.download_buffer << "\nreply-57 "
         << static_cast<int>(options.reply_57);
    const vmrsim::Faults& f = options.faults;
    text << "\nfaults hold " << f.hold_mailbox << " short " << f.short_reply << " none " << f.no_reply << " long "
         << f.long_reply << " busy " << f.busy_at_start << " never-ready " << f.never_ready << " slow " << f.slow_intake
         << " all-bytes " << f.all_bytes << "\nprogram";
    // The quotes keep the argument boundaries visible: one argument "a b" prints as 'a b', two
    // print as 'a' 'b', and an empty one as ''.
    for (const std::string& argument : options.program) text << " '" << argument << "'";
    return text.str();
}

// Each line is parsed into a fresh Options and compared in full with a default run of "x" to which
// the case has applied its changes. A case therefore also fails if its line changes something it
// does not list.
TEST(Options, GoodCommandLines) {
    struct Case {
        std::vector<std::string> arguments;
        // A plain function pointer is enough because the lambdas capture nothing; one with a
        // capture would not convert to it.
        void (*expected)(Options&);  // what the line changes in a default run of "x"
    };
    const Case cases[] = {
        {{"run", "--", "x"}, [](Options&) {}},
        {{"run", "x"}, [](Options&) {}},
        // Once the program has begun, the rest is its own.
        {{"run", "x", "--boards", "3"},
         [](Options& o) {
             // Boards stays at {0} here, which shows that the second "--boards" was not also read
             // as an option.
             o.program = {"x", "--boards", "3"};
         }},
        {{"run", "--", "-x", "--plot"},
         [](Options& o) {
             // The "--" itself is dropped, and after it even a word with a leading dash is the
             // program's name.
             o.program = {"-x", "--plot"};
         }},
        {{"run", "--boards", "5,3-4,3", "--", "x"},
         [](Options& o) {
             // The list comes out sorted and merged: 5, then 3 and 4, then 3 again give 3, 4, 5.
             o.boards = {3, 4, 5};
         }},
        {{"run", "--boards=2,2,1-2,2-2", "x"},
         [](Options& o) {
             // A range of one board, 2-2, is valid, and overlaps count once: 2, 2, 1 to 2 and 2
             // again leave 1 and 2.
             o.boards = {1, 2};
         }},
        {{"run", "--boards", "3", "--boards", "1", "x"}, [](Options& o) { o.boards = {1}; }},
        {{"run", "--boards", "0-15", "x"},
         [](Options& o) {
             // The loop below appends, so the default board 0 has to go first or it would be
             // listed twice.
             o.boards.clear();
             for (int b = 0; b < 16; ++b) o.boards.push_back(b);
         }},
        {{"run", "--velocity=2.5e3", "--acceleration", "0x10", "x"},
         [](Options& o) {
             // Speeds accept exponents and hexadecimal: 2.5e3 is 2500 and 0x10 is 16. The buffer
             // size does not, as the refused '0x10' among the bad lines shows.
             o.limits.velocity = 2500;
             o.limits.acceleration = 16;
         }},
        {{"run", "--download-rate", "+20", "--download-buffer=65536", "x"},
         [](Options& o) {
             // The rate may carry a plus sign, which the buffer size refuses. 65536 is the largest
             // buffer accepted; 65537 is among the bad lines.
             o.download_rate = 20;
             o.download_buffer = 65536;
         }},
        {{"run", "--reply-57", "single", "x"}, [](Options& o) { o.reply_57 = vmrsim::ReplyKind::get_single; }},
        {{"run", "--reply-57=long", "x"}, [](Options& o) { o.reply_57 = vmrsim::ReplyKind::get_long; }},
        {{"run", "--transcript", "-", "--plot=p.svg", "x"},
         [](Options& o) {
             o.transcript = "-";
             o.plot = "p.svg";
         }},
        // A value may look like an option.
        {{"run", "--transcript", "--plot", "x"}, [](Options& o) { o.transcript = "--plot"; }},
        {{"run", "--fault", "hold-mailbox", "--fault=slow-intake", "--fault", "busy-at-start", "x"},
         [](Options& o) {
             // These are the values a fault takes when none is written: the first packet, 0.02
             // seconds, and -1, which lies outside the 0 to 3600 that can be typed and so stands
             // apart from every given time.
             o.faults.hold_mailbox = 1;
             o.faults.slow_intake = 0.02;
             o.faults.busy_at_start = -1;
         }},
        {{"run", "--fault=hold-mailbox=3", "--fault", "slow-intake=5", "--fault", "busy-at-start=2.5", "x"},
         [](Options& o) {
             // The option counts slow-intake in milliseconds but the field holds seconds, so 5
             // becomes 0.005. The time for busy-at-start is in seconds on both sides.
             o.faults.hold_mailbox = 3;
             o.faults.slow_intake = 0.005;
             o.faults.busy_at_start = 2.5;
         }},
        {{"run", "--fault", "short-reply", "--fault", "no-reply", "--fault", "long-reply", "--fault", "never-ready",
          "--fault", "all-bytes", "x"},
         [](Options& o) {
             // Repeated --fault options add up, whereas a second --boards replaces the first.
             o.faults.short_reply = o.faults.no_reply = o.faults.long_reply = true;
             o.faults.never_ready = o.faults.all_bytes = true;
         }},
        {{"serve", "--memory", "/r"},
         [](Options& o) {
             // Serve has no program, so the "x" of the default run must be cleared; boards keeps
             // its default of 0.
             o.command = Options::Command::serve;
             o.memory = "/r";
             o.program.clear();
         }},
        {{"serve", "--memory=/r", "--boards", "7"},
         [](Options& o) {
             o.command = Options::Command::serve;
             o.memory = "/r";
             o.boards = {7};
             o.program.clear();
         }},
        // plot: its picture by default beside the file, with .svg for the extension
        {{"plot", "d/house.hpgl"},
         [](Options& o) {
             // Just the extension is exchanged and the directory stays: d/house.hpgl gives
             // d/house.svg.
             o.command = Options::Command::plot;
             o.load_file = "d/house.hpgl";
             o.out = "d/house.svg";
             o.program.clear();
         }},
        {{"plot", "a.b/plt", "--out=p.svg"},
         [](Options& o) {
             o.command = Options::Command::plot;
             o.load_file = "a.b/plt";
             o.out = "p.svg";
             o.program.clear();
         }},
        {{"plot", "--out", "p.svg", "--", "-.plt"},
         [](Options& o) {
             // Without the "--", the leading dash would make this file name an option.
             o.command = Options::Command::plot;
             o.load_file = "-.plt";
             o.out = "p.svg";
             o.program.clear();
         }},
        {{"plot", ".plt"},
         [](Options& o) {
             // A dot that starts the name does not begin an extension, so .svg is appended and
             // nothing is cut off.
             o.command = Options::Command::plot;
             o.load_file = ".plt";
             o.out = ".plt.svg";
             o.program.clear();
         }},
    };
    for (const Case& c : cases) {
        // Fields that neither the three lines below nor the case sets hold the type's own defaults
        // on both sides of the comparison.
        Options expected;
        expected.command = Options::Command::run;
        expected.boards = {0};
        expected.program = {"x"};
        c.expected(expected);
        Options parsed;
        std::string error;
        const std::string line = testing::PrintToString(c.arguments);
        // A refused line ends the whole test here, since the comparison after it would mean
        // nothing; a mere difference in the result lets the remaining cases run.
        ASSERT_TRUE(parse(c.arguments, parsed, error)) << line << ": " << error;
        EXPECT_EQ(describe(parsed), describe(expected)) << line;
    }
}

// Help and version win as soon as they are reached: "--frob" after --help is not refused, and
// serve is not asked for its missing --memory. Only the command is compared, so the other fields
// are left open.
TEST(Options, HelpAndVersionEndTheCommandLine) {
    struct Case {
        std::vector<std::string> arguments;
        Options::Command command;
    };
    const Case cases[] = {
        {{"--help"}, Options::Command::help},
        {{"-h"}, Options::Command::help},
        {{"help"}, Options::Command::help},
        {{"--version"}, Options::Command::version},
        {{"run", "-h"}, Options::Command::help},
        {{"serve", "--boards", "3", "--help"}, Options::Command::help},
        {{"--help", "--frob"}, Options::Command::help},
    };
    for (const Case& c : cases) {
        Options parsed;
        std::string error;
        const std::string line = testing::PrintToString(c.arguments);
        ASSERT_TRUE(parse(c.arguments, parsed, error)) << line << ": " << error;
        EXPECT_EQ(parsed.command, c.command) << line;
    }
}

// Each line must be refused with exactly the given text, so a reworded message in the parser needs
// the same change here.
TEST(Options, BadCommandLinesGetOneLineOfExplanation) {
    // The shared openings of three messages; each case appends the value in quotes just as it was
    // typed, blanks and empty values included.
    const std::string boards = "--boards needs board numbers 0 to 15 such as 0 or 0,2-3, not ";
    // The same text answers zero, text that is no number, infinity, nan and 1e999, which is too
    // large for a double.
    const std::string velocity = "--velocity needs a speed above 0 (units per second), not ";
    // The twenty nines exceed 64 bits and must get this message too, not wrap round to some
    // accepted size.
    const std::string buffer = "--download-buffer needs 1 to 65536 bytes, not ";
    // The first case is an empty command line. The cases with /nonexistent and /dev/null end in
    // the system's own error text, so they rely on the first being absent, the second being no
    // directory, and on English messages.
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{}, "no command given: use 'run', 'serve' or 'plot'"},
        {{"fly"}, "unknown command 'fly': use 'run', 'serve' or 'plot'"},
        {{"--boards", "3"}, "unknown command '--boards': use 'run', 'serve' or 'plot'"},
        {{"run"}, "run needs a program: vmrsim run [OPTIONS] -- PROGRAM [ARGS...]"},
        {{"run", "--"}, "run needs a program: vmrsim run [OPTIONS] -- PROGRAM [ARGS...]"},
        {{"run", "--boards", "1"}, "run needs a program: vmrsim run [OPTIONS] -- PROGRAM [ARGS...]"},
        {{"serve"}, "serve needs --memory PATH"},
        {{"serve", "--boards", "1"}, "serve needs --memory PATH"},
        {{"serve", "--memory"}, "option --memory needs a value"},
        {{"serve", "--memory="}, "--memory needs a file name"},
        {{"serve", "--memory", "/r", "prog"}, "unexpected argument 'prog'"},
        {{"serve", "--memory", "/r", "--", "prog"}, "serve runs no program; use 'vmrsim run' for that"},
        {{"run", "--memory", "/r", "x"}, "--memory belongs to 'serve'; 'run' makes its own region file"},
        {{"run", "--boards"}, "option --boards needs a value"},
        {{"run", "--fault"}, "option --fault needs a value"},
        {{"run", "--frobnicate", "x"}, "unknown option '--frobnicate'"},
        {{"run", "--frob=1", "x"}, "unknown option '--frob'"},
        {{"run", "--help=1", "x"}, "unknown option '--help'"},
        {{"run", "--boards-", "x"}, "unknown option '--boards-'"},
        {{"run", "-v", "x"}, "unknown option '-v'"},
        {{"run", "-boards", "1", "x"}, "unknown option '-boards'"},
        {{"serve", "--memory", "/r", "-"}, "unexpected argument '-'"},
        {{"run", "--boards", "5-3", "x"}, boards + "'5-3'"},
        {{"run", "--boards", "16", "x"}, boards + "'16'"},
        {{"run", "--boards", "0-16", "x"}, boards + "'0-16'"},
        {{"run", "--boards", "-3", "x"}, boards + "'-3'"},
        {{"run", "--boards", "3-", "x"}, boards + "'3-'"},
        {{"run", "--boards", "1--2", "x"}, boards + "'1--2'"},
        {{"run", "--boards", "1,", "x"}, boards + "'1,'"},
        {{"run", "--boards", "", "x"}, boards + "''"},
        {{"run", "--boards", "+1", "x"}, boards + "'+1'"},
        {{"run", "--boards", " 1", "x"}, boards + "' 1'"},
        {{"run", "--boards", "1.0", "x"}, boards + "'1.0'"},
        {{"run", "--boards", "0x1", "x"}, boards + "'0x1'"},
        {{"run", "--velocity", "0", "x"}, velocity + "'0'"},
        {{"run", "--velocity", "inf", "x"}, velocity + "'inf'"},
        {{"run", "--velocity", "nan", "x"}, velocity + "'nan'"},
        {{"run", "--velocity", "1e999", "x"}, velocity + "'1e999'"},
        {{"run", "--velocity", " 5", "x"}, velocity + "' 5'"},
        {{"run", "--velocity", "5 ", "x"}, velocity + "'5 '"},
        {{"run", "--velocity", "5x", "x"}, velocity + "'5x'"},
        {{"run", "--velocity=", "x"}, velocity + "''"},
        {{"run", "--acceleration", "-1", "x"},
         "--acceleration needs a value above 0 (units per second squared), not '-1'"},
        {{"run", "--download-rate", "0.5", "x"}, "--download-rate needs 1 or more bytes per second, not '0.5'"},
        {{"run", "--download-buffer", "0", "x"}, buffer + "'0'"},
        {{"run", "--download-buffer", "65537", "x"}, buffer + "'65537'"},
        {{"run", "--download-buffer", "+5", "x"}, buffer + "'+5'"},
        {{"run", "--download-buffer", "0x10", "x"}, buffer + "'0x10'"},
        {{"run", "--download-buffer", "1.5", "x"}, buffer + "'1.5'"},
        {{"run", "--download-buffer", "99999999999999999999", "x"}, buffer + "'99999999999999999999'"},
        {{"run", "--reply-57", "double", "x"}, "--reply-57 needs long, single or real, not 'double'"},
        {{"run", "--reply-57", "Long", "x"}, "--reply-57 needs long, single or real, not 'Long'"},
        {{"run", "--transcript=", "x"}, "--transcript needs a file name, or - for standard error"},
        {{"run", "--plot", "", "x"}, "--plot needs a file name"},
        {{"run", "--plot", "/nonexistent/p.svg", "x"},
         "--plot /nonexistent/p.svg: cannot write into /nonexistent: No such file or directory"},
        {{"serve", "--memory", "/r", "--plot", "/dev/null/p.svg"},
         "--plot /dev/null/p.svg: cannot write into /dev/null: Not a directory"},
        {{"plot", "a", "--out", "/nonexistent/p.svg"},
         "--out /nonexistent/p.svg: cannot write into /nonexistent: No such file or directory"},
        {{"plot"}, "plot needs a file: vmrsim plot FILE [--out FILE.svg]"},
        {{"plot", "a", "b"}, "plot draws one file, not 'a' and 'b'"},
        {{"plot", "a", "--boards", "1"}, "--boards belongs to 'run' and 'serve'; 'plot' takes only --out"},
        {{"plot", "a", "--out="}, "--out needs a file name"},
        {{"plot", "p.svg"}, "the picture of p.svg would replace it: name another with --out"},
        {{"plot", "a", "--out", "a"}, "the picture of a would replace it: name another with --out"},
        {{"run", "--out", "p.svg", "x"}, "--out belongs to 'plot'; 'run' and 'serve' write their pictures with --plot"},
        {{"run", "--fault", "gremlins", "x"},
         "unknown fault 'gremlins' (known: hold-mailbox, short-reply, no-reply, long-reply, busy-at-start, "
         "never-ready, slow-intake, all-bytes)"},
        {{"run", "--fault", "", "x"},
         "unknown fault '' (known: hold-mailbox, short-reply, no-reply, long-reply, busy-at-start, never-ready, "
         "slow-intake, all-bytes)"},
        {{"run", "--fault", "short-reply=1", "x"}, "fault 'short-reply' takes no value"},
        {{"run", "--fault", "all-bytes=", "x"}, "fault 'all-bytes' takes no value"},
        {{"run", "--fault", "hold-mailbox=0", "x"}, "--fault hold-mailbox=N needs a packet number from 1 on, not '0'"},
        {{"run", "--fault", "hold-mailbox=", "x"}, "--fault hold-mailbox=N needs a packet number from 1 on, not ''"},
        {{"run", "--fault", "busy-at-start=3601", "x"},
         "--fault busy-at-start=SECONDS needs 0 to 3600 seconds, not '3601'"},
        {{"run", "--fault", "slow-intake=x", "x"}, "--fault slow-intake=MS needs 0 to 60000 milliseconds, not 'x'"},
    };
    for (const auto& [arguments, expected] : cases) {
        Options parsed;
        std::string error;
        const std::string line = testing::PrintToString(arguments);
        // Both checks let the loop go on, so one run reports every line that is wrongly accepted
        // or explained differently.
        EXPECT_FALSE(parse(arguments, parsed, error)) << line;
        EXPECT_EQ(error, expected) << line;
    }
}

}  // namespace
