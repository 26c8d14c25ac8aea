// The host's trace (VMR_TRACE) of the real programs against vmrsim, beside vmrsim's own
// transcript of the same run: what the host says it handed over and took is what the
// board says it took and sent.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <filesystem>
#include <map>

#include <sys/stat.h>
#include <unistd.h>

#include "support/board_process.hpp"
#include "support/program_output.hpp"
#include "support/temp_dir.hpp"
#include "support/transcript.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string vmrsim = PROGRAM_vmrsim;

// The events of the four kinds that both sides record, as "EVENT HEX..." lines, in order.
// Packets and replies alternate with the host waiting in between, so their order is
// one; a character the host writes and one the board sends race each other, so each of
// those two kinds is its own sequence.
struct Exchange {
    std::vector<std::string> binary;  // packet and reply lines
    std::vector<std::string> in, out;
};

Exchange exchange_of(const std::string& text) {
    Exchange exchange;
    vmrtest::for_each_event(text, [&](const vmrtest::TranscriptEvent& event) {
        const std::string line =
            std::to_string(event.board) + " " + std::string(event.name) + " " + vmrtest::hex(event.bytes);
        if (event.name == "packet" || event.name == "reply") exchange.binary.push_back(line);
        if (event.name == "char") exchange.in.push_back(line);
        if (event.name == "out") exchange.out.push_back(line);
    });
    return exchange;
}

struct Traced {
    vmrtest::RunResult result;
    std::string trace, transcript;
};

// Runs `program` under `vmrsim run --transcript` in a private directory that holds
// `commands.txt` (the console tools take files by relative names), with VMR_TRACE naming
// `trace_path`, or a file of the test's own.
Traced run_traced(const std::vector<std::string>& program, const std::string& input = {},
                  const std::string& trace_path = {}, const std::string& commands = {}) {
    vmrtest::TempDir place;
    vmrtest::write_file(place.path() / "commands.txt", commands);
    const std::string trace = trace_path.empty() ? (place.path() / "host.trace").string() : trace_path;
    const std::string transcript = (place.path() / "board.transcript").string();
    std::vector<std::string> argv{
        "/usr/bin/env", "VMR_TRACE=" + trace, vmrsim, "run", "--transcript", transcript, "--velocity",
        "1e7",          "--acceleration",     "1e10", "--"};
    argv.insert(argv.end(), program.begin(), program.end());
    Traced traced;
    // The programs run in the private directory, where the command files are named.
    const fs::path before = fs::current_path();
    fs::current_path(place.path());
    traced.result = vmrtest::run_program(argv, "", input, 60s);
    fs::current_path(before);
    if (fs::is_regular_file(trace)) traced.trace = vmrtest::read_file(trace);
    traced.transcript = vmrtest::read_file(transcript);
    return traced;
}

// The programs whose sessions are traced and played back, and control's command file
// (the first command of each line goes to the board: its words apart by commas).
const std::string commands = "version\r\nmove,1,250 ; moves axis 1\r\npos,1\r\n";
const struct ProgramCase {
    const char* name;
    std::vector<std::string> program;
    std::string input;
} program_cases[] = {
    {"onemove", {PROGRAM_onemove}, ""},
    {"tenmoves", {PROGRAM_tenmoves}, "\n"},
    {"control", {PROGRAM_control, "/T", "commands.txt"}, ""},
};

TEST(HostTrace, EachProgramTracesWhatTheBoardRecords) {
    for (const auto& c : program_cases) {
        SCOPED_TRACE(c.name);
        const Traced traced = run_traced(c.program, c.input, {}, commands);
        EXPECT_EQ(traced.result.exit_code, 0) << traced.result.err;
        ASSERT_EQ(traced.trace.rfind("# ", 0), 0u) << "the trace begins with its heading";
        const Exchange host = exchange_of(traced.trace), board = exchange_of(traced.transcript);
        EXPECT_FALSE(host.binary.empty() && host.in.empty());
        EXPECT_EQ(host.binary, board.binary);
        EXPECT_EQ(host.in, board.in);
        EXPECT_EQ(host.out, board.out);
    }
}

TEST(HostTrace, TimesCountUpFromTheFirstAccessInMicroseconds) {
    const Traced traced = run_traced({PROGRAM_onemove});
    double last = 0;
    std::size_t lines = 0;
    vmrtest::for_each_event(traced.trace, [&](const vmrtest::TranscriptEvent& event) {
        EXPECT_GE(event.time, last) << "line " << event.line;
        last = event.time;
        ++lines;
    });
    EXPECT_EQ(lines, 5u);   // four packets, one reply
    EXPECT_GT(last, 0.01);  // the reply comes after the move, which takes a while even on fast axes
    EXPECT_LT(last, 10.0);
    for (std::size_t at = traced.trace.find('\n') + 1; at < traced.trace.size(); at = traced.trace.find('\n', at) + 1)
        EXPECT_EQ(traced.trace.find_first_not_of("0123456789", at), traced.trace.find('.', at))
            << "seconds, a point, then six decimals";
}

