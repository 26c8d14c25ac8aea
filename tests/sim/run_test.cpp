// vmrsim as a user runs it: the real demonstration programs under `vmrsim run`, the
// child's exit status, the region file's life, signals, the transcript and the faults.

#include <gtest/gtest.h>

#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <thread>

#include "support/board_process.hpp"
#include "support/program_output.hpp"
#include "support/temp_dir.hpp"
#include "support/transcript.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string vmrsim = PROGRAM_vmrsim;
const std::string onemove = PROGRAM_onemove;
const std::string tenmoves = PROGRAM_tenmoves;
// Quick axes, so that the tests of the output do not wait for real motion.
const std::vector<std::string> fast = {"--velocity", "1e7", "--acceleration", "1e10"};

// The exact bytes onemove prints when its move succeeds, so a test can compare the whole output.
// The fault cases below compare only the last line, where the reported position changes.
const std::string onemove_output = vmrtest::onemove_banner + "AXIS  1  :  10000 \r\n";

// Builds the argument list of one run: command({"--fault", "no-reply"}, {onemove}) becomes vmrsim
// run --fault no-reply -- onemove. The "--" keeps the program's own options, such as the -c of
// /bin/sh, from being read as vmrsim's.
std::vector<std::string> command(std::vector<std::string> options, std::vector<std::string> program) {
    std::vector<std::string> argv{vmrsim, "run"};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back("--");
    argv.insert(argv.end(), program.begin(), program.end());
    return argv;
}

// Each test gets a runtime directory of its own, where vmrsim makes its region file.
class RunTest : public ::testing::Test {
protected:
    // Sets the variable in the test process itself, from which each child started later inherits
    // it; the 1 replaces the value left by the test before.
    void SetUp() override { setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1); }
    // Holds only if vmrsim cleaned up after itself and the test put nothing here of its own, so
    // the transcript test, which writes its file into this directory, does not ask it.
    bool runtime_is_empty() const { return fs::is_empty(runtime); }

    // Blocks until vmrsim has ended. Tests that must signal it midway use start() instead.
    vmrtest::RunResult run(std::vector<std::string> options, std::vector<std::string> program,
                           const std::string& input = {}) {
        return vmrtest::run_program(command(std::move(options), std::move(program)), "", input, 30s);
    }

    // Must stay declared before runtime, which is initialised from it: members are built in the
    // order of declaration.
    vmrtest::TempDir temp{"vmrsim-run"};
    const fs::path runtime = temp.path();
};

TEST_F(RunTest, OnemovePrintsItsFourLinesAndTheTranscriptShowsTheRealWait) {
    const fs::path transcript = runtime / "transcript.txt";
    const auto result = run({"--transcript", transcript.string()}, {onemove});
    EXPECT_EQ(result.out, onemove_output);
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_TRUE(fs::exists(transcript));

    std::vector<vmrtest::TranscriptEvent> packets;
    // Both times stay at -1 until their event is seen, so a transcript without a "free" after the
    // wait packet fails the duration check at the end instead of passing by chance.
    double wait_taken = -1, wait_freed = -1;
    const std::string text = vmrtest::read_file(transcript);
    vmrtest::for_each_event(text, [&](const vmrtest::TranscriptEvent& event) {
        EXPECT_EQ(event.board, 0);
        if (event.name == "packet") packets.push_back(event);
        if (event.name == "packet" && event.bytes.at(0) == 0x69) wait_taken = event.time;
        // Only the first "free" after the wait packet counts: earlier ones belong to the packets
        // before it, and later ones are kept out by wait_freed < 0.
        if (event.name == "free" && wait_taken >= 0 && wait_freed < 0) wait_freed = event.time;
    });
    // Fatal, because the lines below index packets 0 to 3.
    ASSERT_EQ(packets.size(), 4u);
    EXPECT_EQ(vmrtest::hex(packets[0].bytes), "13 61");
    EXPECT_EQ(vmrtest::hex(packets[1].bytes), "15 21 00 00 00 00 00 88 C3 40");
    EXPECT_EQ(vmrtest::hex(packets[2].bytes), "69 21 00 00 00 00 00 00 E0 3F");
    EXPECT_EQ(vmrtest::hex(packets[3].bytes), "52 01 01 00 00 00");
    // With the default limits the move of 10000 takes half a second, and the wait lasts it.
    EXPECT_GE(wait_freed - packets[1].time, 0.45);
}

