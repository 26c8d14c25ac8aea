// loader as a user runs it: the real program against a board played by another process,
// checked byte for byte on both sides: what the board took, and what the console shows.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/text_file.hpp"
#include "support/board_process.hpp"
#include "support/char_board.hpp"
#include "support/program_output.hpp"
#include "support/temp_dir.hpp"
#include "support/text_models.hpp"

namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using vmrtest::CharBoardBehaviour;
using vmrtest::CharBoardState;
using vmrtest::hex;
using vmrtest::TempFile;

const std::string& banner = vmrtest::loader_banner;

constexpr std::uint8_t ready = vmrtest::ready_for_data_bit;
constexpr std::uint8_t busy = vmrtest::busy_bit;

struct LoaderRun {
    vmrtest::RunResult run;
    std::string taken;                 // every character the board took, in order
    std::uint8_t char_in_at_exit = 0;  // what CHAR_IN held when the loader had ended
};

// The behaviour is made inside the board's process, so that its hooks may write to the log.
using BehaviourFor = std::function<CharBoardBehaviour(vmrtest::SharedLog& log)>;

// The board's initial STATUS is in the region before either side starts, so that a
// loader that starts first does not find an idle board and end at once.
LoaderRun run_loader(const std::vector<std::string>& arguments, BehaviourFor behaviour_for, int board = 0,
                     std::chrono::milliseconds limit = 20s, std::uint8_t initial_status = 0) {
    vmrtest::RegionFile region;
    vmrtest::store(region.bytes(), static_cast<std::uint32_t>(board) * 4096u + vmrtest::status_offset, initial_status);
    vmrtest::BoardProcess process(region, [&](volatile std::uint8_t* bytes, vmrtest::SharedLog& log) {
        vmrtest::serve_characters(bytes, board, log, behaviour_for(log));
    });
    std::vector<std::string> argv{PROGRAM_loader};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    LoaderRun result{vmrtest::run_program(argv, region.path(), {}, limit), {}};
    const std::uint32_t char_in = static_cast<std::uint32_t>(board) * 4096u + vmrtest::char_in_offset;
    result.char_in_at_exit = vmrtest::load(region.bytes(), char_in);
    // After an error end the last character placed may still wait in CHAR_IN.
    for (auto give_up = std::chrono::steady_clock::now() + 2s;
         vmrtest::load(region.bytes(), char_in) != 0 && std::chrono::steady_clock::now() < give_up;)
        std::this_thread::yield();
    process.stop();
    const std::vector<std::uint8_t> log = process.log();
    result.taken.assign(log.begin(), log.end());
    return result;
}

CharBoardBehaviour board_with_status(std::uint8_t status) {
    CharBoardBehaviour behaviour;
    behaviour.initial_status = status;
    return behaviour;
}

LoaderRun run_loader(const std::vector<std::string>& arguments,
                     CharBoardBehaviour behaviour = board_with_status(ready)) {
    return run_loader(
        arguments, [behaviour](vmrtest::SharedLog&) { return behaviour; }, 0, 20s, behaviour.initial_status);
}

TEST(Loader, AnIdleBoardEndsARunWithoutArgumentsAtOnce) {
    const LoaderRun loaded = run_loader({}, CharBoardBehaviour{});
    EXPECT_EQ(loaded.run.exit_code, 0);
    EXPECT_EQ(loaded.run.out, banner);
    EXPECT_EQ(loaded.run.err, "");
    EXPECT_EQ(loaded.taken, "");
}

// On a pipe, as here, nothing is added: the carriage return after each line feed is a
// terminal's alone (LoaderEndToEnd shows both).
TEST(Loader, ShowsWhatTheBoardSendsAsItComesOnAPipe) {
    // A board busy until it has sent its text: the loader shows all of it, then ends.
    CharBoardBehaviour behaviour = board_with_status(busy);
    behaviour.initial_output = {'o', 'k', '\n', 'a', '\r', 0xFF, '\n', 'z'};
    behaviour.on_pass = [](CharBoardState& state) {
        if (state.output.empty()) state.status = 0;
    };
    const LoaderRun loaded = run_loader({}, behaviour);
    EXPECT_EQ(loaded.run.exit_code, 0);
    EXPECT_EQ(hex(loaded.run.out), hex(banner + "ok\na\r\xFF\nz"));
}

