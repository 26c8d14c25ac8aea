// The host's trace (VMR_TRACE) of the real programs against vmrsim, beside vmrsim's own
// transcript of the same run: what the host says it handed over and took is what the
// board says it took and sent.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>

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

TEST(HostTrace, EachProgramTracesWhatTheBoardRecords) {
    const std::string commands = "version\r\nmove 1 250 ; the first command of a line only\r\npos 1\r\n";
    const struct {
        const char* name;
        std::vector<std::string> program;
        std::string input;
    } cases[] = {
        {"onemove", {PROGRAM_onemove}, ""},
        {"tenmoves", {PROGRAM_tenmoves}, "\n"},
        {"control", {PROGRAM_control, "/T", "commands.txt"}, ""},
    };
    for (const auto& c : cases) {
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
    EXPECT_EQ(lines, 5u);  // four packets, one reply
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

}  // namespace