TEST_F(RunTest, ATranscriptThatCannotBeWrittenIsReported) {
    // /dev/full can be opened, but writing to it fails with ENOSPC. The error therefore has to be
    // found by an actual write before the program starts, not by the open.
    const auto result = run({"--transcript", "/dev/full"}, {onemove});
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.err, "vmrsim: cannot write transcript /dev/full: No space left on device\n");
    EXPECT_EQ(result.out, "");  // the program was not started
    EXPECT_TRUE(runtime_is_empty());
}

TEST_F(RunTest, TenmovesWithEmptyInputReportsTenPositions) {
    const auto result = run(fast, {tenmoves});
    EXPECT_EQ(result.exit_code, 0) << result.err;
    const std::string lines = vmrtest::tenmoves_header + vmrtest::tenmoves_moves_as_told();
    // Guards the subtraction below: the sizes are unsigned, so a shorter output would wrap round
    // to a huge offset and substr would throw. Only the tail is compared, since other text comes
    // before the moves.
    ASSERT_GE(result.out.size(), lines.size());
    EXPECT_EQ(result.out.substr(result.out.size() - lines.size()), lines);
}

TEST_F(RunTest, ThePrivateRegionFileLivesOnlyWhileTheProgramRuns) {
    // The path is a link under /proc, so stat needs -L to describe the memory behind it; without
    // it the mode and size would be those of the link.
    const auto result = run({}, {"/bin/sh", "-c", "echo \"$VMR_MEMORY\"; stat -L -c '%a %s' \"$VMR_MEMORY\""});
    ASSERT_EQ(result.exit_code, 0) << result.err;
    std::istringstream out(result.out);
    std::string path, mode, size;
    out >> path >> mode >> size;
    // Memory that vmrsim holds open, reached by a path that goes with vmrsim.
    const fs::path descriptors = fs::path(path).parent_path();
    // The path has the form /proc/<process>/fd/<number>: for /proc/4321/fd/5 the parent is named
    // fd, and two levels above that is /proc.
    EXPECT_EQ(descriptors.filename(), "fd") << path;
    EXPECT_EQ(descriptors.parent_path().parent_path(), "/proc") << path;
    EXPECT_EQ(mode, "600");
    EXPECT_EQ(size, "65536");
    // The process directory under /proc disappears with the process, so the path is gone once
    // vmrsim has been waited for.
    EXPECT_FALSE(fs::exists(path));
    EXPECT_TRUE(runtime_is_empty());
}

TEST_F(RunTest, RunEndsWithTheProgramsExitCode) {
    struct Case {
        std::vector<std::string> program;
        int code;
    };
    // The codes follow the shell's convention: 128 plus the signal for a program that was killed
    // (143 for SIGTERM, 137 for SIGKILL), 127 for one not found, 126 for one found but not
    // executable.
    const Case cases[] = {
        {{"/bin/sh", "-c", "exit 7"}, 7},
        {{"/bin/sh", "-c", "kill -TERM $$"}, 128 + SIGTERM},
        {{"/bin/sh", "-c", "kill -KILL $$"}, 128 + SIGKILL},
        {{"no-such-program-vmrsim-test"}, 127},
        {{runtime.string()}, 126},  // a directory cannot be run
    };
    for (const Case& c : cases) {
        const auto result = run({}, c.program);
        EXPECT_EQ(result.exit_code, c.code) << c.program.back() << ": " << result.err;
        EXPECT_TRUE(runtime_is_empty());
    }
}

