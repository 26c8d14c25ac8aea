// control under the simulated board: a command file run with /T, shown on the console as
// the user sees it, each command sent only once the board is no longer busy; and a command
// file of megabytes with nothing lost, doubled or reordered on the way.

#include <random>

#include "e2e.hpp"
#include "support/program_output.hpp"
#include "support/text_models.hpp"

namespace {

using namespace e2e;

const std::string control = PROGRAM_control;
const std::string& banner = vmrtest::control_banner;
const std::string version_answer = "vmrsim simulated VMR-KQ500, firmware 1.0, board 0\n";

// The console shows a board's carriage return with a line feed after it and a backspace
// as one that also rubs out; everything else as it comes (the board's lines end in LF).
std::string as_control_shows(const std::string& board_output) {
    std::string shown;
    for (const char c : board_output) {
        shown += c;
        if (c == '\r') shown += '\n';
        if (c == '\b') shown += " \b";
    }
    return shown;
}

using ControlEndToEnd = EndToEnd;

TEST_F(ControlEndToEnd, ACommandFileRunsWithEachCommandAfterTheBoardIsNoLongerBusy) {
    // CR LF line ends, a comment line, an indented line, a rubbed-out typing error, the
    // rest of a line after a blank, a wait that keeps BUSY for 0.4 s, and a last command
    // without a line end.
    write_file(dir / "cmds.txt",
               "version\r\n"
               "; a comment line\r\n"
               "\t  an indented line sends nothing\r\n"
               "verx\bsion and the rest of the line is dropped\r\n"
               "wait,0.4 ; busy all the while\r\n"
               "pos");
    const std::string commands = "version\rverx\bsion\rwait,0.4\rpos\r";
    const std::string answers = "version\n" + version_answer + "verx\bsion\n" + version_answer +
                                "wait,0.4\ndone\npos\naxis 1: commanded 0 measured 0\n";
    struct Case {
        std::vector<std::string> options;
        std::string first;  // what control sends before the file, and the board's answer
        std::string first_answer;
    };
    const Case cases[] = {
        {{}, "", ""},
        // A board busy at the start gets a Ctrl-X first.
        {{"--fault", "busy-at-start"}, "\x18", "aborted\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options.empty() ? "idle board" : c.options.back());
        std::vector<std::string> options = c.options;
        options.insert(options.end(), {"--transcript", "transcript.txt"});
        const vmrtest::RunResult result = run(options, {control, "/T", "cmds.txt"});
        EXPECT_EQ(result.exit_code, 0) << result.err;
        EXPECT_FALSE(result.timed_out);
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.out, banner + "command file : cmds.txt\r\n" + as_control_shows(c.first_answer + answers));

        const std::string transcript = read_file(dir / "transcript.txt");
        EXPECT_EQ(event_bytes(transcript, "char"), c.first + commands);
        EXPECT_EQ(event_bytes(transcript, "out"), c.first_answer + answers);
        EXPECT_EQ(character_taken_while_busy(transcript), "");

        // The wait's 0.4 s lie between its carriage return and the next character taken.
        double wait_end = -1, next_taken = -1;
        std::string taken;
        for_each_event(transcript, [&](const Event& event) {
            if (event.name != "char") return;
            if (wait_end >= 0 && next_taken < 0) next_taken = event.time;
            taken.append(event.bytes.begin(), event.bytes.end());
            if (taken.ends_with("wait,0.4\r")) wait_end = event.time;
        });
        ASSERT_GE(wait_end, 0);
        EXPECT_GE(next_taken - wait_end, 0.4);
    }
}

// A command file of many short lines: commands, comments, blanks and TABs first, quotes,
// continuations (also into a line that begins with a separator), CR LF and LF line ends,
// and now and then a line longer than control's 255-character pieces.
std::string random_command_file(std::size_t size, unsigned seed) {
    std::mt19937 random(seed);
    auto pick = [&](std::initializer_list<const char*> choices) {
        return std::string(choices.begin()[random() % choices.size()]);
    };
    std::string file;
    while (file.size() < size) {
        std::string line;
        // Mostly commands with short answers, so that the characters sent, not the
        // board's talk, make up most of the run.
        switch (random() % 10) {
        case 0: line = pick({"; a comment: \"quoted\", wait,9", ";", ";;\tpos"}); break;
        case 1: line = pick({" pos", "\tversion", "  ; indented comment", " "}); break;
        case 2: line = pick({"wait,0", "wait,0 ; and a comment", "wait,0\tand words", "zero,3"}); break;
        case 3: line = pick({"\"a quoted; command\"x rest", "wait,\"0\" more", "\"\"x"}); break;
        case 4: line = pick({"wa\\\nit,0", "wait\\\r\n,0", "wait\\\n ; joins a comment line\n,0"}); break;
        case 5: line = pick({"", "\r", "\t"}); break;
        default:
            if (random() % 100 == 0) {
                line.assign(250 + random() % 200, 'k');  // over 255: one command from two pieces
                line += random() % 2 ? " tail" : "";
            } else {
                line = pick({"wait,0", "wait,0.0", "wait,0;pos", "wait,0e0"});
            }
        }
        file += line + (random() % 3 == 0 ? "\r\n" : "\n");
    }
    return file;
}

TEST_F(ControlEndToEnd, AMultiMegabyteCommandFileArrivesWholeAndInOrder) {
    const std::string file = random_command_file(2u << 20, 20240612);
    // What control should send, from a model that walks the whole text at once, apart from
    // the program's own walk over 255-character pieces.
    const std::string expected = vmrtest::command_file_bytes(file);
    // Seconds on a core of each side; where the machine is loaded, each character is a
    // handover between two processes, some tens of microseconds: a generous bound.
    write_file(dir / "cmds.txt", file);
    const vmrtest::RunResult result = run({"--transcript", "transcript.txt"}, {control, "/T", "cmds.txt"}, "", 400s);
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_FALSE(result.timed_out);

    const std::string transcript = read_file(dir / "transcript.txt");
    const std::string taken = event_bytes(transcript, "char");
    EXPECT_GT(taken.size(), 500'000u);
    EXPECT_TRUE(taken == expected) << first_difference(expected, taken);
    EXPECT_EQ(character_taken_while_busy(transcript), "");
    // And everything the board said reached the console, in order.
    const std::string shown = banner + "command file : cmds.txt\r\n" + as_control_shows(event_bytes(transcript, "out"));
    EXPECT_TRUE(result.out == shown) << first_difference(shown, result.out);
}

// Mended: on a window that no board plays (every byte 0xFF, an empty bus) control and
// loader showed a 0xFF byte, as if a board had sent it.
TEST_F(ControlEndToEnd, AWindowNoBoardPlaysShowsNoCharacterButTheNoBoardNotice) {
    const std::vector<std::string> programs[] = {{control, "/B3"}, {PROGRAM_loader, "/B3"}};
    for (const std::vector<std::string>& program : programs) {
        SCOPED_TRACE(program[0]);
        // The program waits for a board; SIGTERM ends it once the notice has had its time.
        const vmrtest::RunResult result = run({}, program, "", 4s);
        EXPECT_EQ(result.out.find('\xFF'), std::string::npos) << vmrtest::hex(result.out);
        EXPECT_NE(result.err.find("no board answers at board 3"), std::string::npos) << result.err;
    }
}

// Piped keys, as `printf 'version\rpos\r\003' | vmrsim run -- control` gives them: the
// Ctrl-C at their end waits for the board's answer to what went before it.
TEST_F(ControlEndToEnd, APipedCtrlCEndsControlOnceTheBoardHasAnsweredTheKeysBeforeIt) {
    const vmrtest::RunResult result =
        vmrtest::run_program({vmrsim, "run", "--", control}, "", "version\rpos\r\x03", 30s, SIGTERM);
    EXPECT_EQ(result.exit_code, 255) << result.err;
    EXPECT_EQ(result.err, "");
    const std::string answers = "version\n" + version_answer + "pos\naxis 1: commanded 0 measured 0\n";
    EXPECT_EQ(result.out, banner + "press <CNTRL> C to exit\r\n" + as_control_shows(answers));
}

// /P with piped keys: once they have run out no key can end a wait, and the file runs on
// (with /T, to its end) instead of waiting at "Ready..." for ever.
TEST_F(ControlEndToEnd, StepModeRunsOnOnceThePipedKeysHaveRunOut) {
    write_file(dir / "cmds.txt", "version\npos\n");
    const std::string shown = banner + "command file : cmds.txt\r\nReady, press any key to start...\r\n" +
                              as_control_shows("version\n" + version_answer) + "Ready...\r\n" +
                              as_control_shows("pos\naxis 1: commanded 0 measured 0\n");
    for (const std::string keys : {"", "x", "xy"}) {
        SCOPED_TRACE("keys '" + keys + "'");
        const std::vector<std::string> argv{"/bin/sh", "-c",           "cd \"$1\" && shift && exec \"$@\"",
                                            "sh",      dir.string(),   vmrsim,
                                            "run",     "--transcript", "transcript.txt",
                                            "--",      control,        "/T",
                                            "/P",      "cmds.txt"};
        const vmrtest::RunResult result = vmrtest::run_program(argv, "", keys, 30s, SIGTERM);
        EXPECT_FALSE(result.timed_out) << result.out;
        EXPECT_EQ(result.exit_code, 0) << result.err;
        EXPECT_EQ(result.out, shown);
        EXPECT_EQ(event_bytes(read_file(dir / "transcript.txt"), "char"), "version\rpos\r");
    }
}

}  // namespace
