// The transfer routines against a fake board memory that logs every access.

#include <gtest/gtest.h>

#include "cmdlib/cmdlib.hpp"
#include "support/fake_region.hpp"

namespace {

using vmrtest::Access;
using vmrtest::counting_bytes;
using vmrtest::read_of;
using vmrtest::window_byte;
using vmrtest::write_of;
using Log = std::vector<Access>;

TEST(SendCommand, WritesThePacketThenClearsTheReplyThenHandsOverTheLength) {
    vmrtest::FakeRegion region;
    const auto packet = counting_bytes(10);
    cmdlib::send_command(0, 10, packet.data());

    Log expected{read_of(0x900, 0)};
    for (std::uint32_t i = 0; i < 10; ++i) expected.push_back(write_of(0x901 + i, packet[i]));
    expected.push_back(write_of(0xA00, 0));
    expected.push_back(write_of(0x900, 10));
    EXPECT_EQ(region.log(), expected);
    EXPECT_EQ(region.writes().size(), 12u);
}

TEST(SendCommand, WritesNothingUntilTheBoardHasFreedTheMailbox) {
    vmrtest::FakeRegion region;
    region.script_reads(0x900, {6, 6, 6});
    const std::uint8_t packet[2] = {0x13, 0x61};
    cmdlib::send_command(0, 2, packet);
    const Log log = region.log();
    ASSERT_EQ(log.size(), 8u);
    EXPECT_EQ(Log(log.begin(), log.begin() + 4),
              (Log{read_of(0x900, 6), read_of(0x900, 6), read_of(0x900, 6), read_of(0x900, 0)}));
    EXPECT_EQ(log[4], write_of(0x901, 0x13));
}

TEST(SendCommand, CountZeroHandsNothingOver) {
    vmrtest::FakeRegion region;
    region.memory[0xA00] = 7;
    cmdlib::send_command(0, 0, nullptr);
    EXPECT_EQ(region.log(), (Log{read_of(0x900, 0), write_of(0xA00, 0), write_of(0x900, 0)}));
}

TEST(SendCommand, BoardNumbersFoldToTheirLowFourBits) {
    const struct {
        std::int16_t board;
        int window;
    } cases[] = {{0, 0}, {16, 0}, {15, 15}, {-1, 15}, {3, 3}, {0x7FF3, 3}, {-32768, 0}};
    for (const auto& c : cases) {
        vmrtest::FakeRegion region;
        region.on_write = [](vmrtest::FakeRegion& fake, std::uint32_t address, std::uint8_t) {
            if (address % 4096 == 0x900) fake.memory[address] = 0;  // the board takes the packet
        };
        const std::uint8_t packet[2] = {0x13, 0x61};
        cmdlib::send_command(c.board, 2, packet);
        std::uint8_t reply[4];
        cmdlib::receive_reply(c.board, reply, sizeof reply);
        for (const Access& access : region.log())
            EXPECT_EQ(access.address / 4096, static_cast<std::uint32_t>(c.window)) << "board " << c.board;
    }
}

TEST(SendCommand, CountsTheMailboxCannotHoldAreRefusedAndWriteNothing) {
    vmrtest::FakeRegion region;
    const auto packet = counting_bytes(300);
    cmdlib::send_command(0, 256, packet.data());
    cmdlib::send_command(0, 0xFFFF, packet.data());
    cmdlib::send_command_block(0, 43, packet.data());
    cmdlib::send_command_block(0, 0xFFFF, packet.data());
    EXPECT_TRUE(region.log().empty());

    cmdlib::send_command(0, 255, packet.data());
    const Log writes = region.writes();
    ASSERT_EQ(writes.size(), 257u);
    EXPECT_EQ(writes[254], write_of(0x9FF, 255));  // the last byte of CMD_DATA
    EXPECT_EQ(writes.back(), write_of(0x900, 255));
}

TEST(SendCommandBlock, SendsSixBytesPerUnit) {
    const auto packet = counting_bytes(252);
    for (std::uint16_t units : {0, 1, 2, 42}) {
        vmrtest::FakeRegion region;
        cmdlib::send_command_block(5, units, packet.data());
        const Log writes = region.writes();
        const std::size_t bytes = units * 6u;
        ASSERT_EQ(writes.size(), bytes + 2) << units << " units";
        for (std::uint32_t i = 0; i < bytes; ++i) EXPECT_EQ(writes[i], write_of(window_byte(5, 0x901 + i), packet[i]));
        EXPECT_EQ(writes[bytes], write_of(window_byte(5, 0xA00), 0));
        EXPECT_EQ(writes[bytes + 1], write_of(window_byte(5, 0x900), static_cast<std::uint8_t>(bytes)));
    }
}

TEST(ReceiveReply, WaitsForTheCommandToFinishThenCopiesTheReply) {
    vmrtest::FakeRegion region;
    region.script_reads(0x900, {10, 10});
    region.memory[0xA00] = 3;
    region.memory[0xA01] = 0xAA;
    region.memory[0xA02] = 0xBB;
    region.memory[0xA03] = 0xCC;
    std::uint8_t reply[8] = {};
    EXPECT_EQ(cmdlib::receive_reply(0, reply, sizeof reply), 3);
    EXPECT_EQ(region.log(), (Log{read_of(0x900, 10), read_of(0x900, 10), read_of(0x900, 0), read_of(0xA00, 3),
                                 read_of(0xA01, 0xAA), read_of(0xA02, 0xBB), read_of(0xA03, 0xCC)}));
    EXPECT_EQ(reply[0], 0xAA);
    EXPECT_EQ(reply[2], 0xCC);
    EXPECT_EQ(reply[3], 0);
}

TEST(ReceiveReply, NoReplyCopiesNothing) {
    vmrtest::FakeRegion region;
    region.memory[0xA01] = 0x99;
    std::uint8_t reply[4] = {1, 2, 3, 4};
    EXPECT_EQ(cmdlib::receive_reply(0, reply, sizeof reply), 0);
    EXPECT_EQ(region.log(), (Log{read_of(0x900, 0), read_of(0xA00, 0)}));
    EXPECT_EQ(reply[0], 1);
}

TEST(ReceiveReply, ALongReplyIsCutAtTheCapacity) {
    vmrtest::FakeRegion region;
    region.memory[0xA00] = 255;
    for (std::uint32_t i = 0; i < 255; ++i) region.memory[0xA01 + i] = static_cast<std::uint8_t>(i);
    std::uint8_t reply[50];
    std::fill(std::begin(reply), std::end(reply), 0xEE);
    EXPECT_EQ(cmdlib::receive_reply(0, reply, 42), 42);
    EXPECT_EQ(region.log().size(), 2u + 42u);
    EXPECT_EQ(reply[41], 41);
    EXPECT_EQ(reply[42], 0xEE);  // nothing written past the capacity
}

TEST(ReceiveReply, ReadingDoesNotConsumeTheReply) {
    vmrtest::FakeRegion region;
    region.memory[0xA00] = 2;
    region.memory[0xA01] = 7;
    region.memory[0xA02] = 8;
    std::uint8_t first[4] = {}, second[4] = {};
    EXPECT_EQ(cmdlib::receive_reply(0, first, 4), 2);
    EXPECT_EQ(cmdlib::receive_reply(0, second, 4), 2);
    EXPECT_TRUE(std::equal(std::begin(first), std::end(first), std::begin(second)));
    EXPECT_TRUE(region.writes().empty());
}

}  // namespace