TEST_F(RunTest, BadCommandLinesGetAMessageAndExitCode2) {
    // Where a program is named it is true, which exits with 0, so a bad option that slipped
    // through would show as 0 rather than 2.
    const std::vector<std::vector<std::string>> cases = {
        {vmrsim},
        {vmrsim, "fly"},
        {vmrsim, "run"},
        {vmrsim, "run", "--boards", "16", "--", "true"},
        {vmrsim, "run", "--velocity", "0", "--", "true"},
        {vmrsim, "run", "--fault", "gremlins", "--", "true"},
        {vmrsim, "run", "--frobnicate", "--", "true"},
        {vmrsim, "run", "--memory", "x", "--", "true"},
        {vmrsim, "run", "-v", "--", "true"},
        {vmrsim, "serve"},
        {vmrsim, "serve", "--memory"},
    };
    for (const auto& argv : cases) {
        const auto result = vmrtest::run_program(argv, "", "", 10s);
        EXPECT_EQ(result.exit_code, 2) << argv.back();
        EXPECT_NE(result.err.find("vmrsim: "), std::string::npos) << argv.back();
        EXPECT_TRUE(result.out.empty());
    }
    const auto help = vmrtest::run_program({vmrsim, "--help"}, "", "", 10s);
    EXPECT_EQ(help.exit_code, 0);
    for (const char* asked : {"--help", "--version"}) {
        // The shell redirects standard output alone, so the message about the failed write still
        // arrives in full.err.
        const auto full = vmrtest::run_program({"/bin/sh", "-c", vmrsim + " " + asked + " >/dev/full"}, "", "", 10s);
        EXPECT_EQ(full.exit_code, 1) << asked;
        EXPECT_EQ(full.err, vmrtest::cannot_write_message("vmrsim", "No space left on device")) << asked;
    }
    // This list is kept by hand: a new option is checked for in the help text only once it is
    // added here.
    for (const char* option : {"--boards", "--velocity", "--acceleration", "--transcript", "--plot", "--download-rate",
                               "--download-buffer", "--reply-57", "--fault", "--memory"})
        EXPECT_NE(help.out.find(option), std::string::npos) << option;
}

// The pictures of --plot are written at the end of each download: a folder that is not
// there is refused before anything runs, not found once the download is over.
TEST_F(RunTest, APlotIntoAFolderThatIsNotThereIsRefusedAtTheStart) {
    const vmrtest::TempFile load("PA;PD100,100;PU;\n", "plot.hpgl");
    // The folder "missing" is never created, while the directory above it exists, so the message
    // must name that folder and not the picture.
    const std::string picture = (runtime / "missing" / "plot.svg").string();
    const auto result = run({"--plot", picture}, {PROGRAM_loader, load.path});
    EXPECT_EQ(result.exit_code, 2);
    EXPECT_EQ(result.err, "vmrsim: --plot " + picture + ": cannot write into " + (runtime / "missing").string() +
                              ": No such file or directory\nTry 'vmrsim --help'.\n");
    EXPECT_EQ(result.out, "") << "loader ran";
    EXPECT_TRUE(runtime_is_empty());
}

TEST_F(RunTest, FaultsShowAsTheProgramsMeetThem) {
    struct Case {
        const char* fault;
        const char* last_line;
    };
    const Case cases[] = {
        {"long-reply", "AXIS  1  :  10000 \r\n"},  // cut to the entry point's buffer, value intact
        {"short-reply", "AXIS  1  :  0 \r\n"},     // the high half of 10000.0 is missing
        {"no-reply", "AXIS  1  :  0 \r\n"},
    };
    for (const Case& c : cases) {
        // The exit code stays 0 under each of these faults: onemove reports a wrong position and
        // does not fail, so only the last line gives the fault away.
        const auto result = run({"--fault", c.fault}, {onemove});
        EXPECT_EQ(result.exit_code, 0);
        EXPECT_TRUE(result.out.ends_with(c.last_line)) << c.fault << ": " << result.out;
    }
}

// vmrsim started with its output on a pipe, so that the test can signal it.
struct Started {
    pid_t pid;
    int out;
};

// Leaves standard error where the test's own goes; only standard output is captured.
Started start(const std::vector<std::string>& argv) {
    int pipe_ends[2];
    if (pipe(pipe_ends) != 0) std::abort();
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(pipe_ends[1], STDOUT_FILENO);
        close(pipe_ends[0]);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        // _exit rather than exit, so that the forked copy of the test does not run the exit
        // handlers or flush buffers it shares with the parent.
        _exit(127);
    }
    // While the test held a write end itself, read_some would never see the end of the output.
    close(pipe_ends[1]);
    return {pid, pipe_ends[0]};
}

// Reads until it has at_least bytes or the output ends, and may return more than asked for, since
// it keeps whatever each read delivers. Asked for 1 byte, it returns the first piece that comes;
// an empty result means that every writer has closed the pipe or the read failed.
std::string read_some(int fd, std::size_t at_least) {
    std::string text;
    char buffer[256];
    while (text.size() < at_least) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n <= 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    return text;
}