TEST(HostTrace, ATraceThatCannotBeWrittenIsOneLineAndTheProgramRunsOn) {
    const Traced traced = run_traced({PROGRAM_onemove}, "", "/nonexistent/dir/host.trace");
    EXPECT_EQ(traced.result.exit_code, 0);
    EXPECT_EQ(traced.result.out, vmrtest::onemove_banner + "AXIS  1  :  10000 \r\n");
    EXPECT_EQ(traced.result.err,
              "onemove: cannot write trace /nonexistent/dir/host.trace: No such file or directory; the program runs "
              "on without it\n");

    // A trace that fills up stops with one line; the program still runs to its end.
    const Traced full = run_traced({PROGRAM_onemove}, "", "/dev/full");
    EXPECT_EQ(full.result.exit_code, 0);
    EXPECT_EQ(full.result.out, vmrtest::onemove_banner + "AXIS  1  :  10000 \r\n");
    EXPECT_EQ(full.result.err,
              "onemove: cannot write trace /dev/full: No space left on device; the program runs on without it\n");
}

// A name that someone else has prepared at VMR_TRACE (a shared /tmp): the trace is not
// written through it, the file it leads to keeps its bytes, and the program runs on.
TEST(HostTrace, ATraceIsNeverWrittenThroughALinkIntoAFifoOrOverAnotherUsersFile) {
    const struct {
        const char* name;
        std::function<void(const fs::path& trace, const fs::path& target)> prepare;
        const char* reason;
        bool needs_root;
    } cases[] = {
        {"a link", [](const fs::path& trace, const fs::path& target) { fs::create_symlink(target, trace); },
         "it is a symbolic link", false},
        {"a fifo", [](const fs::path& trace, const fs::path&) { ASSERT_EQ(mkfifo(trace.c_str(), 0600), 0); },
         "it is not a regular file", false},
        {"another user's file",
         [](const fs::path& trace, const fs::path& target) {
             fs::rename(target, trace);
             ASSERT_EQ(chown(trace.c_str(), 65534, 65534), 0);
         },
         "it belongs to another user", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needs_root && geteuid() != 0) continue;
        vmrtest::TempDir place;
        const fs::path trace = place.path() / "host.trace", target = place.path() / "precious";
        vmrtest::write_file(target, "keep me\n");
        c.prepare(trace, target);
        const Traced traced = run_traced({PROGRAM_onemove}, "", trace.string());
        EXPECT_FALSE(traced.result.timed_out);
        EXPECT_EQ(traced.result.exit_code, 0);
        EXPECT_EQ(traced.result.out, vmrtest::onemove_banner + "AXIS  1  :  10000 \r\n");
        EXPECT_EQ(traced.result.err, "onemove: cannot write trace " + trace.string() + ": " + c.reason +
                                         "; the program runs on without it\n");
        EXPECT_EQ(vmrtest::read_file(fs::exists(target) ? target : trace), "keep me\n");
    }
}

// VMR_TRACE naming the region file itself (VMR_TRACE=$VMR_MEMORY): refused before
// anything of the region is lost, and the program runs on the region as it is.
TEST(HostTrace, ATraceAtTheRegionFileIsRefusedAndTheRegionStaysWhole) {
    vmrtest::RegionFile region;
    vmrtest::BoardProcess board(region, [](volatile std::uint8_t* bytes, vmrtest::SharedLog& log) {
        vmrtest::serve_packets(
            bytes, 0, log, [](const std::vector<std::uint8_t>& packet) { return vmrtest::real_reply(packet, 250.0); });
    });
    const auto result =
        vmrtest::run_program({"/usr/bin/env", "VMR_TRACE=" + region.path(), PROGRAM_onemove}, region.path(), "", 60s);
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.out, vmrtest::onemove_banner + "AXIS  1  :  250 \r\n");
    EXPECT_EQ(result.err, "onemove: cannot write trace " + region.path() +
                              ": it is the board memory; the program runs on without it\n");
    EXPECT_EQ(fs::file_size(region.path()), 65536u);
    EXPECT_EQ(vmrtest::packets_in(board.log()).size(), 4u);
}

// ---- A recorded session played back: vmrsim run --expect TRACE ----

