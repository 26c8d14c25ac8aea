// The command-file walk as a unit: command-file texts, read as control reads them, and
// the exact characters sent, with "[wait]" where the program then waits for the board.

#include "tools/command_walk.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "support/temp_dir.hpp"

namespace {

// Drives the walk as control's main loop does, with a board that takes every character
// at once and is never busy.
std::string characters_sent(const std::string& content) {
    const vmrtest::TempFile commands(content, "commands.cmd");
    auto file = std::make_unique<platform::TextFile>();
    EXPECT_TRUE(platform::open_text_file(*file, commands.path.c_str()));

    tools::CommandWalk walk;
    tools::start_walk(walk);
    std::string sent;
    for (int pass = 0; pass < 100000; ++pass) {
        const tools::CommandStep step = tools::next_command_character(walk, *file);
        if (step.file_ended) break;
        if (step.pending != 0) sent += static_cast<char>(step.pending);
        if (step.command_ended) sent += "[wait]";
        EXPECT_TRUE(!step.command_ended || step.pending == '\r');
    }
    platform::close_text_file(*file);
    return sent;
}

std::string repeat(char c, std::size_t count) { return std::string(count, c); }

struct Case {
    std::string file;
    std::string sent;
};

void expect_cases(const std::vector<Case>& cases) {
    for (const Case& c : cases) EXPECT_EQ(characters_sent(c.file), c.sent) << "file: " << c.file;
}

TEST(CommandWalk, SendsTheFirstCommandOfEachLine) {
    expect_cases({
        {"", ""},
        {"AB ;comment\n", "AB\r[wait]"},
        {"AB;CD\n", "AB\r[wait]"},
        {"AB\tCD\nEF\n", "AB\r[wait]EF\r[wait]"},
        {"A\\B\n", "A\\B\r[wait]"},                                       // a backslash inside a line is sent
        {"AB\rCD\nEF\n", "AB\r[wait]EF\r[wait]"},                         // a lone CR is a separator too
        {"AB\r\nCD ;x\r\n\r\nEF\r\n", "AB\r[wait]CD\r[wait]EF\r[wait]"},  // CR LF files
        {"AB\n\x1A"
         "CD\n",
         "AB\r[wait]"},  // the first Ctrl-Z ends the text
    });
}

TEST(CommandWalk, LinesThatBeginWithASeparatorSendNothingAndDoNotWait) {
    expect_cases({
        {"\n;comment\n blank first\n\ttab first\n\r\nX\n", "X\r[wait]"},
        {";only a comment", ""},
    });
}

TEST(CommandWalk, DoubleQuotesToggleTheQuotedStateAndAreSent) {
    expect_cases({
        {"XY\" A;B\"\n", "XY\" A;B\"\r[wait]"},
        {"XY \"A B\"\n", "XY\r[wait]"},
        // An unbalanced quote carries over: the next lines' separators and line ends are
        // characters of the same command, up to the separator after the closing quote.
        {"A\"B\nC D;E\r\nF\"G H\nI\n", "A\"B\nC D;E\nF\"G\r[wait]I\r[wait]"},
    });
}

TEST(CommandWalk, ABackslashBeforeTheLineEndJoinsTheNextLine) {
    expect_cases({
        {"AB\\\nCD\n", "ABCD\r[wait]"},
        {"AB\\\r\nCD\n", "ABCD\r[wait]"},
        {"AB\\\n skipped whole\nCD\n", "ABCD\r[wait]"},  // a separator first: that line is skipped
        {"AB\\\n;skipped\n\nCD\n", "ABCD\r[wait]"},
        {"\"A\\\nB\"\n", "\"AB\"\r[wait]"},  // also in the quoted state
        {"AB\\\\\n", "AB\\\r[wait]"},        // only the last backslash joins
    });
}

// Mended: the walk goes by the number of characters read, so it never walks past the end
// of the text, and the end of the text neither loses nor splits a command.
TEST(CommandWalk, TheLastCommandOfAFileWithoutALineEndStillGetsItsCarriageReturn) {
    expect_cases({
        {"AB", "AB\r[wait]"},
        {"ABCDEFGH\nXY", "ABCDEFGH\r[wait]XY\r[wait]"},  // the longer line before stays unread
        {"AB\\", "AB\r[wait]"},                          // a continuation into nothing
        {"AB\\\n", "AB\r[wait]"},
        {"AB\\\n;comment", "AB\r[wait]"},
        {"\"A B", "\"A B\r[wait]"},
        {"\"A\n", "\"A\n\r[wait]"},
    });
}

TEST(CommandWalk, ALineLongerThan255CharactersIsOneCommand) {
    const std::string a255 = repeat('A', 255);
    expect_cases({
        {repeat('A', 600) + "\nB\n", repeat('A', 600) + "\r[wait]B\r[wait]"},
        {a255 + " ;comment\nB\n", a255 + "\r[wait]B\r[wait]"},           // the next piece begins with a separator
        {"AB " + repeat('x', 600) + " CD\nE\n", "AB\r[wait]E\r[wait]"},  // its rest is dropped whole
        {";" + repeat('x', 300) + " CD\nE\n", "E\r[wait]"},              // so is a long comment's
        {repeat('A', 254) + "\\B\n", repeat('A', 254) + "\\B\r[wait]"},  // a backslash at the piece's end
        {repeat('A', 254) + "\\\nC\n", repeat('A', 254) + "C\r[wait]"},
        {repeat('A', 254) + "\\", repeat('A', 254) + "\r[wait]"},
        {"\"" + repeat(' ', 300) + "\" X\n", "\"" + repeat(' ', 300) + "\"\r[wait]"},
    });
}

TEST(CommandWalk, ALineEndInTheQuotedStateIsSentAndTheCommandGoesOn) {
    expect_cases({
        {"X\"\nY\"\nZ\n", "X\"\nY\"\r[wait]Z\r[wait]"},
        {"X\"\n\"\n", "X\"\n\"\r[wait]"},
    });
}

// A 0 byte cannot cross the mailbox, where 0 means empty: it is dropped, and it is not
// taken for the end of the text, so nothing behind it is lost or walked past.
TEST(CommandWalk, AZeroByteIsDroppedAndTheWalkGoesOnBehindIt) {
    using namespace std::string_literals;
    expect_cases({
        {"A\0B\nC\n"s, "AB\r[wait]C\r[wait]"},
        {"\0 X\nY\n"s, "Y\r[wait]"},
        {"A\\\0\nB\n"s, "A\\\r[wait]B\r[wait]"},
        {"\0\0\0"s, ""},
    });
}

}  // namespace