// Polls every 10 ms instead of blocking, so a vmrsim that hangs fails the test and does not stall
// it. Past the limit the process is killed and reaped, and the result is -1, which no exit code
// can equal. Death by a signal gives 128 plus its number, the same figure as an ordinary exit with
// that code.
int wait_with_deadline(pid_t pid, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(10ms);
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST_F(RunTest, ASignalToVmrsimReachesTheProgramAndTheFileIsRemoved) {
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
        // Printing the path first tells the test that the program is running before it sends the
        // signal. With exec, sleep takes the shell's place, so the signal meets sleep itself and
        // no shell in between.
        const Started child = start(command({}, {"/bin/sh", "-c", "echo \"$VMR_MEMORY\"; exec sleep 30"}));
        std::string path = read_some(child.out, 1);
        // The newline shows that the whole path has arrived; pop_back then removes it.
        ASSERT_TRUE(path.ends_with('\n'));
        path.pop_back();
        EXPECT_TRUE(fs::exists(path));
        kill(child.pid, signal);
        EXPECT_EQ(wait_with_deadline(child.pid, 10s), 128 + signal);
        close(child.out);
        EXPECT_FALSE(fs::exists(path)) << strsignal(signal);
        EXPECT_TRUE(runtime_is_empty()) << strsignal(signal);
    }
}

// The trap is set before the path is printed, so the signal cannot come too early. The sleep runs
// in the background because a shell puts off a trap until a foreground command ends, here 30
// seconds against a limit of 10, whereas wait is interrupted at once. Exit code 7 proves that the
// trap ran; death by SIGQUIT would give 131.
TEST_F(RunTest, SigquitToVmrsimIsPassedOnAsWell) {
    // The program catches it and ends by itself, so that no core is dumped.
    const Started child =
        start(command({}, {"/bin/sh", "-c", "trap 'kill $!; exit 7' QUIT; echo \"$VMR_MEMORY\"; sleep 30 & wait"}));
    ASSERT_FALSE(read_some(child.out, 1).empty());
    kill(child.pid, SIGQUIT);
    EXPECT_EQ(wait_with_deadline(child.pid, 10s), 7);
    close(child.out);
    EXPECT_TRUE(runtime_is_empty());
}

TEST_F(RunTest, AHeldMailboxKeepsOnemoveAtTheMoveUntilItIsStopped) {
    const Started child = start(command({"--fault", "hold-mailbox=2"}, {onemove}));
    const std::string& banner = vmrtest::onemove_banner;
    // Exact equality also catches output that came along with the banner, since read_some would
    // return it too.
    EXPECT_EQ(read_some(child.out, banner.size()), banner);
    std::this_thread::sleep_for(300ms);  // onemove would have printed its last line by now
    kill(child.pid, SIGTERM);
    EXPECT_EQ(wait_with_deadline(child.pid, 10s), 128 + SIGTERM);
    // onemove holds the write end as well, so this read reaches the end of the output only when
    // both processes are gone.
    EXPECT_EQ(read_some(child.out, 1), "");  // nothing more came
    close(child.out);
    EXPECT_TRUE(runtime_is_empty());
}

TEST_F(RunTest, CtrlCAtTheTerminalIsTheProgramsToDecide) {
    int master = -1;
    const std::vector<std::string> argv = command(fast, {tenmoves});
    // The child gets the new terminal as its controlling terminal and as its standard input,
    // output and error, so bytes written to master arrive as typed keys.
    const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    // The terminal puts a carriage return of its own before each line feed.
    const std::string prompted = vmrtest::as_terminal_shows(vmrtest::tenmoves_banner);
    std::string seen;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (seen.find(prompted) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        char buffer[256];
        const ssize_t n = read(master, buffer, sizeof buffer);
        if (n <= 0) break;
        // The banner may come in several pieces, so the search runs over all the text gathered so
        // far and not over a single read.
        seen.append(buffer, static_cast<std::size_t>(n));
    }
    // Ctrl-C is typed only after the prompt has been seen, when tenmoves is known to have started.
    ASSERT_NE(seen.find(prompted), std::string::npos) << seen;
    const char ctrl_c = 3;
    ASSERT_EQ(write(master, &ctrl_c, 1), 1);
    // tenmoves ends with 255 on Ctrl-C; vmrsim outlives it and passes that on.
    EXPECT_EQ(wait_with_deadline(pid, 10s), 255);
    // Closed only after the wait: closing the master hangs up the terminal, and the resulting
    // SIGHUP could end the job before Ctrl-C does.
    close(master);
    EXPECT_TRUE(runtime_is_empty());
}

}  // namespace
