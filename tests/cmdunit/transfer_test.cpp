// The compact unit's transfer routines against a fake board memory that logs every
// access: its own rules beside the full library's.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "cmdunit/cmdunit.hpp"
#include "support/board_process.hpp"
#include "support/fake_region.hpp"

namespace {

using vmrtest::Access;
using vmrtest::counting_bytes;
using vmrtest::read_of;
using vmrtest::window_byte;
using vmrtest::write_of;
using Log = std::vector<Access>;

TEST(PutPacket, WaitsForTheMailboxThenWritesThePacketAndTheCountLast) {
    vmrtest::FakeRegion region;
    region.script_reads(window_byte(2, 0x900), {6, 6});
    const auto packet = counting_bytes(10);
    cmdunit::put_packet(2, 10, packet.data());

    Log expected{read_of(0x2900, 6), read_of(0x2900, 6), read_of(0x2900, 0)};
    for (std::uint32_t i = 0; i < 10; ++i) expected.push_back(write_of(0x2901 + i, packet[i]));
    expected.push_back(write_of(0x2900, 10));  // and REPLY_COUNT is never touched
    EXPECT_EQ(region.log(), expected);
}

TEST(PutPacket, TheWindowIsTheBoardsSegmentWithoutFolding) {
    // 0xD000 + board * 0x100 in 16 bits: 0x102 wraps round to board 2's window.
    const struct {
        std::int16_t board;
        std::uint32_t window;
    } cases[] = {{0, 0x0000}, {2, 0x2000}, {15, 0xF000}, {0x102, 0x2000}};
    for (const auto& c : cases) {
        vmrtest::FakeRegion region;
        const std::uint8_t packet[2] = {0x13, 0x61};
        cmdunit::put_packet(c.board, 2, packet);
        EXPECT_EQ(region.log(), (Log{read_of(c.window + 0x900, 0), write_of(c.window + 0x901, 0x13),
                                     write_of(c.window + 0x902, 0x61), write_of(c.window + 0x900, 2)}))
            << "board " << c.board;
    }
}

TEST(PutPacket, CountsOutsideOneTo255AreRefusedAndTouchNothing) {
    vmrtest::FakeRegion region;
    const auto packet = counting_bytes(300);
    for (std::uint16_t count : {0, 256, 0xFFFF}) cmdunit::put_packet(0, count, packet.data());
    EXPECT_TRUE(region.log().empty());

    cmdunit::put_packet(0, 255, packet.data());
    const Log writes = region.writes();
    ASSERT_EQ(writes.size(), 256u);
    EXPECT_EQ(writes[254], write_of(0x9FF, 255));  // the last byte of CMD_DATA
    EXPECT_EQ(writes.back(), write_of(0x900, 255));
}

TEST(PutPacket, LeavesAnUntakenReplyForTheNextTakeReply) {
    vmrtest::FakeRegion region;
    region.memory[0xA00] = 3;
    region.memory[0xA01] = 0xAA;
    region.memory[0xA02] = 0xBB;
    region.memory[0xA03] = 0xCC;
    const std::uint8_t packet[2] = {0x13, 0x61};
    cmdunit::put_packet(0, 2, packet);  // a board that takes it and gives no reply
    region.memory[0x900] = 0;

    std::uint8_t reply[4] = {};
    EXPECT_EQ(cmdunit::take_reply(0, 4, reply), 3);
    EXPECT_EQ(reply[0], 0xAA);
    EXPECT_EQ(reply[2], 0xCC);
    EXPECT_EQ(region.memory[0xA00], 0);
}

TEST(TakeReply, CopiesAtMostTheMaximumAndClearsTheReply) {
    const struct {
        std::uint8_t waiting;
        std::int16_t maximum;
        std::int16_t copied;
    } cases[] = {
        {10, 240, 10},   {250, 240, 240}, {255, 255, 255},
        {10, 10, 10},    {10, 4, 4},      {10, 0, 0},  // nothing copied, but the reply is taken
        {10, -1, 0},                                   // a negative maximum acts as 0
        {10, -32768, 0},
    };
    for (const auto& c : cases) {
        vmrtest::FakeRegion region;
        region.script_reads(window_byte(2, 0x900), {10});
        region.memory[0x2A00] = c.waiting;
        for (std::uint32_t i = 0; i < 255; ++i) region.memory[0x2A01 + i] = static_cast<std::uint8_t>(i + 1);
        std::uint8_t buffer[256];
        std::fill(std::begin(buffer), std::end(buffer), 0xEE);

        EXPECT_EQ(cmdunit::take_reply(2, c.maximum, buffer), c.copied) << int(c.waiting) << " / " << c.maximum;

        Log expected{read_of(0x2900, 10), read_of(0x2900, 0), read_of(0x2A00, c.waiting)};
        for (std::uint32_t i = 0; i < static_cast<std::uint32_t>(c.copied); ++i)
            expected.push_back(read_of(0x2A01 + i, static_cast<std::uint8_t>(i + 1)));
        expected.push_back(write_of(0x2A00, 0));  // last, after the copy
        EXPECT_EQ(region.log(), expected) << int(c.waiting) << " / " << c.maximum;
        for (int i = 0; i < 256; ++i)
            ASSERT_EQ(buffer[i], i < c.copied ? i + 1 : 0xEE)
                << "byte " << i << " of " << int(c.waiting) << " / " << c.maximum;
    }
}

TEST(TakeReply, WithNoReplyCopiesNothingAndWritesNothing) {
    vmrtest::FakeRegion region;
    region.memory[0xA01] = 0x99;
    std::uint8_t buffer[4] = {1, 2, 3, 4};
    EXPECT_EQ(cmdunit::take_reply(0, 240, buffer), 0);
    EXPECT_EQ(region.log(), (Log{read_of(0x900, 0), read_of(0xA00, 0)}));
    EXPECT_EQ(buffer[0], 1);
}

TEST(TakeReply, ASecondTakeFindsNothing) {
    vmrtest::FakeRegion region;
    region.memory[0xA00] = 2;
    std::uint8_t buffer[4] = {};
    EXPECT_EQ(cmdunit::take_reply(0, 4, buffer), 2);
    EXPECT_EQ(cmdunit::take_reply(0, 4, buffer), 0);
}

// A window that no board can have touches nothing: its mailbox reads as an empty bus
// (0xFF), never free, so the routine waits as it would for an absent board. Each call
// runs in a child on a real region file, which must be left as it was.
TEST(BoardsWithoutAWindow, WaitWithoutTouchingTheRegion) {
    vmrtest::RegionFile region;
    for (std::uint32_t i = 0; i < 0x10000; ++i)
        if (i % 0x1000 != 0x900) vmrtest::store(region.bytes(), i, static_cast<std::uint8_t>(i * 7 + 1));
    const auto region_bytes = [&region] {
        std::vector<std::uint8_t> bytes(0x10000);
        for (std::uint32_t i = 0; i < bytes.size(); ++i) bytes[i] = vmrtest::load(region.bytes(), i);
        return bytes;
    };
    const std::vector<std::uint8_t> before = region_bytes();

    // Segments 0xE000, 0xE100, 0xFF00, 0x0000 (48 wraps), 0xCF00, 0xCF00, 0xC000, 0xCF00.
    const std::int16_t boards[] = {16, 17, 47, 48, 255, -1, -16, 0x7FFF};
    std::vector<pid_t> children;
    for (const std::int16_t board : boards) {
        for (const bool sending : {true, false}) {
            std::fflush(nullptr);
            const pid_t pid = fork();
            ASSERT_GE(pid, 0);
            if (pid == 0) {
                setenv("VMR_MEMORY", region.path().c_str(), 1);
                const std::uint8_t packet[2] = {0x13, 0x61};
                std::uint8_t reply[240];
                if (sending)
                    cmdunit::put_packet(board, 2, packet);
                else
                    cmdunit::take_reply(board, 240, reply);
                _exit(0);
            }
            children.push_back(pid);
        }
    }
    usleep(300'000);
    for (const pid_t pid : children) {
        int status = 0;
        EXPECT_EQ(waitpid(pid, &status, WNOHANG), 0) << "a call returned instead of waiting";
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    EXPECT_TRUE(region_bytes() == before);
}

}  // namespace
