// onemove as a user runs it: the real program against a board in another process.

#include <gtest/gtest.h>

#include <bit>
#include <cmath>

#include "support/board_pace.hpp"
#include "support/board_process.hpp"
#include "support/program_output.hpp"

namespace {

using vmrtest::bytes_of;
using vmrtest::hex;

using vmrtest::onemove_banner;

// Runs onemove against a board that answers the position request with `position`.
vmrtest::RunResult run_with_position(double position, std::vector<std::vector<std::uint8_t>>* packets = nullptr) {
    // The region is declared before the board, so it is destroyed after it and outlives the
    // process that serves it.
    vmrtest::RegionFile region;
    vmrtest::BoardProcess board(region, [position](volatile std::uint8_t* bytes, vmrtest::SharedLog& log) {
        vmrtest::serve_packets(bytes, 0, log, [position](const std::vector<std::uint8_t>& packet) {
            // Only the 0x52 request gets a reply. An empty vector means the packet is taken and
            // nothing is sent back.
            return packet[0] == 0x52 ? vmrtest::real_reply(packet, position) : std::vector<std::uint8_t>{};
        });
    });
    vmrtest::RunResult run = vmrtest::run_program({PROGRAM_onemove}, region.path());
    // The board is stopped before its log is read, so the packets come from a finished run.
    board.stop();
    if (packets != nullptr) *packets = vmrtest::packets_in(board.log());
    return run;
}

TEST(Onemove, PrintsTheFourLinesAndSendsTheFourPackets) {
    std::vector<std::vector<std::uint8_t>> packets;
    const vmrtest::RunResult run = run_with_position(10000.0, &packets);
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.out, onemove_banner + "AXIS  1  :  10000 \r\n");
    EXPECT_EQ(run.err, "");
    // This has to be an ASSERT, because the lines below index four elements and a shorter log
    // would be read past its end.
    ASSERT_EQ(packets.size(), 4u);
    EXPECT_EQ(hex(packets[0]), hex(bytes_of({0x13, 0x61})));
    // After the two leading bytes comes a double, lowest byte first: 0x40C3880000000000 is
    // 10000.0. In the next packet 0x3FE0000000000000 is 0.5.
    EXPECT_EQ(hex(packets[1]), hex(bytes_of({0x15, 0x21, 0x00, 0x00, 0x00, 0x00, 0x00, 0x88, 0xC3, 0x40})));
    EXPECT_EQ(hex(packets[2]), hex(bytes_of({0x69, 0x21, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xE0, 0x3F})));
    EXPECT_EQ(hex(packets[3]), hex(bytes_of({0x52, 0x01, 0x01, 0x00, 0x00, 0x00})));
}

TEST(Onemove, PrintsThePositionAsTheBoardReportsIt) {
    const struct {
        double position;
        // The character before the number is a sign column, blank or '-', so 0 has two spaces
        // after the colon and -2.5 has one. The last case is a quiet NaN with its sign bit set,
        // which has its own text, distinct from infinity.
        const char* line;
    } cases[] = {
        {-2.5, "AXIS  1  : -2.5 \r\n"},
        {0.0, "AXIS  1  :  0 \r\n"},
        {1e20, "AXIS  1  :  1D+20 \r\n"},
        {HUGE_VAL, "AXIS  1  :  1.#INF \r\n"},
        {std::bit_cast<double>(0xFFF8'0000'0000'0000), "AXIS  1  : -1.#IND \r\n"},
    };
    for (const auto& c : cases) {
        const vmrtest::RunResult run = run_with_position(c.position);
        EXPECT_EQ(run.exit_code, 0);
        EXPECT_EQ(run.out, onemove_banner + c.line);
    }
}

TEST(Onemove, WithoutAReplyThePositionReadsAsZero) {
    vmrtest::RegionFile region;
    vmrtest::BoardProcess board(region, [](volatile std::uint8_t* bytes, vmrtest::SharedLog& log) {
        // Every packet is taken, the 0x52 request included, but none is answered. The run must
        // still end with exit code 0, and its line is the same as for a reported position of 0.0.
        vmrtest::serve_packets(bytes, 0, log,
                               [](const std::vector<std::uint8_t>&) { return std::vector<std::uint8_t>{}; });
    });
    const vmrtest::RunResult run = vmrtest::run_program({PROGRAM_onemove}, region.path());
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.out, onemove_banner + "AXIS  1  :  0 \r\n");
}

TEST(Onemove, ShowsEachItemBeforeThePositionIsRequested) {
    // A board that never takes the wait packet: the program stays in that send, and the
    // banner is already on the console. A board that takes everything but the position
    // request shows "AXIS  1  : " first.
    for (const bool stall_before_request : {true, false}) {
        vmrtest::RegionFile region;
        vmrtest::BoardProcess board(region, [stall_before_request](volatile std::uint8_t* bytes, vmrtest::SharedLog&) {
            vmrtest::BoardPace pace(bytes + 0x900);
            // The loop has no exit, so this board runs until its process is ended from outside.
            for (;;) {
                pace.before_pass();
                const std::uint8_t count = vmrtest::load(bytes, 0x900);
                const std::uint8_t opcode = vmrtest::load(bytes, 0x901);
                // With true, 0x13 is taken and 0x15 stays in place with its count non-zero. With
                // false, 0x13, 0x15 and 0x69 are taken and 0x52 stays.
                const bool taken = count != 0 && opcode != (stall_before_request ? 0x15 : 0x52);  // else never freed
                if (taken) vmrtest::store(bytes, 0x900, 0);
                pace.after_pass(taken);
            }
        });
        // The program cannot finish against this board, so running out of time is the expected
        // result and the limit is kept short.
        const vmrtest::RunResult run =
            vmrtest::run_program({PROGRAM_onemove}, region.path(), {}, std::chrono::milliseconds(1500));
        EXPECT_TRUE(run.timed_out);
        // The exact match shows that the text had left the program while it was still blocked, not
        // only when it exited.
        EXPECT_EQ(run.out, stall_before_request ? onemove_banner : onemove_banner + "AXIS  1  : ");
    }
}

TEST(Onemove, AFailedWriteToStandardOutputIsReported) {
    // /dev/full takes no byte; a closed standard output takes none either.
    for (const vmrtest::OutputFailure& c : vmrtest::output_failures) {
        vmrtest::RegionFile region;
        vmrtest::BoardProcess board(region, [](volatile std::uint8_t* bytes, vmrtest::SharedLog& log) {
            vmrtest::serve_packets(bytes, 0, log,
                                   [](const std::vector<std::uint8_t>&) { return std::vector<std::uint8_t>{}; });
        });
        // The redirection is shell syntax, so a shell has to start the program. Its exit status is
        // that of the command it ran, which lets the check below see onemove's own code.
        const vmrtest::RunResult run =
            vmrtest::run_program({"/bin/sh", "-c", std::string(PROGRAM_onemove) + " " + c.redirection}, region.path());
        EXPECT_EQ(run.exit_code, 1) << c.redirection;
        EXPECT_EQ(run.err, vmrtest::cannot_write_message("onemove", c.reason));
    }
}

}  // namespace
