// The simulated board allocates nothing once it has started: packets, replies and
// characters, the text commands and a download, and a recording played back, all
// stepped on the fake board memory with the global allocator counting and no
// transcript open. A program of its own, since the counting allocator replaces the
// allocator of the whole binary.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "cmdlib/cmdlib.hpp"
#include "sim/board.hpp"
#include "support/catalogue_rows.hpp"
#include "support/counting_allocator.hpp"
#include "support/fake_region.hpp"
#include "support/temp_dir.hpp"

namespace {

using vmrtest::window_byte;

constexpr std::uint32_t cmd_count = window_byte(0, 0x900);
constexpr std::uint32_t char_in = window_byte(0, 0x800);
constexpr std::uint32_t char_out = window_byte(0, 0x804);
constexpr std::uint32_t status = window_byte(0, 0x808);

struct Bench {
    vmrtest::FakeRegion region;
    vmrsim::Options options;
    vmrsim::Transcript transcript;  // not open
    vmrsim::Board board;
    double now = 1.0;
    long shown = 0;  // characters the board sent

    void start() {
        options.boards = {0};
        vmrsim::start_board(board, 0, options, transcript, now);
        region.keep_log = false;
        // The board takes each packet as CMD_COUNT is written, as bench in board_test.
        region.on_write = [this](vmrtest::FakeRegion& memory, std::uint32_t address, std::uint8_t value) {
            if (address != cmd_count || value == 0) return;
            for (int turn = 0; turn < 3 && memory.memory[cmd_count] != 0; ++turn) vmrsim::step_board(board, now);
        };
    }
    void step() {
        vmrsim::step_board(board, now += 0.0001);
        if (region.memory[char_out] != 0) {
            ++shown;
            region.memory[char_out] = 0;
        }
    }
    // Types `text` as a host does, and takes all the board says until BUSY is down (a
    // download keeps it up to its end).
    void type(std::string_view text, bool until_idle = true) {
        for (const char c : text) {
            region.memory[char_in] = static_cast<std::uint8_t>(c);
            for (int turn = 0; turn < 100000 && region.memory[char_in] != 0; ++turn) step();
            ASSERT_EQ(region.memory[char_in], 0) << "not taken: " << int(c);
        }
        if (!until_idle) return;
        for (int turn = 0; turn < 1000000 && (region.memory[status] & 0x10) != 0; ++turn) step();
        ASSERT_EQ(region.memory[status] & 0x10, 0);
    }
};

TEST(BoardAllocation, PacketsCharactersAndCommandsAllocateNothingAfterTheStart) {
    Bench bench;
    bench.options.download_rate = 1e6;
    bench.start();
    const std::string download = "IN;PD100,100,200,-50;PU;SP1;" + std::string(2000, 'x');
    const long before = vmrtest::allocations_so_far();
    const vmrtest::CallArguments arguments;
    for (int round = 0; round < 50; ++round) {
        for (std::size_t i = 0; i < std::size(vmrtest::catalogue_calls); ++i)
            if (vmrtest::catalogue_rows[i].opcode != 0x15) vmrtest::catalogue_calls[i](arguments);
        cmdlib::ax_real_15(0, 1, 10.0);
        bench.now += 1.0;  // the move has ended: the hold ends at once
        cmdlib::ax_real_69(0, 1, 0.5);
        EXPECT_EQ(cmdlib::get_real_52(0, 1), 10.0);         // zeroed by 0x13 in the round, then moved
        const std::uint8_t misfit[4] = {0x52, 0x21, 0, 0};  // lengths and opcodes the board only notes
        cmdlib::send_command(0, 4, misfit);
        const std::uint8_t unknown[2] = {0x00, 0x61};
        cmdlib::send_command(0, 2, unknown);
        bench.type("help\rversion\rpos 1\rzero 2\rmove 2 0.5\rmove,2,-0.25\rwait 0.01\r");
        bench.type("frobnicate a very long word that is no command at all\rpos 99\rmov\be 1 1e300\r");
        bench.type("wait 1000\r\x18");
        bench.type("typed ahead\r");
        bench.type("download\r", false);
        bench.type(download, false);
        bench.type("\x1a");
        bench.type("download\r", false);
        bench.type("12345\x18");
    }
    EXPECT_EQ(vmrtest::allocations_so_far() - before, 0);
    EXPECT_GT(bench.board.packets_taken, 50 * 140);
    EXPECT_GT(bench.shown, 50 * 1000);
}

TEST(BoardAllocation, ARecordingPlayedBackAllocatesNothingAfterItsStart) {
    const vmrtest::TempFile trace(
        "0.1 0 packet 52 01 01 00 00 00\n"
        "0.1 0 reply 52 01 00 00 00 00 00 88 C3 40\n"
        "0.2 0 char 68\n"
        "0.2 0 out 68 65 6C 6C 6F\n"
        "0.3 0 packet 13 61\n");
    Bench bench;
    bench.start();
    vmrsim::Recording recording;
    std::string error;
    ASSERT_TRUE(vmrsim::load_recording(recording, trace.path, error)) << error;
    vmrsim::start_playback(bench.board, recording, bench.now);
    const long before = vmrtest::allocations_so_far();
    EXPECT_EQ(cmdlib::get_real_52(0, 1), 10000.0);
    bench.type("h");
    cmdlib::ax_none_13(0, 1);
    EXPECT_EQ(vmrtest::allocations_so_far() - before, 0);
    EXPECT_EQ(bench.shown, 5);
    EXPECT_TRUE(vmrsim::played_through(bench.board));
}

}  // namespace
