// control on a terminal: the real program on a pseudo-terminal that the test makes, with
// a character-channel board in another process. Keys typed reach the board one by one and
// are not echoed by the terminal; every way out gives the terminal its settings back.

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <utmp.h>

#include "support/board_process.hpp"
#include "support/char_board.hpp"
#include "support/program_output.hpp"

namespace {

using namespace std::chrono_literals;

// As the terminal shows it: control leaves output processing alone, so the terminal
// puts its own carriage return before each line feed of the CR LF that control writes.
const std::string banner_and_press =
    vmrtest::as_terminal_shows(vmrtest::control_banner + "press <CNTRL> C to exit\r\n");

bool same_settings(const termios& a, const termios& b) {
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag && a.c_lflag == b.c_lflag &&
           std::equal(std::begin(a.c_cc), std::end(a.c_cc), std::begin(b.c_cc));
}

// How control is started on the terminal.
enum class Start {
    // As the only process of a session whose controlling terminal is the slave side. Its
    // process group has no parent in the session, so a stop signal's stop is dropped.
    session_leader,
    // As a shell starts a job: a stand-in shell leads the session and waits, and control
    // runs in a process group of its own in the terminal's foreground, where SIGTSTP stops.
    job,
};

[[noreturn]] void exec_control(const std::string& region_path, const std::vector<std::string>& arguments) {
    setenv("VMR_MEMORY", region_path.c_str(), 1);
    const rlimit no_core{0, 0};  // SIGQUIT would leave a core file
    setrlimit(RLIMIT_CORE, &no_core);
    std::vector<char*> args{const_cast<char*>(PROGRAM_control)};
    for (const std::string& argument : arguments) args.push_back(const_cast<char*>(argument.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
}

// The stand-in shell, in the child that leads the session: starts control as a
// foreground job, tells the test its process id, and ends as control ends.
[[noreturn]] void run_as_job(int slave, int report, const std::string& region_path,
                             const std::vector<std::string>& arguments) {
    if (setsid() < 0 || ioctl(slave, TIOCSCTTY, 0) != 0) _exit(126);
    signal(SIGTTOU, SIG_IGN);  // so that the job may take the terminal's foreground
    const pid_t job = fork();
    if (job < 0) _exit(126);
    if (job == 0) {
        close(report);
        setpgid(0, 0);
        tcsetpgrp(slave, getpid());
        signal(SIGTTOU, SIG_DFL);
        for (int fd = 0; fd < 3; ++fd) dup2(slave, fd);
        if (slave > 2) close(slave);
        exec_control(region_path, arguments);
    }
    setpgid(job, job);
    if (write(report, &job, sizeof job) != sizeof job) _exit(126);
    close(report);
    int status = 0;
    while (waitpid(job, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFSIGNALED(status)) {
        signal(WTERMSIG(status), SIG_DFL);
        raise(WTERMSIG(status));
    }
    _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 126);
}

// control on the slave side of a pseudo-terminal; the test keeps both sides open, the
// slave to look at its settings.
struct TerminalRun {
    int master = -1;
    int slave = -1;
    pid_t pid = -1;      // the child the test waits for: control, or the shell that runs it
    pid_t job = -1;      // control itself, for the signals the test sends
    std::string screen;  // everything control wrote to the terminal so far
    termios before{};

    TerminalRun(const std::string& region_path, const std::vector<std::string>& arguments,
                Start start = Start::session_leader) {
        if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) std::abort();
        tcgetattr(slave, &before);
        int report[2];
        if (pipe(report) != 0) std::abort();
        pid = fork();
        if (pid < 0) std::abort();
        if (pid == 0) {
            close(master);
            close(report[0]);
            if (start == Start::job) run_as_job(slave, report[1], region_path, arguments);
            close(report[1]);
            if (login_tty(slave) != 0) _exit(126);
            exec_control(region_path, arguments);
        }
        close(report[1]);
        job = pid;
        if (start == Start::job && read(report[0], &job, sizeof job) != sizeof job) std::abort();
        close(report[0]);
    }

    ~TerminalRun() {
        if (job > 0 && job != pid) kill(job, SIGKILL);
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        close(master);
        close(slave);
    }

    // Reads the terminal until `text` has appeared or the deadline passes.
    bool read_until(const std::string& text, std::chrono::milliseconds limit = 10s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (screen.find(text) == std::string::npos) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            read_for(10ms);
        }
        return true;
    }

    void read_for(std::chrono::milliseconds wait) {
        pollfd fd{master, POLLIN, 0};
        if (poll(&fd, 1, static_cast<int>(wait.count())) <= 0) return;
        char buffer[4096];
        const ssize_t got = read(master, buffer, sizeof buffer);
        if (got > 0) screen.append(buffer, static_cast<std::size_t>(got));
    }

    void type(const std::string& keys) const {
        if (write(master, keys.data(), keys.size()) != static_cast<ssize_t>(keys.size())) std::abort();
    }

    // The wait status once control has ended, or -1 after the deadline.
    int wait_for_end(std::chrono::milliseconds limit = 10s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            if (waitpid(pid, &status, WNOHANG) == pid) {
                pid = -1;
                read_for(0ms);
                return status;
            }
            read_for(5ms);
        }
        return -1;
    }

    bool settings_restored() const {
        termios after{};
        tcgetattr(slave, &after);
        return same_settings(before, after);
    }