TEST(Loader, SendsTheCommandThenTheFilteredFileThenTheEndOfFileMark) {
    TempFile file("IN;\r\n\x1B.I81;;17:SP1;\r\nPD1,2;\0\r\n\x1B.Y"s, "plot.hpgl");
    const LoaderRun loaded = run_loader({"/X", "/Cabc", "/", file.argument, "/q"});
    EXPECT_EQ(loaded.run.exit_code, 0);
    EXPECT_EQ(loaded.run.out, banner + "command: abc\r\r\n" + "load file: " + file.argument + "\r\n");
    EXPECT_EQ(hex(loaded.taken), hex("abc\rIN;\nSP1;\nPD1,2;\n\x1A"));
}

TEST(Loader, TheCommandIsDeliveredWithoutALoadFile) {
    // The board echoes and stays busy a while after a CR, so its echo of the CR is shown.
    CharBoardBehaviour echoing;
    echoing.echo = true;
    echoing.busy_after_return = 50ms;
    const struct {
        std::string argument;
        std::string command;
    } cases[] = {
        {"/Cxyz", "xyz\r"},
        {"/c", "\r"},                      // /c is /C; no text leaves a lone CR
        {"/Ca \x1B.Hb:", "a \x1B.Hb:\r"},  // the command is sent unfiltered
    };
    for (const auto& c : cases) {
        const LoaderRun loaded = run_loader({c.argument}, echoing);
        EXPECT_EQ(loaded.run.exit_code, 0);
        EXPECT_EQ(loaded.run.out, banner + "command: " + c.command + "\r\n" + c.command);
        EXPECT_EQ(hex(loaded.taken), hex(c.command));
    }
}

TEST(Loader, EndsOnlyOnceTheBoardHasTakenTheLastCharacter) {
    // A board slow to empty CHAR_IN, and neither busy nor sending: the end-of-file mark
    // and the command's CR are still in CHAR_IN when the end test first looks.
    CharBoardBehaviour slow = board_with_status(ready);
    slow.pause_per_character = 40ms;
    TempFile file("PU;");
    const struct {
        std::vector<std::string> arguments;
        std::string taken;
    } cases[] = {
        {{"/Cab"}, "ab\r"},
        {{file.argument}, "PU;\x1A"},
    };
    for (const auto& c : cases) {
        const LoaderRun loaded = run_loader(c.arguments, slow);
        EXPECT_EQ(loaded.run.exit_code, 0);
        EXPECT_EQ(loaded.char_in_at_exit, 0) << c.taken;
        EXPECT_EQ(hex(loaded.taken), hex(c.taken));
    }
}

TEST(Loader, OnlyTheLaterCommandAndTheLaterFileAreSent) {
    TempFile first("first\r\n", "first.plt");
    TempFile second("PA1,1;\r\n", "second.plt");
    const LoaderRun loaded = run_loader({"/Cab", first.argument, "/Ccd", second.argument});
    EXPECT_EQ(loaded.run.exit_code, 0);
    EXPECT_EQ(loaded.run.out, banner + "command: ab\r\r\n" + "load file: " + first.argument + "\r\n" +
                                  "command: cd\r\r\n" + "load file: " + second.argument + "\r\n");
    EXPECT_EQ(hex(loaded.taken), hex("cd\rPA1,1;\n\x1A"));
}

