// A board that dies in the middle of a run: the program has no time-out, so it keeps
// polling the mailbox the dead board left taken, and Ctrl-C is the way out. It must end
// then as Ctrl-C always ends it, with nothing half written.

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <string>

#include "support/board_process.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

// Takes `packets` packets, answering each request with the position 0, and dies with the
// last one still in the mailbox.
void board_dying_after(volatile std::uint8_t* region, vmrtest::SharedLog& log, int packets) {
    for (int taken = 1;; ++taken) {
        std::uint8_t count;
        while ((count = vmrtest::load(region, 0x900)) == 0) {
        }
        Bytes packet(count);
        for (std::uint32_t i = 0; i < count; ++i) packet[i] = vmrtest::load(region, 0x901 + i);
        log.append(count);
        log.append(packet.data(), packet.size());
        if (taken == packets) return;
        const Bytes reply = vmrtest::real_reply(packet, 0.0);
        for (std::uint32_t i = 0; i < reply.size(); ++i) vmrtest::store(region, 0xA01 + i, reply[i]);
        vmrtest::store(region, 0xA00, static_cast<std::uint8_t>(reply.size()));
        vmrtest::store(region, 0x900, 0);
    }
}

TEST(BoardDies, TheProgramPollsUntilCtrlCEndsIt) {
    const struct {
        const char* program;
        const char* input;
        int packets_before_death;
        int exit_code;             // as Ctrl-C ends this program
        const char* output_start;  // what was shown before the board died
    } cases[] = {
        // onemove leaves Ctrl-C to the system: the interrupt signal ends it.
        {PROGRAM_onemove, "", 4, 128 + SIGINT, "AXIS  1  : "},
        {PROGRAM_tenmoves, "\n", 6, 255, "Axis 1:  0.0E+0000 ,  0.0E+0000\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.program);
        vmrtest::RegionFile region;
        const int packets = c.packets_before_death;
        vmrtest::BoardProcess board(region, [packets](volatile std::uint8_t* bytes, vmrtest::SharedLog& log) {
            board_dying_after(bytes, log, packets);
        });
        const vmrtest::RunResult run = vmrtest::run_program({c.program}, region.path(), c.input, 1500ms, SIGINT);
        EXPECT_TRUE(run.timed_out) << "the program did not wait for the dead board";
        EXPECT_EQ(run.exit_code, c.exit_code);
        EXPECT_NE(run.out.find(c.output_start), std::string::npos) << run.out;
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(vmrtest::packets_in(board.log()).size(), static_cast<std::size_t>(packets));
    }
}

}  // namespace
