// tenmoves as a user runs it: the real program against a board in another process.

#include <gtest/gtest.h>

#include <bit>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstring>
#include <optional>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/board_process.hpp"
#include "support/program_output.hpp"

namespace {

using vmrtest::bytes_of;
using vmrtest::hex;
using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

const std::string& banner = vmrtest::tenmoves_banner;
const std::string& header = vmrtest::tenmoves_header;

double real_in(const Bytes& packet) {
    std::uint64_t bits = 0;
    for (int i = 7; i >= 0; --i) bits = bits << 8 | packet.at(2 + static_cast<std::size_t>(i));
    return std::bit_cast<double>(bits);
}

// A board whose axis moves as told: 0x13 zeroes it, 0x15 moves it by its real, and both
// 0x52 and 0x59 report where it is. A packet with opcode `hold` is recorded but never
// taken, which keeps the program waiting in that send or the reply after it.
void motion_board(volatile std::uint8_t* region, vmrtest::SharedLog& log, int hold = -1) {
    double position = 0;
    vmrtest::serve_packets(region, 0, log, [&position, hold](const Bytes& packet) {
        if (packet[0] == hold) pause();
        if (packet[0] == 0x13) position = 0;
        if (packet[0] == 0x15) position += real_in(packet);
        if (packet[0] == 0x52 || packet[0] == 0x59) return vmrtest::real_reply(packet, position);
        return Bytes{};
    });
}

std::vector<Bytes> expected_packets() {
    std::vector<Bytes> packets{bytes_of({0x13, 0x61})};
    for (int pass = 0; pass < 10; ++pass) {
        packets.push_back(bytes_of({0x15, 0x21, 0x00, 0x00, 0x00, 0x00, 0x00, 0x40, 0x8F, 0x40}));
        packets.push_back(bytes_of({0x69, 0x21, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xF0, 0x3F}));
        packets.push_back(bytes_of({0x52, 0x01, 0x01, 0x00, 0x00, 0x00}));
        packets.push_back(bytes_of({0x59, 0x01, 0x01, 0x00, 0x00, 0x00}));
    }
    return packets;
}

std::string hex_lines(const std::vector<Bytes>& packets) {
    std::string text;
    for (const Bytes& packet : packets) text += hex(packet) + "\n";
    return text;
}

TEST(Tenmoves, AfterEnterMakesTenMovesAndPrintsBothValuesOfEach) {
    // Text typed before Enter has no effect; an empty input passes the prompt at once.
    for (const std::string input : {"go on, please\n", ""}) {
        vmrtest::RegionFile region;
        vmrtest::BoardProcess board(
            region, [](volatile std::uint8_t* bytes, vmrtest::SharedLog& log) { motion_board(bytes, log); });
        const vmrtest::RunResult run = vmrtest::run_program({PROGRAM_tenmoves}, region.path(), input, 20s);
        board.stop();
        EXPECT_EQ(run.exit_code, 0) << "input \"" << input << "\"";
        EXPECT_EQ(run.out, banner + header + vmrtest::tenmoves_moves_as_told()) << "input \"" << input << "\"";
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(hex_lines(vmrtest::packets_in(board.log())), hex_lines(expected_packets()));
    }
}

TEST(Tenmoves, PrintsWhatTheBoardReportsInItsColumns) {
    // "Pos." is the reply to 0x52, "Opt." the reply to 0x59; a missing reply shows as 0.
    const struct {
        double position;
        bool answer_59;
        double measured;
        const char* line;
    } cases[] = {
        {1250.0, true, -500.0, "Axis 1:  1.3E+0003 , -5.0E+0002\r\n"},
        {std::nan(""), false, 0.0, "Axis 1:    NAN ,  0.0E+0000\r\n"},
        {-HUGE_VAL, true, 99999.0, "Axis 1:   -INF ,  1.0E+0005\r\n"},
    };
    for (const auto& c : cases) {
        vmrtest::RegionFile region;
        vmrtest::BoardProcess board(region, [&c](volatile std::uint8_t* bytes, vmrtest::SharedLog& log) {
            vmrtest::serve_packets(bytes, 0, log, [&c](const Bytes& packet) {
                if (packet[0] == 0x52) return vmrtest::real_reply(packet, c.position);
                if (packet[0] == 0x59 && c.answer_59) return vmrtest::real_reply(packet, c.measured);
                return Bytes{};
            });
        });
        const vmrtest::RunResult run = vmrtest::run_program({PROGRAM_tenmoves}, region.path(), "\n", 20s);
        EXPECT_EQ(run.exit_code, 0);
        std::string lines;
        for (int pass = 0; pass < 10; ++pass) lines += c.line;
        EXPECT_EQ(run.out, banner + header + lines);
    }
}

// A run with standard input kept open, for what happens while the program waits.
struct OpenRun {
    pid_t pid = -1;
    int input = -1;
    int output = -1;
    int errors = -1;
    std::string out;
    std::string err;
};

OpenRun start_open(const std::string& region_path, bool nonblocking_input = false) {
    int in_pipe[2], out_pipe[2], err_pipe[2];
    if (pipe2(in_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0)
        std::abort();
    std::fflush(nullptr);
    OpenRun run;
    run.pid = fork();
    if (run.pid < 0) std::abort();
    if (run.pid == 0) {
        dup2(in_pipe[0], STDIN_FILENO);
        dup2(out_pipe[1], STDOUT_FILENO);
        dup2(err_pipe[1], STDERR_FILENO);
        if (nonblocking_input) fcntl(STDIN_FILENO, F_SETFL, O_NONBLOCK);
        setenv("VMR_MEMORY", region_path.c_str(), 1);
        execl(PROGRAM_tenmoves, PROGRAM_tenmoves, static_cast<char*>(nullptr));
        _exit(127);
    }
    close(in_pipe[0]);
    close(out_pipe[1]);
    close(err_pipe[1]);
    run.input = in_pipe[1];
    run.output = out_pipe[0];
    run.errors = err_pipe[0];
    return run;
}

// Collects standard output until it reads `expected` or the time is up.
bool output_reaches(OpenRun& run, const std::string& expected, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (run.out.size() < expected.size()) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd fd{run.output, POLLIN, 0};
        if (left.count() <= 0 || poll(&fd, 1, static_cast<int>(left.count())) <= 0) return false;
        char buffer[4096];
        const ssize_t n = read(run.output, buffer, sizeof buffer);
        if (n <= 0) return false;
        run.out.append(buffer, static_cast<std::size_t>(n));
    }
    return run.out == expected;
}

// Waits until `deadline` for the program to end and returns its wait status; one that
// has not ended by then is killed, and nothing is returned.
std::optional<int> reap_by(pid_t pid, std::chrono::steady_clock::time_point deadline) {
    int status = 0;
    pid_t ended = 0;
    while ((ended = waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    if (ended == pid) return status;
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return std::nullopt;
}

// Sends Ctrl-C, collects the rest of the output, and returns the exit code (-1 if the
// program did not end in time and was killed).
int interrupt(OpenRun& run) {
    kill(run.pid, SIGINT);
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    for (int* fd : {&run.output, &run.errors}) {
        std::string& sink = fd == &run.output ? run.out : run.err;
        for (;;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd p{*fd, POLLIN, 0};
            if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
            char buffer[4096];
            const ssize_t n = read(*fd, buffer, sizeof buffer);
            if (n <= 0) break;
            sink.append(buffer, static_cast<std::size_t>(n));
        }
        close(*fd);
    }
    // The pipes close a moment before the program can be reaped.
    const std::optional<int> status = reap_by(run.pid, deadline);
    close(run.input);
    return status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
}

TEST(Tenmoves, CtrlCAtThePromptEndsWith255AndNoMessage) {
    vmrtest::RegionFile region;
    vmrtest::BoardProcess board(
        region, [](volatile std::uint8_t* bytes, vmrtest::SharedLog& log) { motion_board(bytes, log); });
    OpenRun run = start_open(region.path());
    ASSERT_TRUE(write(run.input, "typed, no Enter", 15) == 15);
    ASSERT_TRUE(output_reaches(run, banner, 5s)) << run.out;
    std::this_thread::sleep_for(100ms);  // still waiting for the line: nothing sent
    EXPECT_TRUE(board.log().empty());
    EXPECT_EQ(interrupt(run), 255);
    EXPECT_EQ(run.out, banner);
    EXPECT_EQ(run.err, "");
}

TEST(Tenmoves, CtrlCWhileTheBoardHoldsARequestEndsWith255AndAHalfLineNeverShows) {
    // The board keeps the first 0x59 request: "Pos." has been read and formatted, but
    // the line goes out only in one piece with both values.
    vmrtest::RegionFile region;
    vmrtest::BoardProcess board(
        region, [](volatile std::uint8_t* bytes, vmrtest::SharedLog& log) { motion_board(bytes, log, 0x59); });
    OpenRun run = start_open(region.path());
    ASSERT_TRUE(write(run.input, "\n", 1) == 1);
    ASSERT_TRUE(output_reaches(run, banner + header, 5s)) << run.out;
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (vmrtest::packets_in(board.log()).size() < 5 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    ASSERT_EQ(vmrtest::packets_in(board.log()).size(), 5u);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(interrupt(run), 255);
    EXPECT_EQ(run.out, banner + header);
    EXPECT_EQ(run.err, "");
}

TEST(Tenmoves, AnInputHandedOverNonBlockingIsWaitedForNotReportedAsAFailure) {
    vmrtest::RegionFile region;
    vmrtest::BoardProcess board(
        region, [](volatile std::uint8_t* bytes, vmrtest::SharedLog& log) { motion_board(bytes, log); });
    OpenRun run = start_open(region.path(), true);
    std::signal(SIGPIPE, SIG_IGN);  // a program that gave up must fail this test, not end it
    ASSERT_TRUE(output_reaches(run, banner, 5s)) << run.out;
    std::this_thread::sleep_for(100ms);  // nothing to read yet: the program must wait
    ASSERT_TRUE(write(run.input, "\n", 1) == 1);
    EXPECT_TRUE(output_reaches(run, banner + header + vmrtest::tenmoves_moves_as_told(), 20s)) << run.out;
    const std::optional<int> status = reap_by(run.pid, std::chrono::steady_clock::now() + 5s);
    EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << status.value_or(-1);
    char errors[256];
    const ssize_t got = read(run.errors, errors, sizeof errors);  // the program has ended: no wait
    EXPECT_EQ(std::string(errors, static_cast<std::size_t>(got > 0 ? got : 0)), "");
    for (const int fd : {run.input, run.output, run.errors}) close(fd);
}

TEST(Tenmoves, FailuresOfStandardInputAndOutputAreReported) {
    struct Case {
        std::string redirection;
        std::string message;
    };
    std::vector<Case> cases{{"</", "tenmoves: cannot read standard input: Is a directory\n"}};
    for (const vmrtest::OutputFailure& output : vmrtest::output_failures)
        cases.push_back({output.redirection, vmrtest::cannot_write_message("tenmoves", output.reason)});
    for (const Case& c : cases) {
        vmrtest::RegionFile region;
        vmrtest::BoardProcess board(
            region, [](volatile std::uint8_t* bytes, vmrtest::SharedLog& log) { motion_board(bytes, log); });
        const vmrtest::RunResult run = vmrtest::run_program(
            {"/bin/sh", "-c", std::string(PROGRAM_tenmoves) + " " + c.redirection}, region.path(), "\n", 20s);
        EXPECT_EQ(run.exit_code, 1) << c.redirection;
        EXPECT_EQ(run.err, c.message);
        EXPECT_TRUE(board.log().empty()) << "the board was reached after the failure";
    }
}

}  // namespace
