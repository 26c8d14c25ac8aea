// `vmrsim run -- control` as a job of a shell with job control, on a pseudo-terminal: a
// program stopped from outside stops vmrsim too, so that the shell gets the terminal
// back as it was; brought back to the foreground, both go on, the program's terminal
// settings come back, and nothing typed meanwhile reaches the board.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/program_output.hpp"
#include "support/temp_dir.hpp"
#include "support/transcript.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 10s) {
    for (const auto deadline = Clock::now() + limit; Clock::now() < deadline; std::this_thread::sleep_for(2ms))
        if (condition()) return true;
    return condition();
}

bool same_settings(const termios& a, const termios& b) {
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag && a.c_lflag == b.c_lflag &&
           std::equal(std::begin(a.c_cc), std::end(a.c_cc), std::begin(b.c_cc));
}

// What the stand-in shell tells the test.
constexpr char job_stopped = 's', job_ended = 'e';
// What the test asks of it: the job back in the foreground and continued, as `fg` does.
constexpr char bring_to_front = 'f';

// The stand-in shell, in the child that leads the session on `slave`: runs `argv` as a
// job in a process group of its own in the terminal's foreground and waits for it. When
// the job stops it takes the terminal back, as a shell does, reports it, and waits for
// the test's word to bring the job back; when the job ends it reports its exit code.
[[noreturn]] void run_shell(int slave, int events, int commands, const std::vector<std::string>& argv) {
    if (setsid() < 0 || ioctl(slave, TIOCSCTTY, 0) != 0) _exit(126);
    signal(SIGTTOU, SIG_IGN);  // so that the shell may move the terminal's foreground
    const pid_t job = fork();
    if (job < 0) _exit(126);
    if (job == 0) {
        setpgid(0, 0);
        tcsetpgrp(slave, getpid());
        signal(SIGTTOU, SIG_DFL);
        for (int fd = 0; fd < 3; ++fd) dup2(slave, fd);
        for (const int fd : {slave, events, commands}) close(fd);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    setpgid(job, job);
    for (;;) {
        int status = 0;
        if (waitpid(job, &status, WUNTRACED) < 0) {
            if (errno == EINTR) continue;
            _exit(126);
        }
        if (WIFSTOPPED(status)) {
            tcsetpgrp(slave, getpgrp());
            if (write(events, &job_stopped, 1) != 1) _exit(126);
            char command = 0;
            if (read(commands, &command, 1) != 1 || command != bring_to_front) _exit(126);
            tcsetpgrp(slave, job);
            killpg(job, SIGCONT);
            continue;
        }
        const char report[2] = {job_ended, static_cast<char>(WIFEXITED(status) ? WEXITSTATUS(status) : 128)};
        if (write(events, report, 2) != 2) _exit(126);
        _exit(0);
    }
}

struct ShellJob {
    explicit ShellJob(const std::vector<std::string>& argv) {
        if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) std::abort();
        tcgetattr(slave, &before);
        int event_pipe[2], command_pipe[2];
        if (pipe(event_pipe) != 0 || pipe(command_pipe) != 0) std::abort();
        shell = fork();
        if (shell < 0) std::abort();
        if (shell == 0) {
            close(master);
            close(event_pipe[0]);
            close(command_pipe[1]);
            run_shell(slave, event_pipe[1], command_pipe[0], argv);
        }
        close(event_pipe[1]);
        close(command_pipe[0]);
        events = event_pipe[0];
        commands = command_pipe[1];
    }
    ~ShellJob() {
        if (shell > 0) {
            kill(shell, SIGKILL);
            waitpid(shell, nullptr, 0);
        }
        for (const int fd : {master, slave, events, commands}) close(fd);
    }
    // The next report of the shell within the limit, or 0.
    char next_event(std::chrono::milliseconds limit = 10s) {
        pollfd ready{events, POLLIN, 0};
        char event = 0;
        if (poll(&ready, 1, static_cast<int>(limit.count())) > 0 && read(events, &event, 1) == 1) return event;
        return 0;
    }
    // The job's exit code once it has ended, or -1.
    int exit_code(std::chrono::milliseconds limit = 10s) {
        if (next_event(limit) != job_ended) return -1;
        char code = 0;
        return read(events, &code, 1) == 1 ? static_cast<unsigned char>(code) : -1;
    }
    void bring_back() { ASSERT_EQ(write(commands, &bring_to_front, 1), 1); }
    void type(const std::string& keys) { ASSERT_EQ(write(master, keys.data(), keys.size()), ssize_t(keys.size())); }
    bool read_until(const std::string& text, std::chrono::milliseconds limit = 10s) {
        return eventually(
            [&] {
                pollfd ready{master, POLLIN, 0};
                char buffer[4096];
                if (poll(&ready, 1, 10) > 0)
                    if (const ssize_t got = read(master, buffer, sizeof buffer); got > 0)
                        screen.append(buffer, static_cast<std::size_t>(got));
                return screen.find(text) != std::string::npos;
            },
            limit);
    }
    bool settings_as_before() const {
        termios now{};
        tcgetattr(slave, &now);
        return same_settings(now, before);
    }
    int master = -1, slave = -1, events = -1, commands = -1;
    pid_t shell = -1;
    termios before{};
    std::string screen;
};