// Runs `program` under `vmrsim run --expect` with `trace` as the recording, in a private
// directory holding `commands.txt`.
vmrtest::RunResult play_back(const std::string& trace, const std::vector<std::string>& program,
                             const std::string& input = {}, const std::string& commands = {}) {
    vmrtest::TempDir place;
    vmrtest::write_file(place.path() / "session.trace", trace);
    vmrtest::write_file(place.path() / "commands.txt", commands);
    std::vector<std::string> argv{vmrsim, "run", "--expect", (place.path() / "session.trace").string(), "--"};
    argv.insert(argv.end(), program.begin(), program.end());
    const fs::path before = fs::current_path();
    fs::current_path(place.path());
    vmrtest::RunResult result = vmrtest::run_program(argv, "", input, 60s);
    fs::current_path(before);
    return result;
}

// The trace's text with line `number` (from 1) changed by `change`.
std::string with_line(const std::string& text, std::size_t number,
                      const std::function<std::string(std::string)>& change) {
    std::string out;
    std::size_t at = 0;
    for (std::size_t line = 1; at < text.size(); ++line) {
        const std::size_t end = text.find('\n', at);
        const std::string current = text.substr(at, end - at);
        out += line == number ? change(current) : current;
        out += '\n';
        at = end == std::string::npos ? text.size() : end + 1;
    }
    return out;
}

// The line number of the `nth` line (from 1) that holds `what`.
std::size_t line_of(const std::string& text, const std::string& what, int nth = 1) {
    std::size_t line = 1;
    for (std::size_t at = 0; at < text.size(); ++line) {
        const std::size_t end = text.find('\n', at);
        if (text.substr(at, end - at).find(what) != std::string::npos && --nth == 0) return line;
        at = end == std::string::npos ? text.size() : end + 1;
    }
    return 0;
}

TEST(PlayBack, EachTracePassesAgainstTheProgramThatMadeIt) {
    for (const auto& c : program_cases) {
        SCOPED_TRACE(c.name);
        const Traced recorded = run_traced(c.program, c.input, {}, commands);
        ASSERT_EQ(recorded.result.exit_code, 0) << recorded.result.err;
        for (const std::string* recording : {&recorded.trace, &recorded.transcript}) {
            const auto played = play_back(*recording, c.program, c.input, commands);
            EXPECT_EQ(played.exit_code, 0) << played.err;
            EXPECT_EQ(played.err, "");
            EXPECT_EQ(played.out, recorded.result.out) << "the program sees what it saw when recorded";
        }
    }
}

// What follows "vmrsim: .../session.trace:" in the one line a difference gives.
std::string difference(const vmrtest::RunResult& played) {
    const std::string mark = "session.trace:";
    const std::size_t at = played.err.find(mark);
    EXPECT_EQ(played.err.rfind("vmrsim: ", 0), 0u) << played.err;
    EXPECT_EQ(std::count(played.err.begin(), played.err.end(), '\n'), 1) << played.err;
    return at == std::string::npos ? played.err : played.err.substr(at + mark.size());
}

