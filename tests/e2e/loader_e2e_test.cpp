// loader under the simulated board: each example plot sent into the board's download mode
// with `loader /Cdownload FILE`, the picture the board draws, every byte the board took;
// a load file of megabytes with device-control sequences, nothing lost, doubled or
// reordered; and a download cut short by a signal, after which the board takes the next
// program's command as a command.

#include <fcntl.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <thread>

#include "e2e.hpp"
#include "plot/example_drawings.hpp"
#include "support/program_output.hpp"
#include "support/text_models.hpp"

namespace {

using namespace e2e;

const std::string loader = PROGRAM_loader;
const std::string& banner = vmrtest::loader_banner;

// What the board says in a download of `bytes` bytes, with the plot's file if any.
std::string download_answers(std::size_t bytes, const std::string& plot) {
    return "download\ndownload: send the data, end it with Ctrl-Z\ndownload done: " + std::to_string(bytes) + " bytes" +
           (plot.empty() ? "" : ", plot in " + plot) + "\n";
}

using LoaderEndToEnd = EndToEnd;

TEST_F(LoaderEndToEnd, EachExampleIsDrawnAsItsPictureFromExactlyTheFilteredBytes) {
    for (const plottest::ExampleDrawing& drawing : plottest::example_drawings()) {
        SCOPED_TRACE(drawing.file);
        const std::string content = read_file(fs::path(EXAMPLES_DIR) / drawing.file);
        ASSERT_FALSE(content.empty());
        write_file(dir / drawing.file, content);
        // The load file through the filter, worked out over the whole file at once: CR LF
        // as LF, the device-control sequences out, the end mark 26.
        const std::string sent = vmrtest::load_file_model(content);
        ASSERT_EQ(sent.find('\x1B'), std::string::npos);

        const vmrtest::RunResult result =
            run({"--plot", "plot.svg", "--transcript", "transcript.txt", "--download-rate", "1000000"},
                {loader, "/Cdownload", drawing.file});
        EXPECT_EQ(result.exit_code, 0) << result.err;
        EXPECT_EQ(result.err, "");
        const std::string answers = download_answers(sent.size() - 1, "plot.svg");
        EXPECT_EQ(result.out, banner + "command: download\r\r\nload file: " + drawing.file + "\r\n" + answers);

        const std::string transcript = read_file(dir / "transcript.txt");
        const std::string taken = event_bytes(transcript, "char"), expected = "download\r" + sent;
        EXPECT_EQ(vmrtest::hex(taken), vmrtest::hex(expected));
        EXPECT_EQ(event_bytes(transcript, "out"), answers);

        EXPECT_EQ(plottest::svg_paths(read_file(dir / "plot.svg")), plottest::picture_paths(drawing.strokes));
        fs::remove(dir / "plot.svg");
    }
}

// What the plot did not draw is said once the picture is written: one line on vmrsim's
// standard error, and the same as a comment in the transcript. The picture holds the rest.
TEST_F(LoaderEndToEnd, WhatThePlotDidNotDrawIsSaidOnStandardErrorAndInTheTranscript) {
    write_file(dir / "fill.hpgl", "IN;FT3;PE<=;PD100,0;PE;\nRA50,50;XX1,2;PE;\n");
    const vmrtest::RunResult result =
        run({"--plot", "fill.svg", "--transcript", "transcript.txt", "--download-rate", "1000000"},
            {loader, "/Cdownload", "fill.hpgl"});
    EXPECT_EQ(result.exit_code, 0) << result.err;
    const std::string said = "vmrsim: plot fill.svg: not drawn: 3 x PE, 1 x FT, 1 x XX\n";
    EXPECT_EQ(result.err, said);
    EXPECT_NE(read_file(dir / "transcript.txt").find("\n# " + said), std::string::npos);
    EXPECT_EQ(plottest::svg_paths(read_file(dir / "fill.svg")),
              (std::vector<plottest::Points>{{{0, 0}, {100, 0}}, {{100, 0}, {50, 0}, {50, -50}, {100, -50}}}));
}

// HP-GL of plausible commands with device-control sequences among them (some with
// parameters over several lines), CR LF and LF line ends, and any byte now and then.
std::string random_load_file(std::size_t size, unsigned seed) {
    std::mt19937 random(seed);
    std::string file;
    file.reserve(size + 64);
    while (file.size() < size) {
        const unsigned roll = random() % 100;
        if (roll < 5) {
            file += "\x1B.";
            file += "@HIMNBEJKLOYZhz:\x1B"[random() % 17];
            if (std::string("@HIMN").find(file.back()) != std::string::npos) {
                for (unsigned n = random() % 12; n > 0; --n) file += "0123456789;\x1B\r\n"[random() % 14];
                file += ':';
            }
        } else if (roll < 15) {
            file += random() % 2 ? "\r\n" : "\n";
        } else if (roll < 18) {
            char byte = static_cast<char>(random() % 256);
            // Not the end mark, nor an escape, nor Ctrl-X, which aborts the board's download.
            if (byte == '\x1A' || byte == '\x1B' || byte == '\x18') byte = '?';
            file += byte;
        } else {
            static const char* const mnemonics[] = {"PU", "PD", "PA", "PR", "SP", "IN"};
            file += mnemonics[random() % 6];
            file += std::to_string(random() % 20000) + "," + std::to_string(random() % 20000) + ";";
        }
    }
    return file;
}

TEST_F(LoaderEndToEnd, AMultiMegabyteLoadFileArrivesWholeAndInOrder) {
    const std::string file = random_load_file(4u << 20, 20240613);
    // What loader should send, from the model that filters the whole file at once, apart
    // from the program's streaming filter.
    const std::string expected = vmrtest::load_file_model(file);
    ASSERT_GT(expected.size(), 3'500'000u);
    // Seconds on a core of each side; where the machine is loaded, each character is a
    // handover between two processes, some tens of microseconds: a generous bound.
    write_file(dir / "plot.hpgl", file);
    const vmrtest::RunResult result =
        run({"--transcript", "transcript.txt", "--download-rate", "1e9", "--download-buffer", "65536"},
            {loader, "/Cdownload", "plot.hpgl"}, "", 400s);
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_FALSE(result.timed_out);

    const std::string transcript = read_file(dir / "transcript.txt");
    const std::string taken = event_bytes(transcript, "char");
    EXPECT_TRUE(taken == "download\r" + expected) << first_difference("download\r" + expected, taken);
    const std::string answers = download_answers(expected.size() - 1, "");
    const std::string said = event_bytes(transcript, "out");
    EXPECT_TRUE(said == answers) << first_difference(answers, said);
    const std::string shown = banner + "command: download\r\r\nload file: plot.hpgl\r\n" + answers;
    EXPECT_TRUE(result.out == shown) << first_difference(shown, result.out);
}

// A program started in `where` with VMR_MEMORY set to `memory` (left alone if empty), no
// standard input, and standard output and error into `output`; it runs on while the test
// watches it.
pid_t start_program(const fs::path& where, const std::vector<std::string>& argv, const std::string& memory,
                    const fs::path& output) {
    const pid_t pid = fork();
    if (pid < 0) std::abort();
    if (pid == 0) {
        const int in = open("/dev/null", O_RDONLY);
        const int out = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (chdir(where.c_str()) != 0 || in < 0 || out < 0) _exit(126);
        dup2(in, STDIN_FILENO);
        dup2(out, STDOUT_FILENO);
        dup2(out, STDERR_FILENO);
        if (!memory.empty()) setenv("VMR_MEMORY", memory.c_str(), 1);
        std::vector<char*> args;
        for (const std::string& argument : argv) args.push_back(const_cast<char*>(argument.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    return pid;
}

// The wait status once the program has ended, or -1 (and the program killed) at the limit.
int wait_for(pid_t pid, std::chrono::milliseconds limit = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid) return status;
        if (std::chrono::steady_clock::now() >= deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            return -1;
        }
        std::this_thread::sleep_for(2ms);
    }
}

// Waits until the file holds `needle` at least `count` times.
bool file_shows(const fs::path& file, const std::string& needle, std::size_t count,
                std::chrono::milliseconds limit = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const std::string text = fs::exists(file) ? read_file(file) : std::string();
        std::size_t found = 0;
        for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++found;
        if (found >= count) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(2ms);
    }
}

// Mended: a loader ended by a signal left the board in its download, which then took the
// next program's commands as download data, and the next loader waited for ever.
TEST_F(LoaderEndToEnd, ADownloadCutShortByASignalIsEndedWithCtrlXAndTheNextCommandRuns) {
    const std::string file = random_load_file(100'000, 20261231);
    const std::string sent = vmrtest::load_file_model(file);
    for (const int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(strsignal(signal_number));
        const fs::path where = dir / std::to_string(signal_number);
        fs::create_directory(where);
        write_file(where / "plot.hpgl", file);
        const std::string region = (where / "region").string();
        // A slow board: the download would last 50 s.
        const pid_t board = start_program(
            where, {vmrsim, "serve", "--memory", region, "--transcript", "transcript.txt", "--download-rate", "2000"},
            "", where / "vmrsim.txt");
        ASSERT_TRUE(file_shows(where / "transcript.txt", " status ", 1)) << read_file(where / "vmrsim.txt");

        const pid_t cut = start_program(where, {loader, "/Cdownload", "plot.hpgl"}, region, where / "cut.txt");
        // The command and 50 bytes of the file taken.
        ASSERT_TRUE(file_shows(where / "transcript.txt", " char ", 9 + 50));
        kill(cut, signal_number);
        const int cut_status = wait_for(cut);
        EXPECT_TRUE(WIFSIGNALED(cut_status) && WTERMSIG(cut_status) == signal_number) << cut_status;

        const vmrtest::RunResult next = vmrtest::run_program({loader, "/Cversion"}, region, {}, 10s);
        EXPECT_FALSE(next.timed_out);
        EXPECT_EQ(next.exit_code, 0);
        EXPECT_NE(next.out.find("version\nvmrsim simulated VMR-KQ500, firmware 1.0, board 0\n"), std::string::npos)
            << next.out;

        kill(board, SIGTERM);
        EXPECT_EQ(wait_for(board), 0);
        // Ctrl-X once, right behind the download's bytes, and the next command after it.
        // The board had taken the 59 characters shown before the signal was sent, and the
        // loader sends Ctrl-X only once it has the signal: Ctrl-X comes 60th or later (the
        // signal may land before or after the loader places another byte).
        const std::string taken = event_bytes(read_file(where / "transcript.txt"), "char");
        const std::size_t cancel = taken.find('\x18');
        ASSERT_NE(cancel, std::string::npos) << vmrtest::hex(taken.substr(taken.size() - 20));
        EXPECT_GE(cancel, 9u + 50u);
        EXPECT_EQ(taken.substr(0, cancel), "download\r" + sent.substr(0, cancel - 9));
        EXPECT_EQ(vmrtest::hex(taken.substr(cancel)), vmrtest::hex("\x18version\r"));
    }
}

// Mended: after an escape error the board was left in its download, and the next
// download's command and data went into that one, behind what the first had sent.
TEST_F(LoaderEndToEnd, AnErrorEndsTheDownloadWithCtrlXAndTheNextDownloadCarriesNoStrayCharacters) {
    const struct {
        std::string file;
        std::string message;
    } cases[] = {
        {"PU;PD1,2;\x1BQ;PU;", "ERROR: invalid escape sequence"},
        {"PU;PD1,2;\x1B.Mxx", "ERROR: escape sequence has no end"},
    };
    const std::string sent_before_error = "PU;PD1,2;";
    const std::string good = "PU;PD;";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        const fs::path where = dir / std::to_string(&c - cases);
        fs::create_directory(where);
        write_file(where / "bad.hpgl", c.file);
        write_file(where / "good.hpgl", good);
        const std::string region = (where / "region").string();
        const pid_t board = start_program(
            where, {vmrsim, "serve", "--memory", region, "--transcript", "transcript.txt"}, "", where / "vmrsim.txt");
        ASSERT_TRUE(file_shows(where / "transcript.txt", " status ", 1)) << read_file(where / "vmrsim.txt");

        const vmrtest::RunResult cut =
            vmrtest::run_program({loader, "/Cdownload", (where / "bad.hpgl").string()}, region, {}, 20s);
        EXPECT_FALSE(cut.timed_out);
        EXPECT_EQ(cut.exit_code, 1);
        // The message on a line of its own, and the board's answer to the Ctrl-X last.
        const std::size_t message = cut.out.find(c.message + "\r\n");
        ASSERT_NE(message, std::string::npos) << cut.out;
        const std::string before = cut.out.substr(0, message);
        EXPECT_TRUE(before.ends_with("\n")) << cut.out;
        const std::string answer = "download aborted after " + std::to_string(sent_before_error.size()) + " bytes\n";
        EXPECT_TRUE(cut.out.ends_with(answer)) << cut.out;

        const vmrtest::RunResult next =
            vmrtest::run_program({loader, "/Cdownload", (where / "good.hpgl").string()}, region, {}, 20s);
        EXPECT_FALSE(next.timed_out);
        EXPECT_EQ(next.exit_code, 0);
        EXPECT_TRUE(next.out.ends_with(download_answers(good.size(), ""))) << next.out;

        kill(board, SIGTERM);
        EXPECT_EQ(wait_for(board), 0);
        const std::string transcript = read_file(where / "transcript.txt");
        EXPECT_EQ(vmrtest::hex(event_bytes(transcript, "char")),
                  vmrtest::hex("download\r" + sent_before_error + "\x18" + "download\r" + good + "\x1A"));
        EXPECT_EQ(event_bytes(transcript, "out"),
                  "download\ndownload: send the data, end it with Ctrl-Z\ndownload aborted after " +
                      std::to_string(sent_before_error.size()) + " bytes\n" + download_answers(good.size(), ""));
    }
}

// Mended: loader ended each of the board's lines with LF then CR on a pipe too, so that
// `loader ... | tail -1` printed a lone CR. A pipe gets the board's LF alone; a terminal
// still gets the CR after it, for a console that does not add one.
TEST_F(LoaderEndToEnd, TheBoardsLinesEndAsAPipeExpectsAndOnATerminalWithACarriageReturnToo) {
    const std::string last_line = "vmrsim simulated VMR-KQ500, firmware 1.0, board 0\n";
    const vmrtest::RunResult piped = vmrtest::run_program(
        {"/bin/sh", "-c", "\"$0\" run -- \"$1\" /Cversion | tail -1", vmrsim, loader}, "", {}, 30s);
    EXPECT_EQ(piped.exit_code, 0) << piped.err;
    EXPECT_EQ(vmrtest::hex(piped.out), vmrtest::hex(last_line));

    int terminal = -1;
    const pid_t pid = forkpty(&terminal, nullptr, nullptr, nullptr);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        execl(vmrsim.c_str(), vmrsim.c_str(), "run", "--", loader.c_str(), "/Cversion", nullptr);
        _exit(127);
    }
    std::string seen;
    for (char buffer[256];;) {
        const ssize_t n = read(terminal, buffer, sizeof buffer);
        if (n <= 0) break;  // EIO once the program and vmrsim have closed the terminal
        seen.append(buffer, static_cast<std::size_t>(n));
    }
    close(terminal);
    EXPECT_EQ(wait_for(pid), 0);
    // The terminal puts a CR of its own before each LF; loader's CR comes after it.
    EXPECT_TRUE(seen.ends_with("version\r\n\r" + last_line.substr(0, last_line.size() - 1) + "\r\n\r"))
        << vmrtest::hex(seen);
}

}  // namespace
