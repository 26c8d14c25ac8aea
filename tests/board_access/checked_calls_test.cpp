// The checked twins on the logging fake memory: the same accesses as their unchecked
// twins, in the same order, on a board that answers; and nothing touched when a count
// does not fit or a board or axis is out of range.

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "checked_calls.hpp"
#include "cmdunit/checked.hpp"
#include "support/fake_region.hpp"

namespace {

using vmrtest::catalogue_calls;
using vmrtest::catalogue_rows;
using vmrtest::checked_calls;

// A board that takes every packet at once and leaves a ten-byte reply whose value bytes
// tell where they came from.
void answer_at_once(vmrtest::FakeRegion& region, std::uint32_t address, std::uint8_t value) {
    // Boards sit 4096 bytes apart, so the remainder finds the count byte of whichever board is
    // written: board 3's is at 3 * 4096 + 0x900 = 0x3900. A zero written there hands over no
    // packet and gets no answer.
    if (address % 4096 != 0x900 || value == 0) return;
    // Relative to the board's window, the reply bytes 0x30 to 0x39 land at 0xA01 to 0xA0A and
    // their count at 0xA00. The count byte at 0x900 is cleared last, which tells a waiting caller
    // that the packet was taken.
    for (std::uint32_t i = 0; i < 10; ++i) region.memory[address + 0x101 + i] = static_cast<std::uint8_t>(0x30 + i);
    region.memory[address + 0x100] = 10;
    region.memory[address] = 0;
}

TEST(CheckedCalls, MakeTheAccessesOfTheirUncheckedTwinsAndReportOk) {
    vmrtest::FakeRegion region;
    region.on_write = answer_at_once;
    vmrtest::CallArguments arguments;
    // A board other than 0 makes the board's offset show in each logged address, so a twin that
    // dropped it would differ.
    arguments.board = 3;
    for (std::size_t i = 0; i < std::size(catalogue_rows); ++i) {
        SCOPED_TRACE(catalogue_rows[i].name);
        region.clear_log();
        const std::uint64_t unchecked = catalogue_calls[i](arguments);
        // This has to be a copy, because the log is cleared before the checked twin runs.
        const std::vector<vmrtest::Access> unchecked_log = region.log();
        region.clear_log();
        const vmrtest::CheckedResult checked = checked_calls[i](arguments);
        EXPECT_EQ(region.log(), unchecked_log);
        EXPECT_EQ(checked.status, cmdlib::Status::ok);
        // The results are compared as bit patterns, so a returned number must match exactly and
        // not just nearly.
        EXPECT_EQ(checked.bits, unchecked);
    }
}

TEST(CheckedCalls, TheCompactUnitsTwinsMakeTheSameAccessesToo) {
    vmrtest::FakeRegion region;
    region.on_write = answer_at_once;
    // The lambdas capture nothing, so they convert to plain function pointers and calls with
    // different arguments fit one table.
    const struct {
        const char* name;
        void (*unchecked)();
        cmdlib::Status (*checked)();
    } cases[] = {
        {"ax_none_13", [] { cmdunit::ax_none_13(2, 1); }, [] { return cmdunit::checked::ax_none_13(2, 1); }},
        {"ax_real_15", [] { cmdunit::ax_real_15(2, 1, 1000.0); },
         [] { return cmdunit::checked::ax_real_15(2, 1, 1000.0); }},
        {"ax_one_59", [] { cmdunit::ax_one_59(2, 1); }, [] { return cmdunit::checked::ax_one_59(2, 1); }},
        {"ax_one_52", [] { cmdunit::ax_one_52(2, 1); }, [] { return cmdunit::checked::ax_one_52(2, 1); }},
        {"ax_real_69", [] { cmdunit::ax_real_69(2, 1, 1.0); }, [] { return cmdunit::checked::ax_real_69(2, 1, 1.0); }},
        {"get_real_59", [] { (void)cmdunit::get_real_59(2, 1); },
         [] {
             // The value is dropped here: the loop compares only the status and the accesses. The
             // value itself is checked once, after the loop.
             double value = 0;
             return cmdunit::checked::get_real_59(2, 1, value);
         }},
        {"get_real_52", [] { (void)cmdunit::get_real_52(2, 1); },
         [] {
             double value = 0;
             return cmdunit::checked::get_real_52(2, 1, value);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        region.clear_log();
        c.unchecked();
        const std::vector<vmrtest::Access> unchecked_log = region.log();
        region.clear_log();
        EXPECT_EQ(c.checked(), cmdlib::Status::ok);
        EXPECT_EQ(region.log(), unchecked_log);
    }
    double value = 0;
    EXPECT_EQ(cmdunit::checked::get_real_52(2, 1, value), cmdlib::Status::ok);
    // Reply byte 2 is 0x32 and becomes the lowest byte of the double, reply byte 9 is 0x39 and
    // becomes the highest. Comparing the bits shows both the place the value is read from and its
    // byte order.
    EXPECT_EQ(std::bit_cast<std::uint64_t>(value), 0x3938373635343332u);  // reply bytes 2 to 9
}

TEST(CheckedCalls, ACountThatDoesNotFitIsRefusedAndTouchesNothing) {
    vmrtest::FakeRegion region;
    std::uint8_t bytes[256] = {};
    // Starting from -1 shows that the 0 expected at the end was written by receive_reply, even
    // though it timed out.
    std::int16_t copied = -1;
    // The count has to fit in one byte: 256 would be cut to 0, which reads as a free mailbox. A
    // block takes 6 bytes for each command, so 43 commands would need 258 and 42 need 252.
    // put_packet also refuses 0, since a zero count hands nothing over.
    EXPECT_EQ(cmdlib::checked::send_command(0, 256, bytes), cmdlib::Status::refused);
    EXPECT_EQ(cmdlib::checked::send_command_block(0, 43, bytes), cmdlib::Status::refused);
    EXPECT_EQ(cmdunit::checked::put_packet(0, 0, bytes), cmdlib::Status::refused);
    EXPECT_EQ(cmdunit::checked::put_packet(0, 256, bytes), cmdlib::Status::refused);
    EXPECT_TRUE(region.log().empty());
    // The largest that fit go.
    EXPECT_EQ(cmdlib::checked::send_command_block(0, 42, bytes), cmdlib::Status::ok);
    // This region has no on_write hook, so nothing clears the count and it stays for the receive
    // below to find.
    EXPECT_EQ(region.memory[0x900], 252);
    // The board has not taken it: with a limit of 0 the receive does not wait. It polls
    // once, and looks whether the bus reads as empty (CMD_COUNT is not 0xFF: it is not).
    cmdlib::checked::set_wait_limit(std::chrono::milliseconds(0));
    const std::vector<vmrtest::Access> one_poll = {vmrtest::read_of(0x900, 252), vmrtest::read_of(0x900, 252)};
    region.clear_log();
    EXPECT_EQ(cmdlib::checked::receive_reply(0, bytes, sizeof bytes, copied), cmdlib::Status::timed_out);
    EXPECT_EQ(region.log(), one_poll);
    // The limit belongs to the process and not to this region, so leaving it at 0 would carry over
    // into later tests.
    cmdlib::checked::set_wait_limit(std::chrono::milliseconds(5000));
    EXPECT_EQ(copied, 0);
}

// Numbers that the unchecked twins fold or add into the command word (board 17 is board 1
// in cmdlib, axis 40 is axis 8 with other kind bits, 256 is board 0 in cmdunit).
struct Numbers {
    std::int16_t board;
    std::int16_t axis;
};
// Each pair has just one number out of range, so a refusal can only come from that one.
constexpr Numbers out_of_range[] = {
    {-1, 1}, {16, 1}, {17, 1}, {256, 1}, {std::numeric_limits<std::int16_t>::min(), 1},
    {0, -1}, {0, 32}, {0, 40}, {0, 256}, {std::numeric_limits<std::int16_t>::max(), 1},
};
// All four corners of boards 0 to 15 and axes 0 to 31.
constexpr Numbers edges[] = {{0, 0}, {15, 31}, {0, 31}, {15, 0}};

// A reporting row counts as taking an axis even when its family starts with bd_. Only the other
// bd_ rows have no axis to refuse.
bool takes_axis(const vmrtest::CatalogueRow& row) { return row.is_reporting() || !row.family.starts_with("bd_"); }
bool axis_out_of_range(Numbers n) { return n.axis < 0 || n.axis > 31; }

using UnitCall = cmdlib::Status (*)(std::int16_t board, std::int16_t axis);
// Here board and axis are parameters, so the same calls serve both the refused and the accepted
// numbers.
constexpr struct {
    const char* name;
    UnitCall call;
} unit_calls[] = {
    {"ax_none_13", [](std::int16_t b, std::int16_t x) { return cmdunit::checked::ax_none_13(b, x); }},
    {"ax_real_15", [](std::int16_t b, std::int16_t x) { return cmdunit::checked::ax_real_15(b, x, 1000.0); }},
    {"ax_one_59", [](std::int16_t b, std::int16_t x) { return cmdunit::checked::ax_one_59(b, x); }},
    {"ax_one_52", [](std::int16_t b, std::int16_t x) { return cmdunit::checked::ax_one_52(b, x); }},
    {"ax_real_69", [](std::int16_t b, std::int16_t x) { return cmdunit::checked::ax_real_69(b, x, 1.0); }},
    {"get_real_59",
     [](std::int16_t b, std::int16_t x) {
         double value = 0;
         return cmdunit::checked::get_real_59(b, x, value);
     }},
    {"get_real_52",
     [](std::int16_t b, std::int16_t x) {
         double value = 0;
         return cmdunit::checked::get_real_52(b, x, value);
     }},
};

TEST(CheckedCalls, ABoardOrAxisOutOfRangeIsRefusedAndTouchesNothing) {
    vmrtest::FakeRegion region;
    // With a board that answers, a call that wrongly got through would come back ok at once and
    // fail the status check, not sit in a wait.
    region.on_write = answer_at_once;
    for (const Numbers n : out_of_range) {
        SCOPED_TRACE(testing::Message() << "board " << n.board << ", axis " << n.axis);
        vmrtest::CallArguments arguments;
        arguments.board = n.board;
        arguments.axis = n.axis;
        for (std::size_t i = 0; i < std::size(catalogue_rows); ++i) {
            // With {0, 32} such a row sees only the valid board 0. It would go through and leave
            // accesses in the log that must stay empty.
            if (axis_out_of_range(n) && !takes_axis(catalogue_rows[i])) continue;
            SCOPED_TRACE(catalogue_rows[i].name);
            const vmrtest::CheckedResult checked = checked_calls[i](arguments);
            EXPECT_EQ(checked.status, cmdlib::Status::refused);
            EXPECT_EQ(checked.bits, 0u);
        }
        for (const auto& c : unit_calls) {
            SCOPED_TRACE(c.name);
            EXPECT_EQ(c.call(n.board, n.axis), cmdlib::Status::refused);
        }
        // These calls take a board and no axis, so they are tried only when the board is the
        // number out of range.
        if (!axis_out_of_range(n)) {
            std::uint8_t bytes[6] = {0x52, 0x01, 0x01, 0, 0, 0};
            std::int16_t copied = -1;
            EXPECT_EQ(cmdlib::checked::send_command(n.board, 6, bytes), cmdlib::Status::refused);
            EXPECT_EQ(cmdlib::checked::send_command_block(n.board, 1, bytes), cmdlib::Status::refused);
            EXPECT_EQ(cmdlib::checked::receive_reply(n.board, bytes, sizeof bytes, copied), cmdlib::Status::refused);
            EXPECT_EQ(copied, 0);
            // Set back to -1, so that the 0 left by receive_reply cannot pass for one written by
            // take_reply.
            copied = -1;
            EXPECT_EQ(cmdunit::checked::put_packet(n.board, 6, bytes), cmdlib::Status::refused);
            EXPECT_EQ(cmdunit::checked::take_reply(n.board, 6, bytes, copied), cmdlib::Status::refused);
            EXPECT_EQ(copied, 0);
        }
        // The log is not cleared between pairs, so one stray access fails this check for its own
        // pair and for those after it.
        EXPECT_TRUE(region.log().empty());
    }
}

TEST(CheckedCalls, TheFirstAndLastBoardAndAxisAreTaken) {
    vmrtest::FakeRegion region;
    region.on_write = answer_at_once;
    for (const Numbers n : edges) {
        SCOPED_TRACE(testing::Message() << "board " << n.board << ", axis " << n.axis);
        vmrtest::CallArguments arguments;
        arguments.board = n.board;
        arguments.axis = n.axis;
        for (std::size_t i = 0; i < std::size(catalogue_rows); ++i) {
            SCOPED_TRACE(catalogue_rows[i].name);
            region.clear_log();
            EXPECT_EQ(checked_calls[i](arguments).status, cmdlib::Status::ok);
            // The opcode follows the count byte, and the answer does not overwrite it. For board
            // 15 it is at 0xF000 + 0x901 = 0xF901, which shows that the packet reached the board
            // asked for.
            EXPECT_EQ(region.memory[n.board * 4096u + 0x901], catalogue_rows[i].opcode);
        }
        for (const auto& c : unit_calls) {
            SCOPED_TRACE(c.name);
            EXPECT_EQ(c.call(n.board, n.axis), cmdlib::Status::ok);
        }
    }
}

TEST(CheckedCalls, StatusTextsAreOneLineEach) {
    // The loop relies on the statuses being numbered from 0 without gaps and on unreadable being
    // the last. A status added after it needs this bound moved.
    for (int s = 0; s <= static_cast<int>(cmdlib::Status::unreadable); ++s) {
        const std::string text = cmdlib::status_text(static_cast<cmdlib::Status>(s));
        EXPECT_FALSE(text.empty());
        EXPECT_EQ(text.find('\n'), std::string::npos);
    }
    EXPECT_STREQ(cmdlib::status_text(cmdlib::Status::in_use), "the mailbox is in use by another program");
}

}  // namespace
