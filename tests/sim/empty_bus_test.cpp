// The windows of the boards that vmrsim does not play read as an empty bus from its start,
// in `run` and in `serve`: a program on such a board is told that no board answers, rather
// than waiting without a word on a window of zeros.

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/board_process.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string vmrsim = PROGRAM_vmrsim;
constexpr std::uint32_t cmd_count = 0x900, status = 0x808;
constexpr std::uint8_t not_started = 0x01;  // a STATUS bit the board never sets

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 30s) {
    for (const auto deadline = Clock::now() + limit; Clock::now() < deadline; std::this_thread::sleep_for(2ms))
        if (condition()) return true;
    return condition();
}

// `argv` with `input` on standard input and VMR_MEMORY=`memory` (unset if empty), until
// its standard error holds `wanted` or the limit has passed; then it gets SIGTERM (a vmrsim
// passes it on), and SIGKILL if it is still there. Returns standard error.
std::string errors_until(const std::vector<std::string>& argv, const std::string& memory, const std::string& input,
                         const std::string& wanted, std::chrono::milliseconds limit = 30s) {
    int in_pipe[2], err_pipe[2];
    if (pipe(in_pipe) != 0 || pipe(err_pipe) != 0) std::abort();
    const pid_t pid = fork();
    if (pid < 0) std::abort();
    if (pid == 0) {
        dup2(in_pipe[0], STDIN_FILENO);
        dup2(err_pipe[1], STDERR_FILENO);
        for (const int fd : {in_pipe[0], in_pipe[1], err_pipe[0], err_pipe[1]}) close(fd);
        if (memory.empty())
            unsetenv("VMR_MEMORY");
        else
            setenv("VMR_MEMORY", memory.c_str(), 1);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    close(in_pipe[0]);
    close(err_pipe[1]);
    const ssize_t written = write(in_pipe[1], input.data(), input.size());  // far less than a pipe holds
    EXPECT_EQ(written, static_cast<ssize_t>(input.size()));
    close(in_pipe[1]);
    std::string errors;
    eventually(
        [&] {
            pollfd ready{err_pipe[0], POLLIN, 0};
            char buffer[512];
            if (poll(&ready, 1, 10) > 0)
                if (const ssize_t got = read(err_pipe[0], buffer, sizeof buffer); got > 0)
                    errors.append(buffer, static_cast<std::size_t>(got));
            return errors.find(wanted) != std::string::npos;
        },
        limit);
    kill(pid, SIGTERM);
    int wait_status = 0;
    if (!eventually([&] { return waitpid(pid, &wait_status, WNOHANG) == pid; }, 10s)) {
        kill(pid, SIGKILL);
        waitpid(pid, &wait_status, 0);
    }
    close(err_pipe[0]);
    return errors;
}

std::vector<std::string> under_run(std::vector<std::string> options, const std::vector<std::string>& program) {
    options.insert(options.begin(), {vmrsim, "run"});
    options.push_back("--");
    options.insert(options.end(), program.begin(), program.end());
    return options;
}

// Each program on a board that `vmrsim run` does not play, as a user starts it: the notice
// comes (a window of zeros took every packet and character and never answered).
TEST(EmptyBus, AProgramOnABoardThatRunDoesNotPlayIsToldThatNoBoardAnswers) {
    const vmrtest::TempFile plot("PA;PD100,100;PU;\n", "plot.hpgl");
    struct Case {
        std::vector<std::string> options, program;
        std::string input, notice;
    };
    const Case cases[] = {
        {{"--boards", "1"}, {PROGRAM_onemove}, "", "onemove: no board answers at board 0 (/proc/"},
        {{}, {PROGRAM_control, "/B1"}, "version\r", "control: no board answers at board 1 (/proc/"},
        {{}, {PROGRAM_loader, "/B1", plot.path}, "", "loader: no board answers at board 1 (/proc/"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.program[0] + (c.program.size() > 1 ? " " + c.program[1] : ""));
        const std::string errors = errors_until(under_run(c.options, c.program), "", c.input, c.notice);
        EXPECT_NE(errors.find(c.notice), std::string::npos) << errors;
        EXPECT_NE(errors.find("); still waiting\n"), std::string::npos) << errors;
    }
}

// serve on a file of zeros (as a new file is, or one an earlier session left): every
// window but those of the boards it plays reads 0xFF, and a program on one is told.
TEST(EmptyBus, TheWindowsThatServeDoesNotPlayReadAsAnEmptyBus) {
    vmrtest::RegionFile region;
    vmrtest::store(region.bytes(), 2 * 0x1000 + status, not_started);
    struct Serve {
        pid_t pid = fork();
        ~Serve() {
            if (pid <= 0) return;  // kill(-1, ...) would reach every process of the user
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    } serve;
    if (serve.pid == 0) {
        execl(vmrsim.c_str(), vmrsim.c_str(), "serve", "--memory", region.path().c_str(), "--boards", "0,2",
              static_cast<char*>(nullptr));
        _exit(127);
    }
    ASSERT_TRUE(eventually([&] { return (vmrtest::load(region.bytes(), 2 * 0x1000 + status) & not_started) == 0; }));
    for (std::uint32_t board = 0; board < 16; ++board) {
        if (board == 0 || board == 2) {
            EXPECT_EQ(vmrtest::load(region.bytes(), board * 0x1000 + cmd_count), 0) << "board " << board;
            continue;
        }
        for (std::uint32_t offset = 0; offset < 0x1000; ++offset)
            ASSERT_EQ(vmrtest::load(region.bytes(), board * 0x1000 + offset), 0xFF)
                << "board " << board << " offset " << offset;
    }
    const std::string notice = "control: no board answers at board 1 (" + region.path() + "); still waiting\n";
    EXPECT_EQ(errors_until({PROGRAM_control, "/B1"}, region.path(), "version\r", notice), notice);
    kill(serve.pid, SIGTERM);
    int wait_status = 0;
    waitpid(serve.pid, &wait_status, 0);
    serve.pid = -1;
    EXPECT_TRUE(WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0) << wait_status;
}

}  // namespace