    // Waits until the terminal's settings are (or are no longer) those from before.
    bool settings_become(bool restored, std::chrono::milliseconds limit = 10s) const {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (settings_restored() != restored) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(2ms);
        }
        return true;
    }

    // Waits until control is stopped, as the kernel tells it in /proc.
    bool stops(std::chrono::milliseconds limit = 10s) const {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            std::ifstream stat("/proc/" + std::to_string(job) + "/stat");
            const std::string line((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
            const std::size_t name_end = line.rfind(')');
            if (name_end != std::string::npos && line.compare(name_end, 3, ") T") == 0) return true;
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(2ms);
        }
    }
};

struct Board {
    vmrtest::RegionFile region;
    vmrtest::BoardProcess process{region, [](volatile std::uint8_t* bytes, vmrtest::SharedLog& log) {
                                      vmrtest::serve_characters(bytes, 0, log, {});
                                  }};

    std::string taken() const {
        const std::vector<std::uint8_t> log = process.log();
        return {log.begin(), log.end()};
    }

    bool took(const std::string& text, std::chrono::milliseconds limit = 10s) const {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (taken() != text) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(2ms);
        }
        return true;
    }
};

TEST(ControlOnATerminal, TypedKeysReachTheBoardWithoutEchoAndCtrlCEndsWith255) {
    Board board;
    TerminalRun control(board.region.path(), {});
    ASSERT_TRUE(control.read_until(banner_and_press)) << control.screen;
    // Enter arrives as a carriage return, as the board's interpreter expects it.
    control.type("AB\r");
    ASSERT_TRUE(board.took("AB\r")) << board.taken();
    control.read_for(100ms);
    EXPECT_EQ(control.screen, banner_and_press);  // the terminal echoed nothing
    EXPECT_FALSE(control.settings_restored());    // while it runs, the terminal is in key mode

    control.type("\x03");
    const int status = control.wait_for_end();
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 255);
    EXPECT_EQ(board.taken(), "AB\r");  // the Ctrl-C is not sent
    EXPECT_EQ(control.screen, banner_and_press);
    EXPECT_TRUE(control.settings_restored());
}

TEST(ControlOnATerminal, EveryWayOutRestoresTheTerminal) {
    const struct {
        const char* way_out;
        std::vector<std::string> arguments;
        int signal_number;  // 0: control ends by itself
        int exit_code;      // or the signal that ends it
    } cases[] = {
        {"SIGTERM", {}, SIGTERM, SIGTERM},  {"SIGHUP", {}, SIGHUP, SIGHUP},        {"SIGQUIT", {}, SIGQUIT, SIGQUIT},
        {"the end under /T", {"/T"}, 0, 0}, {"a bad board number", {"/BX"}, 0, 1},
    };
    for (const auto& c : cases) {
        Board board;
        TerminalRun control(board.region.path(), c.arguments);
        if (c.signal_number != 0) {
            ASSERT_TRUE(control.read_until(banner_and_press)) << c.way_out;
            kill(control.job, c.signal_number);
        }
        const int status = control.wait_for_end();
        if (c.signal_number != 0) {
            ASSERT_TRUE(WIFSIGNALED(status)) << c.way_out << ": " << status;
            EXPECT_EQ(WTERMSIG(status), c.exit_code) << c.way_out;
        } else {
            ASSERT_TRUE(WIFEXITED(status)) << c.way_out << ": " << status;
            EXPECT_EQ(WEXITSTATUS(status), c.exit_code) << c.way_out;
        }
        EXPECT_TRUE(control.settings_restored()) << c.way_out;
    }
}

TEST(ControlOnATerminal, KeysTheTerminalWouldActOnAreKeysForTheBoard) {
    // Ctrl-Z (suspend), Ctrl-S and Ctrl-Q (flow control), Ctrl-\ (quit), Ctrl-V (literal
    // next), Ctrl-O (discard): a board's download ends with Ctrl-Z, so each must reach it.
    const std::string keys = "\x1A\x13\x11\x1C\x16\x0F";
    Board board;
    TerminalRun control(board.region.path(), {});
    ASSERT_TRUE(control.read_until(banner_and_press)) << control.screen;
    control.type(keys + "z");
    ASSERT_TRUE(board.took(keys + "z")) << vmrtest::hex(board.taken());
    control.read_for(100ms);
    EXPECT_EQ(control.screen, banner_and_press);

    control.type("\x03");
    const int status = control.wait_for_end();
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 255);
    EXPECT_EQ(vmrtest::hex(board.taken()), vmrtest::hex(keys + "z"));
    EXPECT_TRUE(control.settings_restored());
}

TEST(ControlOnATerminal, StoppedFromOutsideItGivesTheTerminalBackAndTakesKeysAgainOnceContinued) {
    Board board;
    TerminalRun control(board.region.path(), {}, Start::job);
    ASSERT_TRUE(control.read_until(banner_and_press)) << control.screen;
    std::string typed = "a";
    control.type(typed);
    ASSERT_TRUE(board.took(typed)) << board.taken();

    for (const char* key : {"b", "c"}) {  // twice: the second stop is caught as the first was
        kill(control.job, SIGTSTP);
        ASSERT_TRUE(control.stops()) << "SIGTSTP did not stop control";
        EXPECT_TRUE(control.settings_restored()) << "while stopped";

        kill(control.job, SIGCONT);
        ASSERT_TRUE(control.settings_become(false)) << "key mode is not set again after SIGCONT";
        control.type(key);
        typed += key;
        ASSERT_TRUE(board.took(typed)) << board.taken();
    }
    control.read_for(100ms);
    EXPECT_EQ(control.screen, banner_and_press);  // nothing echoed, before or after the stops

    control.type("\x03");
    const int status = control.wait_for_end();
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 255);
    EXPECT_TRUE(control.settings_restored());
}

}  // namespace