// The processes of the terminal's foreground group other than `leader`: the program that
// vmrsim runs.
pid_t program_of(pid_t leader) {
    std::ifstream list("/proc/" + std::to_string(leader) + "/task/" + std::to_string(leader) + "/children");
    pid_t child = -1;
    list >> child;
    return child;
}

TEST(RunJobControl, AStoppedProgramStopsVmrsimAndBothGoOnInTheForeground) {
    // SIGTSTP: control gives the terminal back itself; SIGSTOP: it cannot, and vmrsim does.
    for (const int stop : {SIGTSTP, SIGSTOP}) {
        SCOPED_TRACE(stop == SIGTSTP ? "SIGTSTP" : "SIGSTOP");
        vmrtest::TempDir place;
        const fs::path transcript = place.path() / "transcript.txt";
        const std::string screen_start =
            vmrtest::as_terminal_shows(vmrtest::control_banner + "press <CNTRL> C to exit\r\n");
        ShellJob job({PROGRAM_vmrsim, "run", "--transcript", transcript.string(), "--", PROGRAM_control});
        ASSERT_TRUE(job.read_until(screen_start)) << job.screen;
        ASSERT_TRUE(eventually([&] { return !job.settings_as_before(); })) << "control did not set key mode";
        const auto taken = [&] { return vmrtest::event_bytes(vmrtest::read_file(transcript), "char"); };
        job.type("ver");
        ASSERT_TRUE(eventually([&] { return taken() == "ver"; })) << taken();

        pid_t vmrsim = -1;
        ASSERT_TRUE(eventually([&] { return (vmrsim = tcgetpgrp(job.master)) > 0; }));
        const pid_t control = program_of(vmrsim);
        ASSERT_GT(control, 0);
        kill(control, stop);
        ASSERT_EQ(job.next_event(), job_stopped) << "vmrsim did not stop with its program";
        EXPECT_TRUE(job.settings_as_before()) << "the shell got the terminal in key mode";
        job.type("typed meanwhile");
        ASSERT_TRUE(job.read_until("typed meanwhile")) << "not echoed as the shell's terminal does";

        job.bring_back();
        ASSERT_TRUE(eventually([&] { return !job.settings_as_before(); })) << "key mode did not come back";
        job.type("sion\r");  // the board's answer shows that the line is "version" alone
        ASSERT_TRUE(job.read_until("firmware 1.0, board 0")) << job.screen;
        job.type("\x03");
        EXPECT_EQ(job.exit_code(), 255);
        EXPECT_TRUE(job.settings_as_before());
        EXPECT_EQ(taken(), "version\r") << "keys typed while stopped reached the board";
    }
}

// Ctrl-Z at the terminal (a program that leaves the suspend key on) stops the whole job,
// vmrsim and its program at once; `fg` continues both, and vmrsim, finding its program
// already going again, does not stop a second time.
TEST(RunJobControl, CtrlZStopsTheWholeJobAndFgContinuesItOnce) {
    ShellJob job({PROGRAM_vmrsim, "run", "--", "/bin/sh", "-c", "echo ready; read line; echo \"got $line\""});
    ASSERT_TRUE(job.read_until("ready\r\n")) << job.screen;
    job.type("\x1a");  // the terminal's suspend key, as set up by openpty
    ASSERT_EQ(job.next_event(), job_stopped) << job.screen;
    job.bring_back();
    EXPECT_EQ(job.next_event(500ms), 0) << "the job stopped again";
    job.type("on\n");
    EXPECT_TRUE(job.read_until("got on")) << job.screen;
    EXPECT_EQ(job.exit_code(), 0);
}

}  // namespace
