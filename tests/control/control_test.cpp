// control as a user runs it: the real program against a character-channel board in
// another process, with keys piped to standard input. A byte 3 among the keys ends the
// program as Ctrl-C does, which ends the runs that would otherwise go on for ever.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "platform/text_file.hpp"
#include "support/board_process.hpp"
#include "support/char_board.hpp"
#include "support/program_output.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using vmrtest::busy_bit;
using vmrtest::CharBoardBehaviour;
using vmrtest::CharBoardState;

const std::string& banner = vmrtest::control_banner;
const std::string press = "press <CNTRL> C to exit\r\n";

std::string relative_path(const std::string& path) {
    return std::filesystem::relative(path, std::filesystem::current_path()).string();
}

std::string text_of(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

struct ControlRun {
    vmrtest::RunResult run;
    std::string taken;  // every character the board took, in order
};

// What the board has left in CHAR_IN is taken before the board stops.
void let_board_take_the_rest(const vmrtest::RegionFile& region, int board) {
    const auto deadline = std::chrono::steady_clock::now() + 2s;
    while (vmrtest::load(region.bytes(), board * 4096u + vmrtest::char_in_offset) != 0 &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
}

// Runs control with `arguments` against a board of `behaviour`, whose initial STATUS is
// in the region before either side starts.
ControlRun run_control(vmrtest::RegionFile& region, std::vector<std::string> arguments, CharBoardBehaviour behaviour,
                       const std::string& keys, std::chrono::milliseconds limit = 10s) {
    vmrtest::store(region.bytes(), vmrtest::status_offset, behaviour.initial_status);
    vmrtest::BoardProcess board(region, [behaviour](volatile std::uint8_t* bytes, vmrtest::SharedLog& log) {
        vmrtest::serve_characters(bytes, 0, log, behaviour);
    });
    arguments.insert(arguments.begin(), PROGRAM_control);
    ControlRun result;
    result.run = vmrtest::run_program(arguments, region.path(), keys, limit);
    let_board_take_the_rest(region, 0);
    board.stop();
    result.taken = text_of(board.log());
    return result;
}

// BUSY at start, cleared when the board takes the Ctrl-X.
CharBoardBehaviour busy_until_ctrl_x() {
    CharBoardBehaviour behaviour;
    behaviour.initial_status = busy_bit;
    behaviour.on_character = [](std::uint8_t character, CharBoardState& state) {
        if (character == 0x18) state.status = static_cast<std::uint8_t>(state.status & ~busy_bit);
    };
    return behaviour;
}

TEST(Control, WithTWritesTheBannerAndEndsOnceTheBoardIsIdle) {
    vmrtest::RegionFile region;
    const ControlRun control = run_control(region, {"/T"}, {}, "");
    EXPECT_EQ(control.run.exit_code, 0);
    EXPECT_EQ(control.run.out, banner + press);
    EXPECT_EQ(control.run.err, "");
    EXPECT_EQ(control.taken, "");
}

TEST(Control, SendsKeysToTheBoardUntilCtrlC) {
    vmrtest::RegionFile region;
    // A key code 0 (the first code of an extended key) leaves nothing pending.
    const ControlRun control = run_control(region, {}, {},
                                           std::string("AB\r\0\x7F\x03"
                                                       "CD",
                                                       7));
    EXPECT_EQ(control.run.exit_code, 255);
    EXPECT_EQ(control.run.out, banner + press);
    EXPECT_EQ(control.taken, "AB\r\x7F");  // the Ctrl-C is not sent, nor anything after it
}

TEST(Control, GoesOnPollingAfterTheKeysHaveEnded) {
    vmrtest::RegionFile region;
    CharBoardBehaviour echo;
    echo.echo = true;
    const ControlRun control = run_control(region, {}, echo, "AB", 700ms);
    EXPECT_TRUE(control.run.timed_out);
    EXPECT_EQ(control.run.out, banner + press + "AB");
    EXPECT_EQ(control.taken, "AB");
}

TEST(Control, ShowsACarriageReturnWithALineFeedAndABackspaceThatRubsOut) {
    // The board stays busy while it has output, so /T waits for all of it.
    vmrtest::RegionFile region;
    CharBoardBehaviour behaviour;
    behaviour.initial_status = busy_bit;
    const std::string output = "A\rB\bC\xFF\x01\n\x7F";
    behaviour.initial_output.assign(output.begin(), output.end());
    behaviour.on_pass = [](CharBoardState& state) { state.status = state.output.empty() ? 0 : busy_bit; };
    const ControlRun control = run_control(region, {"/T"}, behaviour, "");
    EXPECT_EQ(control.run.exit_code, 0);
    EXPECT_EQ(control.run.out, banner + press + "A\r\nB\b \bC\xFF\x01\n\x7F");
}

TEST(Control, SendsCtrlXFirstWhenTheBoardIsBusyAtStart) {
    {
        vmrtest::RegionFile region;
        const ControlRun control = run_control(region, {}, busy_until_ctrl_x(), "K\x03");
        EXPECT_EQ(control.run.exit_code, 255);
        EXPECT_EQ(control.taken, "\x18K");
    }
    {
        vmrtest::RegionFile region;
        const vmrtest::TempFile file("AB\n", "cmd");
        const ControlRun control = run_control(region, {"/T", file.argument}, busy_until_ctrl_x(), "");
        EXPECT_EQ(control.run.exit_code, 0);
        EXPECT_EQ(control.taken,
                  "\x18"
                  "AB\r");
    }
}

// A board that is BUSY for a while after each carriage return, and notes every other
// character that reaches it while it is still busy.
struct BusyBoard {
    vmrtest::SharedLog sent_while_busy{4096};
    CharBoardBehaviour behaviour() {
        CharBoardBehaviour b;
        b.busy_after_return = 20ms;
        b.on_character = [log = &sent_while_busy](std::uint8_t character, CharBoardState& state) {
            if (character != '\r' && (state.status & busy_bit) != 0) log->append(character);
        };
        return b;
    }
};

TEST(Control, RunsACommandFileAndSendsNothingWhileTheBoardIsBusy) {
    const std::string commands = "AB ;first\n\n;comment\r\nCD\r\n  EF\nGH;";
    {
        vmrtest::RegionFile region;
        const vmrtest::TempFile file(commands, "cmd");
        BusyBoard board;
        const ControlRun control = run_control(region, {"/T", file.argument}, board.behaviour(), "");
        EXPECT_EQ(control.run.exit_code, 0);
        EXPECT_EQ(control.run.out, banner + "command file : " + file.argument + "\r\n");
        EXPECT_EQ(control.taken, "AB\rCD\rGH\r");
        EXPECT_EQ(text_of(board.sent_while_busy.contents()), "");
    }
    {
        // Without /T the end of the file is announced, and the keys go to the board only
        // then: none is read while the file runs.
        vmrtest::RegionFile region;
        const vmrtest::TempFile file(commands, "cmd");
        BusyBoard board;
        const ControlRun control = run_control(region, {file.argument}, board.behaviour(), "XY\x03");
        EXPECT_EQ(control.run.exit_code, 255);
        EXPECT_EQ(control.run.out, banner + "command file : " + file.argument + "\r\nEnd of command file\r\n" + press);
        EXPECT_EQ(control.taken, "AB\rCD\rGH\rXY");
        // The keys do not wait for the board: the file has ended once its last carriage
        // return was taken, maybe before the board finished that command.
        EXPECT_EQ(text_of(board.sent_while_busy.contents()).find_first_not_of("XY"), std::string::npos);
    }
}

TEST(Control, AnEmptyCommandFileGoesStraightToTheKeys) {
    vmrtest::RegionFile region;
    const vmrtest::TempFile file("", "cmd");
    const ControlRun control = run_control(region, {file.argument}, {}, "K\x03");
    EXPECT_EQ(control.run.exit_code, 255);
    EXPECT_EQ(control.run.out, banner + "command file : " + file.argument + "\r\nEnd of command file\r\n" + press);
    EXPECT_EQ(control.taken, "K");
}

TEST(Control, OfTwoCommandFilesOnlyTheSecondRuns) {
    vmrtest::RegionFile region;
    const vmrtest::TempFile first("AA\n", "first");
    const vmrtest::TempFile second("BB\n", "second");
    const ControlRun control = run_control(region, {first.argument, "/T", second.argument}, {}, "");
    EXPECT_EQ(control.run.exit_code, 0);
    EXPECT_EQ(control.run.out,
              banner + "command file : " + first.argument + "\r\ncommand file : " + second.argument + "\r\n");
    EXPECT_EQ(control.taken, "BB\r");
}

TEST(Control, StepModeWaitsForAKeyBeforeEachCommand) {
    {
        // Busy at start: Ctrl-X, then "Ready..." once the board is idle; each key ends one
        // wait and is not sent.
        vmrtest::RegionFile region;
        const vmrtest::TempFile file("AB\nCD\n", "cmd");
        CharBoardBehaviour behaviour = busy_until_ctrl_x();
        behaviour.busy_after_return = 20ms;
        const ControlRun control = run_control(region, {"/P", "/T", file.argument}, behaviour, "12");
        EXPECT_EQ(control.run.exit_code, 0);
        EXPECT_EQ(control.run.out, banner + "command file : " + file.argument +
                                       "\r\nReady, press any key to start...\r\nReady...\r\nReady...\r\n");
        EXPECT_EQ(control.taken,
                  "\x18"
                  "AB\rCD\r");
    }
    {
        // One key: the first command goes; then the piped keys have run out, no key can
        // end the second wait, and the file runs on to its end.
        vmrtest::RegionFile region;
        const vmrtest::TempFile file("AB\nCD\n", "cmd");
        const ControlRun control = run_control(region, {"/P", "/T", file.argument}, {}, "1", 10s);
        EXPECT_FALSE(control.run.timed_out);
        EXPECT_EQ(control.run.exit_code, 0);
        EXPECT_EQ(control.run.out, banner + "command file : " + file.argument +
                                       "\r\nReady, press any key to start...\r\nReady...\r\nReady...\r\n");
        EXPECT_EQ(control.taken, "AB\rCD\r");
    }
    {
        // Without a file the first key goes to the board like any other.
        vmrtest::RegionFile region;
        const ControlRun control = run_control(region, {"/p"}, {}, "K\x03");
        EXPECT_EQ(control.run.exit_code, 255);
        EXPECT_EQ(control.run.out, banner + press + "Ready, press any key to start...\r\n");
        EXPECT_EQ(control.taken, "K");
    }
}

// Mended: /T ends the program only once nothing is pending, so a character already taken
// (here the Ctrl-X of the start) still reaches the board when the board goes idle first.
TEST(Control, WithTACharacterStillPendingReachesTheBoardBeforeTheEnd) {
    vmrtest::RegionFile region;
    vmrtest::store(region.bytes(), vmrtest::status_offset, busy_bit);
    vmrtest::store(region.bytes(), vmrtest::char_in_offset, 'Q');  // not yet taken
    vmrtest::BoardProcess board(region, [](volatile std::uint8_t* bytes, vmrtest::SharedLog& log) {
        std::this_thread::sleep_for(500ms);
        vmrtest::store(bytes, vmrtest::status_offset, 0);  // idle, with CHAR_IN still full
        std::this_thread::sleep_for(300ms);
        vmrtest::serve_characters(bytes, 0, log, {});
    });
    const vmrtest::RunResult run = vmrtest::run_program({PROGRAM_control, "/T"}, region.path(), "", 10s);
    let_board_take_the_rest(region, 0);
    board.stop();
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(text_of(board.log()), "Q\x18");
}

// The board window that /B selects, seen through the character its CHAR_OUT holds, and
// the messages. Mended: a bad board character ends with exit code 1, and a later /B
// replaces an earlier one.
TEST(Control, SelectsTheBoardFromTheCommandLine) {
    const struct {
        std::vector<std::string> arguments;
        std::optional<int> board;  // none: a bad board number
        std::string lines;
    } cases[] = {
        {{}, 0, ""},
        {{"/b3"}, 3, "board number 3\r\n"},
        {{"/B3"}, 3, "board number 3\r\n"},
        {{"/Ba"}, 10, "board number A\r\n"},
        {{"/BF"}, 15, "board number F\r\n"},
        {{"/B12"}, 1, "board number 1\r\n"},
        {{"/B1", "/B2"}, 2, "board number 1\r\nboard number 2\r\n"},
        {{"/X", "/", "/Bf", "/x7"}, 15, "board number F\r\n"},
        {{"/B"}, std::nullopt, "bad board number\r\n"},
        {{"/BG"}, std::nullopt, "bad board number\r\n"},
        {{"/B-"}, std::nullopt, "bad board number\r\n"},
        {{"/B3", "/Bz", "/B4"}, std::nullopt, "board number 3\r\nbad board number\r\n"},
    };
    for (const auto& c : cases) {
        vmrtest::RegionFile region;
        if (c.board) vmrtest::store(region.bytes(), *c.board * 4096u + vmrtest::char_out_offset, 'Z');
        std::vector<std::string> arguments{PROGRAM_control, "/T"};
        arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
        const vmrtest::RunResult run = vmrtest::run_program(arguments, region.path(), "", 10s);
        std::string context = "arguments:";
        for (const std::string& argument : c.arguments) context += " " + argument;
        if (c.board) {
            EXPECT_EQ(run.exit_code, 0) << context;
            EXPECT_EQ(run.out, banner + c.lines + press + "Z") << context;
        } else {
            EXPECT_EQ(run.exit_code, 1) << context;
            EXPECT_EQ(run.out, banner + c.lines) << context;
        }
    }
}

// Mended: a command file that cannot be opened ends with exit code 1; the arguments
// behind it are not looked at.
TEST(Control, ACommandFileThatCannotBeOpenedEndsWithExitCode1) {
    vmrtest::RegionFile region;
    const std::string missing = relative_path(region.path()) + ".missing file";
    const vmrtest::RunResult run = vmrtest::run_program({PROGRAM_control, missing, "/B3"}, region.path(), "", 10s);
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.out, banner + "can't open : " + missing + "\r\n");
}

// Mended: a command file whose read fails is not taken for a whole file. A directory
// opens on Linux, but every read of it fails: nothing is sent, and the end is a failure.
TEST(Control, ACommandFileThatCannotBeReadEndsWithExitCode1AndSendsNothing) {
    vmrtest::RegionFile region;
    const std::string directory = relative_path(region.path()) + ".d";
    std::filesystem::create_directory(directory);
    vmrtest::BoardProcess board(region, [](volatile std::uint8_t* bytes, vmrtest::SharedLog& log) {
        vmrtest::serve_characters(bytes, 0, log, {});
    });
    const vmrtest::RunResult run = vmrtest::run_program({PROGRAM_control, "/T", directory}, region.path(), "", 10s);
    std::filesystem::remove(directory);
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.out, banner + "command file : " + directory + "\r\ncan't read : " + directory + "\r\n");
    EXPECT_TRUE(board.log().empty());
}

