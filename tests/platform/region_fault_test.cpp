// A region file too short at a program's start is refused in one line. One that shrinks
// under a running program: the next access faults (SIGBUS), and the program ends with
// one line that names the file and exit code 1, its terminal as it found it. A SIGBUS from elsewhere, or one the
// program handles itself, is left as it was.

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <utmp.h>

#include "platform/board_memory.hpp"
#include "platform/board_window.hpp"
#include "support/board_process.hpp"
#include "support/program_output.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;

// A sanitizer's own SIGBUS handler would stand in for the program's: the programs run
// here without it.
void programs_keep_their_own_sigbus() {
    for (const char* variable : {"ASAN_OPTIONS", "TSAN_OPTIONS"}) {
        const char* options = std::getenv(variable);
        const std::string kept = options != nullptr && options[0] != '\0' ? std::string(options) + ":" : "";
        setenv(variable, (kept + "handle_sigbus=0").c_str(), 1);
    }
}

// Whether some process holds a lock on the byte at `address` of the file: a program
// owns a mailbox, and so has mapped the region, from its first access to it.
bool locked(const std::string& path, std::uint32_t address) {
    const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return false;
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = address;
    lock.l_len = 1;
    const bool held = fcntl(fd, F_OFD_GETLK, &lock) == 0 && lock.l_type != F_UNLCK;
    close(fd);
    return held;
}

bool wait_until_locked(const std::string& path, std::uint32_t address) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!locked(path, address)) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// The region gone under the program. The test's own mapping of it is not touched again.
void shrink(const vmrtest::RegionFile& region) { ASSERT_EQ(truncate(region.path().c_str(), 0), 0); }

std::string fault_line(const std::string& program, const std::string& path) {
    return program + ": board memory " + path + " was cut short or cannot be backed by its disk\n";
}

// onemove with no board: its first packet is never taken, so it waits in that send,
// polling CMD_COUNT, when the file shrinks.
TEST(RegionFault, AProgramWhoseRegionShrinksEndsWithOneLineAndExitCode1) {
    programs_keep_their_own_sigbus();
    vmrtest::RegionFile region;
    const std::uint32_t count = platform::window_address(0, platform::CMD_COUNT);
    std::thread fault([&] {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (vmrtest::load(region.bytes(), count) == 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(2ms);
        shrink(region);
    });
    const vmrtest::RunResult run = vmrtest::run_program({PROGRAM_onemove}, region.path(), "", 20s);
    fault.join();
    EXPECT_FALSE(run.timed_out);
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.out, vmrtest::onemove_banner);
    EXPECT_EQ(run.err, fault_line("onemove", region.path()));
}

// Every program refuses, before anything else reaches the board, a region file too short
// to hold the region: past its end it would read zeros (within its last page) or fault.
TEST(RegionFault, EveryProgramRefusesARegionShorterThan65536BytesAtItsStart) {
    vmrtest::RegionFile region;
    const std::string short_file = region.path() + ".short";
    const std::string plot = region.path() + ".hpgl";
    vmrtest::write_file(plot, "PA;PD10,10;\n");
    const std::vector<std::vector<std::string>> programs = {
        {PROGRAM_onemove}, {PROGRAM_tenmoves}, {PROGRAM_control}, {PROGRAM_loader, plot}};
    for (const std::size_t size : {0, 1000, 4096, 65535}) {
        vmrtest::write_file(short_file, std::string(size, '\0'));
        for (const auto& argv : programs) {
            const std::string name = argv[0].substr(argv[0].rfind('/') + 1);
            SCOPED_TRACE(name + " on " + std::to_string(size) + " bytes");
            const vmrtest::RunResult run = vmrtest::run_program(argv, short_file, "\r", 20s);
            EXPECT_EQ(run.exit_code, 1);
            EXPECT_EQ(run.err, name + ": cannot map board memory " + short_file + ": it is smaller than 65536 bytes\n");
        }
    }
    unlink(short_file.c_str());
    unlink(plot.c_str());
}

