// The seven command routines: the bytes they put on the wire and what the reporting
// routines make of the replies.

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>

#include "cmdunit/cmdunit.hpp"
#include "support/board_process.hpp"
#include "support/catalogue_rows.hpp"
#include "support/fake_region.hpp"

namespace {

using vmrtest::bytes_of;
using vmrtest::hex;
using vmrtest::write_of;
using Bytes = std::vector<std::uint8_t>;

// The packet the last send left in board `board`'s mailbox, by the writes it made.
Bytes sent_packet(const vmrtest::FakeRegion& region, int board) {
    const std::uint32_t window = vmrtest::window_byte(board, 0);
    Bytes packet;
    for (const vmrtest::Access& access : region.writes()) {
        if (access.address == window + 0x900) return packet;
        if (access.address > window + 0x900 && access.address < window + 0xA00) packet.push_back(access.value);
    }
    return {};
}

// The unit's table is a part of the catalogue: each of its rows is a catalogue row as it
// stands there (name, family, opcode, request), so the two cannot drift apart.
TEST(Commands, EachRowOfTheUnitIsARowOfTheCatalogue) {
    const vmrtest::CatalogueRow unit_rows[] = {
#define CMDUNIT_SEND(family, opcode) {#family "_" #opcode, #family, 0x##opcode, ""},
#define CMDUNIT_REPORT(family, opcode, request) {#family "_" #opcode, #family, 0x##opcode, #request},
#include "cmdunit/commands.def"
    };
    EXPECT_EQ(std::size(unit_rows), 7u);
    for (const auto& row : unit_rows) {
        const auto in_catalogue = std::find_if(std::begin(vmrtest::catalogue_rows), std::end(vmrtest::catalogue_rows),
                                               [&](const auto& c) { return c.name == row.name; });
        ASSERT_NE(in_catalogue, std::end(vmrtest::catalogue_rows)) << row.name;
        EXPECT_EQ(in_catalogue->family, row.family) << row.name;
        EXPECT_EQ(in_catalogue->opcode, row.opcode) << row.name;
        EXPECT_EQ(in_catalogue->request, row.request) << row.name;
    }
}

TEST(Commands, EachRoutineSendsItsPacket) {
    const struct {
        const char* name;
        void (*send)(std::int16_t board, std::int16_t axis);
        Bytes packet;
    } cases[] = {
        {"ax_none_13", cmdunit::ax_none_13, bytes_of({0x13, 0x61})},
        {"ax_real_15", [](std::int16_t b, std::int16_t a) { cmdunit::ax_real_15(b, a, 1000.0); },
         bytes_of({0x15, 0x21, 0x00, 0x00, 0x00, 0x00, 0x00, 0x40, 0x8F, 0x40})},
        {"ax_real_69", [](std::int16_t b, std::int16_t a) { cmdunit::ax_real_69(b, a, 1.0); },
         bytes_of({0x69, 0x21, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xF0, 0x3F})},
        {"ax_one_59", cmdunit::ax_one_59, bytes_of({0x59, 0x01, 0x01, 0x00, 0x00, 0x00})},
        {"ax_one_52", cmdunit::ax_one_52, bytes_of({0x52, 0x01, 0x01, 0x00, 0x00, 0x00})},
    };
    for (const auto& c : cases) {
        // Only the low byte of the axis reaches the command word: 0x101 is axis 1.
        for (const std::int16_t axis : {std::int16_t{1}, std::int16_t{0x101}}) {
            vmrtest::FakeRegion region;
            c.send(3, axis);
            EXPECT_EQ(hex(sent_packet(region, 3)), hex(c.packet)) << c.name << " axis " << axis;
            EXPECT_EQ(region.writes().back(), write_of(0x3900, static_cast<std::uint8_t>(c.packet.size()))) << c.name;
        }
    }
    vmrtest::FakeRegion region;
    cmdunit::ax_real_15(0, 7, -2.5);
    EXPECT_EQ(hex(sent_packet(region, 0)), hex(bytes_of({0x15, 0x27, 0, 0, 0, 0, 0, 0, 0x04, 0xC0})));
}

// The board for the reporting routines: takes every packet at once and answers a
// request with what `next_reply` holds at that moment (no reply if empty).
vmrtest::FakeRegion::WriteReaction answer_at_once(const Bytes& next_reply) {
    return [&next_reply](vmrtest::FakeRegion& region, std::uint32_t address, std::uint8_t value) {
        if (address % 4096 != 0x900 || value == 0) return;
        const std::uint32_t window = address - 0x900;
        if (!next_reply.empty()) {
            for (std::uint32_t i = 0; i < next_reply.size(); ++i) region.memory[window + 0xA01 + i] = next_reply[i];
            region.memory[window + 0xA00] = static_cast<std::uint8_t>(next_reply.size());
        }
        region.memory[address] = 0;
    };
}

TEST(Reporting, SendsTheRequestAndReturnsTheRealOfTheReply) {
    vmrtest::FakeRegion region;
    Bytes next_reply;
    region.on_write = answer_at_once(next_reply);
    next_reply = vmrtest::real_reply(bytes_of({0x52, 0x01}), 2000.0);
    EXPECT_EQ(cmdunit::get_real_52(0, 1), 2000.0);
    EXPECT_EQ(hex(sent_packet(region, 0)), hex(bytes_of({0x52, 0x01, 0x01, 0x00, 0x00, 0x00})));
    EXPECT_EQ(region.writes().back(), write_of(0xA00, 0));  // the reply is taken
    EXPECT_EQ(region.memory[0xA00], 0);

    region.clear_log();
    next_reply = vmrtest::real_reply(bytes_of({0x59, 0x01}), -0.125);
    EXPECT_EQ(cmdunit::get_real_59(0, 1), -0.125);
    EXPECT_EQ(hex(sent_packet(region, 0)), hex(bytes_of({0x59, 0x01, 0x01, 0x00, 0x00, 0x00})));
}

TEST(Reporting, BytesThatAShortOrMissingReplyDoesNotFillReadAsZero) {
    vmrtest::FakeRegion region;
    Bytes next_reply;
    region.on_write = answer_at_once(next_reply);
    // A full reply first, so that an uncleared buffer would still hold its bytes.
    next_reply = vmrtest::real_reply(bytes_of({0x52, 0x01}), 2000.0);
    EXPECT_EQ(cmdunit::get_real_52(0, 1), 2000.0);
    next_reply = {};
    EXPECT_EQ(std::bit_cast<std::uint64_t>(cmdunit::get_real_52(0, 1)), 0u);

    next_reply = vmrtest::real_reply(bytes_of({0x52, 0x01}), 2000.0);
    EXPECT_EQ(cmdunit::get_real_52(0, 1), 2000.0);
    next_reply = bytes_of({0x52, 0x01, 0x11, 0x22, 0x33, 0x44});  // six bytes: the low half only
    EXPECT_EQ(std::bit_cast<std::uint64_t>(cmdunit::get_real_52(0, 1)), 0x44332211u);
}

TEST(Reporting, AReplyLongerThan240BytesIsCutAndItsRestDropped) {
    vmrtest::FakeRegion region;
    Bytes next_reply;
    region.on_write = answer_at_once(next_reply);
    next_reply = vmrtest::real_reply(bytes_of({0x52, 0x01}), 3.5);
    next_reply.resize(250, 0x77);
    EXPECT_EQ(cmdunit::get_real_52(0, 1), 3.5);
    std::size_t reads_of_reply = 0;
    for (const vmrtest::Access& access : region.log())
        if (access.is_read && access.address > 0xA00 && access.address <= 0xAFF) ++reads_of_reply;
    EXPECT_EQ(reads_of_reply, 240u);
    EXPECT_EQ(region.memory[0xA00], 0);
}

}  // namespace