std::size_t line_count(const std::string& text) {
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

TEST(PlayBack, AProgramThatDoesOtherwiseIsCaughtAtTheRightLine) {
    const Traced onemove = run_traced({PROGRAM_onemove});
    const std::size_t move = line_of(onemove.trace, " packet 15 ");
    ASSERT_GT(move, 0u);
    const Traced control = run_traced({PROGRAM_control, "/T", "commands.txt"}, "", {}, commands);
    // control sends the first command of each line; the 's' of "pos" is its second 's'.
    const std::size_t s_of_pos = line_of(control.trace, " char 73", 2);
    ASSERT_GT(s_of_pos, 0u);
    const struct {
        const char* name;
        std::string trace;
        std::vector<std::string> program;
        std::string commands;
        std::string difference;
    } cases[] = {
        {"a different move",
         with_line(onemove.trace, move,
                   [](std::string line) { return line.replace(line.find("88 C3 40"), 8, "40 8F 40"); }),
         {PROGRAM_onemove},
         commands,
         std::to_string(move) +
             ": expected packet 15 21 00 00 00 00 00 40 8F 40, came packet 15 21 00 00 00 00 00 88 C3 40\n"},
        {"one packet fewer",
         onemove.trace + "9.000000 0 packet 13 61\n",
         {PROGRAM_onemove},
         commands,
         std::to_string(line_count(onemove.trace) + 1) + ": expected packet 13 61, came the program's end\n"},
        {"a changed command file",
         control.trace,
         {PROGRAM_control, "/T", "commands.txt"},
         "version\r\nmove,1,250\r\npot,1\r\n",
         std::to_string(s_of_pos) + ": expected char 73, came char 74\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto played = play_back(c.trace, c.program, "", c.commands);
        EXPECT_EQ(played.exit_code, 3) << played.err;
        EXPECT_EQ(difference(played), c.difference);
    }
}

TEST(PlayBack, TheProgramSeesTheRecordedReplies) {
    const Traced onemove = run_traced({PROGRAM_onemove});
    const std::size_t reply = line_of(onemove.trace, " reply 52 ");
    ASSERT_GT(reply, 0u);
    // 1234.5 is 00 00 00 00 00 4A 93 40 in the reply's double.
    const std::string edited = with_line(onemove.trace, reply, [](std::string line) {
        return line.replace(line.find("00 00 00 00 00 88 C3 40"), 23, "00 00 00 00 00 4A 93 40");
    });
    const auto played = play_back(edited, {PROGRAM_onemove});
    EXPECT_EQ(played.exit_code, 0) << played.err;
    EXPECT_EQ(played.out, vmrtest::onemove_banner + "AXIS  1  :  1234.5 \r\n");
}

// `count` bytes as a trace writes them: " 00 01 02 ...".
std::string hex_bytes(std::size_t count) {
    std::vector<std::uint8_t> bytes(count);
    for (std::size_t i = 0; i < count; ++i) bytes[i] = static_cast<std::uint8_t>(i);
    return " " + vmrtest::hex(bytes);
}

TEST(PlayBack, ATraceThatIsNotOneIsRefusedWithItsLineBeforeAnythingRuns) {
    const std::string head = "# a comment\n0.1 0 packet 13 61\n";
    const struct {
        const char* name;
        std::string trace;
        std::string line;  // after "session.trace:"
    } cases[] = {
        {"not a byte", head + "0.2 0 packet 1G\n", "3: '1G' is not a byte in two hex digits"},
        // A longer one would run past the mailbox into the next board's window.
        {"a reply too long", head + "0.2 0 reply" + hex_bytes(256) + "\n",
         "3: a reply of 256 bytes does not fit its mailbox (255 at most)"},
        {"a packet too long", head + "0.2 1 packet" + hex_bytes(256) + "\n0.3 1 reply 00\n",
         "3: a packet of 256 bytes does not fit its mailbox (255 at most)"},
        {"a line longer than any event", head + "0.2 0 out 41 ; " + std::string(2000, 'x') + "\n",
         "3: longer than any event can be (1789 characters)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto played = play_back(c.trace, {PROGRAM_onemove});
        EXPECT_EQ(played.exit_code, 1);
        EXPECT_NE(played.err.find("session.trace:" + c.line + "\n"), std::string::npos) << played.err;
        EXPECT_EQ(played.out, "") << "the program is not run";
    }
    // The longest that fits is played as it is.
    const auto longest = play_back(head + "0.2 0 reply" + hex_bytes(255) + "\n", {PROGRAM_onemove});
    EXPECT_EQ(longest.err.find("session.trace:3"), std::string::npos) << longest.err;
}

// A file with no line end in it is not taken whole: a gigabyte of zero bytes (a sparse file,
// which costs no disk) are refused at their first line.
TEST(PlayBack, ATraceWithoutLineEndsIsRefusedAtOnce) {
    vmrtest::TempDir place;
    const fs::path trace = place.path() / "zeros.trace";
    vmrtest::write_file(trace, "");
    fs::resize_file(trace, std::uintmax_t{1} << 30);
    const auto played =
        vmrtest::run_program({vmrsim, "run", "--expect", trace.string(), "--", PROGRAM_onemove}, "", "", 60s);
    EXPECT_EQ(played.exit_code, 1);
    EXPECT_EQ(played.err, "vmrsim: trace " + trace.string() + ":1: longer than any event can be (1789 characters)\n");
    EXPECT_EQ(played.out, "");
}

// The sessions in examples/ stay what the programs do.
TEST(PlayBack, TheExampleSessionsPass) {
    const struct {
        const char* trace;
        std::vector<std::string> program;
    } cases[] = {
        {"onemove.trace", {PROGRAM_onemove}},
        {"control.trace", {PROGRAM_control, "/T", "commands.txt"}},
    };
    const fs::path before = fs::current_path();
    fs::current_path(EXAMPLES_DIR);  // control takes the command file by a relative name
    for (const auto& c : cases) {
        SCOPED_TRACE(c.trace);
        std::vector<std::string> argv{vmrsim, "run", "--expect", c.trace, "--"};
        argv.insert(argv.end(), c.program.begin(), c.program.end());
        const auto played = vmrtest::run_program(argv, "", "", 60s);
        EXPECT_EQ(played.exit_code, 0) << played.err;
        EXPECT_EQ(played.err, "");
    }
    fs::current_path(before);
}

}  // namespace