bool same_settings(const termios& a, const termios& b) {
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag && a.c_lflag == b.c_lflag &&
           std::equal(std::begin(a.c_cc), std::end(a.c_cc), std::begin(b.c_cc));
}

// control in key mode on a pseudo-terminal of the test's own, its standard error there
// too: the fault's line reaches the terminal once key mode is gone.
TEST(RegionFault, ControlGivesTheTerminalBackWhenItsRegionShrinks) {
    programs_keep_their_own_sigbus();
    vmrtest::RegionFile region;
    int master = -1, slave = -1;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    termios before{};
    tcgetattr(slave, &before);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(master);
        if (login_tty(slave) != 0) _exit(126);
        setenv("VMR_MEMORY", region.path().c_str(), 1);
        execl(PROGRAM_control, PROGRAM_control, static_cast<char*>(nullptr));
        _exit(127);
    }
    ASSERT_TRUE(wait_until_locked(region.path(), platform::window_address(0, platform::CHAR_IN)));
    termios during{};
    tcgetattr(slave, &during);
    EXPECT_FALSE(same_settings(before, during));  // key mode
    shrink(region);

    std::string screen;
    int status = -1;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd fd{master, POLLIN, 0};
        if (poll(&fd, 1, 10) > 0) {
            char buffer[4096];
            const ssize_t got = read(master, buffer, sizeof buffer);
            if (got > 0) screen.append(buffer, static_cast<std::size_t>(got));
        }
        if (status == -1 && waitpid(pid, &status, WNOHANG) != pid) status = -1;
        if (status != -1 && screen.find('\n', screen.find("board memory")) != std::string::npos) break;
    }
    if (status == -1) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 1);
    // The terminal turns the line's LF into CR LF, as output processing was left alone.
    std::string line = fault_line("control", region.path());
    line.insert(line.size() - 1, "\r");
    EXPECT_NE(screen.find("exit\r\r\n" + line), std::string::npos) << screen;
    EXPECT_EQ(screen.substr(screen.size() - line.size()), line);
    termios after{};
    tcgetattr(slave, &after);
    EXPECT_TRUE(same_settings(before, after));
    close(master);
    close(slave);
}

// In a child of the test that maps the region as a program does: a SIGBUS handler of the
// program's own is left in place, and a SIGBUS that another process sends is not taken
// for the region's fault.
TEST(RegionFault, OnlyTheRegionsOwnFaultIsTakenOver) {
    const struct {
        const char* how;
        bool own_handler;
        bool sent;
        int exit_code;  // -1: killed by SIGBUS
    } cases[] = {
        {"the file shrinks", false, false, 1},
        {"the program's own handler", true, false, 42},
        {"a SIGBUS sent", false, true, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.how);
        vmrtest::RegionFile region;
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            const rlimit no_core{0, 0};
            setrlimit(RLIMIT_CORE, &no_core);
            struct sigaction action {};
            // A sanitizer's handler, inherited from the test, is no handler of the program's.
            action.sa_handler = c.own_handler ? [](int) { _exit(42); } : SIG_DFL;
            sigemptyset(&action.sa_mask);
            sigaction(SIGBUS, &action, nullptr);
            const int quiet = open("/dev/null", O_WRONLY);  // the fault's line is tested above
            dup2(quiet, STDERR_FILENO);
            setenv("VMR_MEMORY", region.path().c_str(), 1);
            platform::write_board_byte(0xD000, platform::CHAR_IN, 0x41);
            if (c.sent) {
                kill(getpid(), SIGBUS);
            } else if (truncate(region.path().c_str(), 0) != 0) {
                _exit(2);
            }
            platform::write_board_byte(0xD000, platform::CHAR_IN, 0x42);
            _exit(3);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        if (c.exit_code < 0) {
            ASSERT_TRUE(WIFSIGNALED(status)) << status;
            EXPECT_EQ(WTERMSIG(status), SIGBUS);
        } else {
            ASSERT_TRUE(WIFEXITED(status)) << status;
            EXPECT_EQ(WEXITSTATUS(status), c.exit_code);
        }
    }
}

}  // namespace