TEST(Loader, NoFileItemIsFetchedWhileReadyForDataIsClear) {
    // READY_FOR_DATA stays clear for a while, then goes on and off every few milliseconds.
    // The board logs '+' when it sets the bit and '-' when it clears it: the command goes
    // before the first '+', and after a '-' at most two items fetched before it may still
    // arrive: the one in CHAR_IN and the one pending.
    std::string content;
    for (int i = 0; i < 3000; ++i) content += static_cast<char>('a' + i % 26);
    TempFile file(content);
    const auto behaviour_for = [](vmrtest::SharedLog& log) {
        CharBoardBehaviour behaviour;
        behaviour.pause_per_character = 20us;
        const auto start = std::chrono::steady_clock::now();
        behaviour.on_pass = [&log, start](CharBoardState& state) {
            const auto elapsed = std::chrono::steady_clock::now() - start;
            const bool set = elapsed >= 100ms && (elapsed / 3ms) % 2 == 0;
            if (set == ((state.status & ready) != 0)) return;
            log.append(set ? '+' : '-');
            state.status = static_cast<std::uint8_t>(set ? state.status | ready : state.status & ~ready);
        };
        return behaviour;
    };
    const LoaderRun loaded = run_loader({"/Cgo", file.argument}, behaviour_for);
    EXPECT_EQ(loaded.run.exit_code, 0);

    const std::string& log = loaded.taken;
    const std::size_t first_set = log.find('+');
    ASSERT_NE(first_set, std::string::npos);
    EXPECT_EQ(log.substr(0, first_set), "go\r");
    std::string items;
    int items_while_clear = 0;
    int clear_spells_in_the_file = 0;
    bool clear = false;
    for (std::size_t i = first_set; i < log.size(); ++i) {
        if (log[i] == '+' || log[i] == '-') {
            clear = log[i] == '-';
            items_while_clear = 0;
            if (clear && items.size() < content.size()) ++clear_spells_in_the_file;
            continue;
        }
        items += log[i];
        if (clear) {
            EXPECT_LE(++items_while_clear, 2) << "at item " << items.size();
        }
    }
    EXPECT_EQ(items, content + "\x1A");
    EXPECT_GE(clear_spells_in_the_file, 2);
}

TEST(Loader, TheCommandGoesBeforeTheFileWhenReadyForDataIsSetFromTheStart) {
    TempFile file("PU;");
    const LoaderRun loaded = run_loader({file.argument, "/C12"});
    EXPECT_EQ(loaded.run.exit_code, 0);
    EXPECT_EQ(hex(loaded.taken), hex("12\rPU;\x1A"));
}

TEST(Loader, ACommandTooLongForTheCommandBufferIsRefusedAndNothingIsSent) {
    TempFile file("PU;");
    const std::string longest(254, 'w');
    const LoaderRun refused = run_loader({file.argument, "/C" + longest + "w"});
    EXPECT_EQ(refused.run.exit_code, 1);
    EXPECT_EQ(refused.run.out, banner + "load file: " + file.argument + "\r\n" +
                                   "command too long: at most 254 characters after /C\r\n");
    EXPECT_EQ(refused.taken, "");

    const LoaderRun taken = run_loader({"/C" + longest});
    EXPECT_EQ(taken.run.exit_code, 0);
    EXPECT_EQ(taken.taken, longest + "\r");
}

TEST(Loader, EveryFailureEndExitsWithOneAndSendsNothing) {
    TempFile file("PU;");
    const std::string missing = file.argument + ".missing";
    // A directory opens on Linux, but every read of it fails.
    const std::string unreadable = file.argument + ".d";
    std::filesystem::create_directory(file.path + ".d");
    const struct {
        std::vector<std::string> arguments;
        std::string out;
    } cases[] = {
        {{"/BG", file.argument}, "bad board number\r\n"},
        {{"/B"}, "bad board number\r\n"},
        {{"/b1", "/B-"}, "board number 1\r\nbad board number\r\n"},
        {{"/Cab", missing}, "command: ab\r\r\ncan't open: " + missing + "\r\n"},
        {{file.argument, missing, "/Ccd"}, "load file: " + file.argument + "\r\ncan't open: " + missing + "\r\n"},
        {{unreadable}, "load file: " + unreadable + "\r\nERROR: can't read: " + unreadable + "\r\n"},
    };
    for (const auto& c : cases) {
        const LoaderRun loaded = run_loader(c.arguments);
        EXPECT_EQ(loaded.run.exit_code, 1) << c.out;
        EXPECT_EQ(loaded.run.out, banner + c.out);
        EXPECT_EQ(loaded.taken, "");
    }
}

