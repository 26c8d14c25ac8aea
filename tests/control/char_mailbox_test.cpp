// The character-mailbox unit that both console tools share: single-byte window access
// at the selected board, and the command-line scan. Board selection with /B is tested
// through control itself (control_test.cpp), where its messages and exits show.

#include "tools/char_mailbox.hpp"

#include <gtest/gtest.h>

#include <string_view>

#include "support/fake_region.hpp"
#include "tools/tool_start.hpp"

namespace {

using vmrtest::window_byte;
using vmrtest::write_of;

// The board as /B selects it (its "board number" line goes to the test's output).
struct SelectedWindow {
    explicit SelectedWindow(char board) { tools::select_board(board); }
    ~SelectedWindow() { tools::select_board('0'); }
};

TEST(CharMailbox, ReadsOneWindowByteZeroExtended) {
    vmrtest::FakeRegion region;
    SelectedWindow board_3('3');
    EXPECT_EQ(tools::window_segment(), 0xD300);
    region.memory[window_byte(3, tools::CHAR_OUT)] = 0xC8;
    region.memory[window_byte(3, tools::STATUS)] = 0xFF;
    EXPECT_EQ(tools::read_window_byte(tools::CHAR_OUT), 200);
    EXPECT_EQ(tools::read_window_byte(tools::STATUS), 255);
    EXPECT_EQ(region.log().size(), 2u);
}

TEST(CharMailbox, WritesOnlyTheLowEightBitsToOneByte) {
    vmrtest::FakeRegion region;
    SelectedWindow board_15('f');
    tools::write_window_byte(tools::CHAR_IN, 0x1A41);
    tools::write_window_byte(tools::CHAR_OUT, 0);
    EXPECT_EQ(region.log(), (std::vector<vmrtest::Access>{write_of(window_byte(15, 0x800), 0x41),
                                                          write_of(window_byte(15, 0x804), 0x00)}));
}

TEST(CharMailbox, ScansOptionsAndFileNames) {
    const struct {
        const char* argument;
        bool is_option;
        char letter;
    } cases[] = {
        {"/b3", true, 'B'}, {"/T", true, 'T'},          {"/p", true, 'P'},       {"/x", true, 'X'},
        {"/", true, 0},     {"/7", true, '7'},          {"/\xE9", true, '\xE9'},  // only ASCII letters change
        {"b3", false, 0},   {"cmd file.txt", false, 0}, {"", false, 0},
    };
    for (const auto& c : cases) {
        const tools::Argument argument = tools::scan_argument(c.argument, false);
        EXPECT_EQ(argument.kind == tools::ArgumentKind::option, c.is_option) << c.argument;
        EXPECT_EQ(argument.letter, c.letter) << c.argument;
        EXPECT_EQ(std::string_view(argument.text), c.argument);
    }
}

}  // namespace