// Mended: a command file cut by another program while control read it ended as if whole.
// The file is cut once the board has its first character, behind the buffer in hand
// (4096 lines of 16 bytes): those commands run, and the end is a failure.
TEST(Control, ACommandFileThatShrinksWhileItIsReadEndsWithExitCode1) {
    vmrtest::RegionFile region;
    std::string content, commands;
    for (int line = 0; line < 3 * 4096; ++line) {
        char command[16];
        std::snprintf(command, sizeof command, "c%013d", line);
        content += std::string(command) + "\r\n";
        if (line < 4096) commands += std::string(command) + "\r";
    }
    ASSERT_EQ(platform::text_buffer_size, 4096u * 16u);
    const vmrtest::TempFile file(content);
    CharBoardBehaviour behaviour;
    behaviour.on_character = [path = file.path, cut = false](std::uint8_t, CharBoardState&) mutable {
        if (!cut) std::filesystem::resize_file(path, 100);
        cut = true;
    };
    const ControlRun control = run_control(region, {"/T", file.argument}, behaviour, "");
    EXPECT_EQ(control.run.exit_code, 1);
    EXPECT_EQ(control.run.out,
              banner + "command file : " + file.argument + "\r\ncan't read : " + file.argument + "\r\n");
    EXPECT_TRUE(control.taken == commands) << control.taken.size() << " bytes taken";
}

}  // namespace