// The board keeps what came before; Ctrl-X, not the end-of-file mark, ends its download.
TEST(Loader, AnEscapeErrorEndsWithOneAfterWhatCameBeforeAndCtrlXInPlaceOfTheEndOfFileMark) {
    const struct {
        std::string file;
        std::string taken;
        std::string message;
    } cases[] = {
        {"PU;\r\nAB\x1B.Mxx", "PU;\nAB", "ERROR: escape sequence has no end\r\n"},
        {"PU;\x1BQ;", "PU;", "ERROR: invalid escape sequence\r\n"},
        {"PU;\x1B", "PU;", "ERROR: invalid escape sequence\r\n"},
    };
    for (const auto& c : cases) {
        TempFile file(c.file);
        const LoaderRun loaded = run_loader({"/Cz", file.argument});
        EXPECT_EQ(loaded.run.exit_code, 1);
        EXPECT_EQ(loaded.run.out, banner + "command: z\r\r\nload file: " + file.argument + "\r\n" + c.message);
        EXPECT_EQ(hex(loaded.taken), hex("z\r" + c.taken + "\x18"));
    }
}

// Mended: a load file cut by another program while loader read it ended "done", with
// the end-of-file mark and exit code 0, though the board had only part of it. Ctrl-X
// ends the board's download instead.
TEST(Loader, ALoadFileThatShrinksWhileItIsReadEndsWithOneAndCtrlXInPlaceOfTheEndOfFileMark) {
    const std::size_t buffer = platform::text_buffer_size;
    std::string content;
    for (std::size_t i = 0; i < 3 * buffer; ++i) content += static_cast<char>('a' + i % 26);
    const struct {
        const char* what;
        bool cut_before_first_read;  // else once the first byte of the file is taken
        std::size_t new_size;
        std::size_t sent;  // bytes of the file that reach the board
    } cases[] = {
        // READY_FOR_DATA comes only after the cut, so the first read finds the file short.
        {"cut before the first read", true, 5, 5},
        // The first read took a whole buffer; the next one finds the end.
        {"cut behind the buffer in hand", false, 10, buffer},
    };
    for (const auto& c : cases) {
        TempFile file(content);
        const std::string path = file.path;
        const auto behaviour_for = [&c, path](vmrtest::SharedLog&) {
            CharBoardBehaviour behaviour = board_with_status(c.cut_before_first_read ? 0 : ready);
            behaviour.on_character = [&c, path, taken = std::size_t{0}](std::uint8_t, CharBoardState& state) mutable {
                // The command "go" and its CR come first.
                if (++taken != (c.cut_before_first_read ? 3u : 4u)) return;
                std::filesystem::resize_file(path, c.new_size);
                state.status = ready;
            };
            return behaviour;
        };
        const LoaderRun loaded = run_loader({"/Cgo", file.argument}, behaviour_for);
        EXPECT_EQ(loaded.run.exit_code, 1) << c.what;
        EXPECT_EQ(loaded.run.out, banner + "command: go\r\r\nload file: " + file.argument + "\r\n" +
                                      "ERROR: load file shrank while it was read: " + file.argument + "\r\n")
            << c.what;
        EXPECT_TRUE(loaded.taken == "go\r" + content.substr(0, c.sent) + "\x18")
            << c.what << ": " << loaded.taken.size() << " bytes taken, the last "
            << hex(loaded.taken.substr(loaded.taken.size() - 1));
    }
}

// A signal that cuts the download short sends Ctrl-X only while CHAR_IN frees within the
// bound, and never behind the end-of-file mark of a download already whole; either way
// the signal then ends loader by its default action.
TEST(Loader, ASignalEndsLoaderWithinTheBoundAndCancelsNoWholeDownload) {
    const std::string content(500, 'p');
    TempFile file(content);
    const struct {
        const char* what;
        std::size_t stop_at;  // the board stops taking characters once it has this many
        bool busy_after_end_mark;
        std::string taken;  // SIGTERM once the board has taken this and CHAR_IN holds the next
        std::uint8_t char_in_left;
    } cases[] = {
        {"a board that takes nothing more", 2, false, "pp", 'p'},
        {"a download already whole", 0, true, content + "\x1A", 0},
    };
    for (const auto& c : cases) {
        const auto behaviour_for = [&c](vmrtest::SharedLog&) {
            CharBoardBehaviour behaviour = board_with_status(ready);
            behaviour.on_character = [&c, taken = std::size_t{0}](std::uint8_t character,
                                                                  CharBoardState& state) mutable {
                if (++taken == c.stop_at) state.stop_taking = true;
                if (c.busy_after_end_mark && character == 0x1A) state.status = busy;  // for ever
            };
            return behaviour;
        };
        vmrtest::RegionFile region;
        vmrtest::store(region.bytes(), vmrtest::status_offset, ready);
        vmrtest::BoardProcess process(region, [&](volatile std::uint8_t* bytes, vmrtest::SharedLog& log) {
            vmrtest::serve_characters(bytes, 0, log, behaviour_for(log));
        });
        const auto come = [&] {
            const std::vector<std::uint8_t> log = process.log();
            return std::string(log.begin(), log.end()) == c.taken &&
                   vmrtest::load(region.bytes(), vmrtest::char_in_offset) == c.char_in_left;
        };
        // SIGTERM once the state has come, and SIGKILL if loader is still there five
        // seconds later; a state that never comes is a time-out.
        const vmrtest::RunResult run =
            vmrtest::run_program({PROGRAM_loader, file.argument}, region.path(), {}, 60s, SIGTERM, come);
        ASSERT_FALSE(run.timed_out) << c.what << ": the board never took " << hex(c.taken);
        EXPECT_EQ(run.exit_code, 128 + SIGTERM) << c.what;
        EXPECT_EQ(vmrtest::load(region.bytes(), vmrtest::char_in_offset), c.char_in_left) << c.what;
        process.stop();
        const std::vector<std::uint8_t> log = process.log();
        EXPECT_EQ(hex(std::string(log.begin(), log.end())), hex(c.taken)) << c.what;
    }
}

TEST(Loader, ALaterBoardOptionReplacesAnEarlierOne) {
    // Board 3 (the sum of the two) has nobody behind it: a loader there would wait for ever.
    TempFile file("PD;");
    const LoaderRun loaded = run_loader(
        {"/B1", "/b2", file.argument}, [](vmrtest::SharedLog&) { return board_with_status(ready); }, 2);
    EXPECT_FALSE(loaded.run.timed_out);
    EXPECT_EQ(loaded.run.exit_code, 0);
    EXPECT_EQ(loaded.run.out, banner + "board number 1\r\nboard number 2\r\nload file: " + file.argument + "\r\n");
    EXPECT_EQ(loaded.taken, "PD;\x1A");
}

TEST(Loader, ALargeFileWithEscapeSequencesArrivesWholeAndInOrder) {
    std::mt19937 random(20240611);
    std::string content;
    content.reserve(3u << 20);
    while (content.size() < (7u << 19)) {
        const unsigned roll = random() % 1000;
        if (roll < 8) {
            content += "\x1B.";
            content += "@HIMNBEJKLOhz:\x1B"[random() % 15];
            if (std::string("@HIMN").find(content.back()) != std::string::npos) {
                for (unsigned n = random() % 12; n > 0; --n)
                    content += static_cast<char>("0123456789;\x1B\r\n"[random() % 14]);
                content += ':';
            }
        } else if (roll < 40) {
            content += "\r\n";
        } else {
            char byte = static_cast<char>(random() % 256);
            if (byte == '\x1A' || byte == '\x1B') byte = 'x';
            content += byte;
        }
    }
    const std::string expected = vmrtest::load_file_model(content);
    ASSERT_GT(expected.size(), 3'000'000u);
    TempFile file(content);
    // Seconds where each side has a core; on a loaded machine each of the 3 million
    // characters is a handover between two processes: a generous bound.
    const CharBoardBehaviour behaviour = board_with_status(ready);
    const LoaderRun loaded = run_loader(
        {file.argument}, [behaviour](vmrtest::SharedLog&) { return behaviour; }, 0, 400s, behaviour.initial_status);
    ASSERT_FALSE(loaded.run.timed_out) << loaded.taken.size() << " of " << expected.size() << " bytes in 400 s";
    EXPECT_EQ(loaded.run.exit_code, 0);
    ASSERT_EQ(loaded.taken.size(), expected.size());
    EXPECT_TRUE(loaded.taken == expected)
        << "first difference at byte "
        << std::mismatch(expected.begin(), expected.end(), loaded.taken.begin()).first - expected.begin();
}

}  // namespace
