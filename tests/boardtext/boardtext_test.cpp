// The text channel as a library, against the simulated board itself: vmrsim serve on a
// region of the test's own, and boardtext's calls in the test process.

#include "boardtext/boardtext.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/board_memory.hpp"
#include "support/board_process.hpp"
#include "support/text_models.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using boardtext::Status;

constexpr std::uint8_t not_started = 0x01;  // a STATUS bit the board never sets

// vmrsim serve on a region of its own, until the end of the test.
class Served {
public:
    explicit Served(std::vector<std::string> options = {}) {
        vmrtest::store(region_.bytes(), 0x808, not_started);
        std::vector<std::string> argv{PROGRAM_vmrsim, "serve", "--memory", region_.path()};
        argv.insert(argv.end(), options.begin(), options.end());
        std::fflush(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            std::vector<char*> args;
            for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
            args.push_back(nullptr);
            execv(args[0], args.data());
            _exit(127);
        }
        for (int i = 0; i < 500 && (vmrtest::load(region_.bytes(), 0x808) & not_started) != 0; ++i)
            std::this_thread::sleep_for(10ms);
        EXPECT_EQ(vmrtest::load(region_.bytes(), 0x808) & not_started, 0) << "vmrsim did not start";
        EXPECT_EQ(platform::map_board_memory(region_.path().c_str()), nullptr);
    }
    ~Served() {
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
    Served(const Served&) = delete;
    Served& operator=(const Served&) = delete;

private:
    vmrtest::RegionFile region_;
    pid_t pid_ = -1;
};

struct Reply {
    char text[4096];
    std::size_t length = 0;
    std::string view() const { return {text, length}; }
};

const std::string version_answer = "version\nvmrsim simulated VMR-KQ500, firmware 1.0, board 0\n";

TEST(Boardtext, ACommandGivesBackTheEchoAndTheAnswer) {
    Served board;
    Reply reply;
    EXPECT_EQ(boardtext::command(0, "version", reply.text, sizeof reply.text, reply.length), Status::ok);
    EXPECT_EQ(reply.view(), version_answer);
    EXPECT_EQ(boardtext::command(0, "pos", reply.text, sizeof reply.text, reply.length), Status::ok);
    EXPECT_EQ(reply.view(), "pos\naxis 1: commanded 0 measured 0\n");
}

TEST(Boardtext, AnAnswerThatDoesNotFitIsCutAndTheChannelLeftIdle) {
    Served board;
    Reply reply;
    EXPECT_EQ(boardtext::command(0, "version", reply.text, 10, reply.length), Status::overflow);
    EXPECT_EQ(reply.view(), version_answer.substr(0, 10));
    EXPECT_EQ(boardtext::command(0, "version", reply.text, sizeof reply.text, reply.length), Status::ok);
    EXPECT_EQ(reply.view(), version_answer);
}

TEST(Boardtext, AWaitEndsAtTheLimit) {
    Served board;
    boardtext::set_wait_limit(200ms);
    Reply reply;
    const auto start = Clock::now();
    EXPECT_EQ(boardtext::command(0, "wait 3", reply.text, sizeof reply.text, reply.length), Status::timed_out);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    EXPECT_GE(seconds, 0.2);
    EXPECT_LT(seconds, 0.6);
    EXPECT_EQ(reply.view(), "wait 3\n");  // what came before the wait
    boardtext::set_wait_limit(5000ms);
}

TEST(Boardtext, ADownloadSendsWhatLoaderSends) {
    Served board;
    const std::string path = std::string(EXAMPLES_DIR) + "/star.hpgl";
    std::ifstream file(path, std::ios::binary);
    std::stringstream content;
    content << file.rdbuf();
    const std::string sent = vmrtest::load_file_model(content.str());  // with the end mark
    ASSERT_EQ(sent.back(), '\x1A');
    Reply reply;
    EXPECT_EQ(boardtext::download(0, "download", path.c_str(), reply.text, sizeof reply.text, reply.length),
              Status::ok);
    EXPECT_EQ(reply.view(), "download\ndownload: send the data, end it with Ctrl-Z\ndownload done: " +
                                std::to_string(sent.size() - 1) + " bytes\n");
}

TEST(Boardtext, WhatCannotBeSentIsRefusedOrUnreadable) {
    Served board;
    Reply reply;
    EXPECT_EQ(boardtext::command(16, "version", reply.text, sizeof reply.text, reply.length), Status::refused);
    EXPECT_EQ(boardtext::download(0, std::string(255, 'x').c_str(), EXAMPLES_DIR "/star.hpgl", reply.text,
                                  sizeof reply.text, reply.length),
              Status::refused);
    EXPECT_EQ(boardtext::download(0, "download", "/nonexistent/plot.hpgl", reply.text, sizeof reply.text, reply.length),
              Status::unreadable);
    EXPECT_EQ(reply.length, 0u);
    // Nothing went to the board: it answers the next command alone.
    EXPECT_EQ(boardtext::command(0, "version", reply.text, sizeof reply.text, reply.length), Status::ok);
    EXPECT_EQ(reply.view(), version_answer);
}

TEST(Boardtext, ADownloadAskedToStopSendsNoMoreAndEndsTheBoardsDownload) {
    Served board;
    Reply reply;
    const std::atomic<bool> stop{true};
    EXPECT_EQ(boardtext::download(0, "download", EXAMPLES_DIR "/star.hpgl", reply.text, sizeof reply.text, reply.length,
                                  &stop),
              Status::refused);
    EXPECT_EQ(reply.view().find("download done"), std::string::npos) << reply.view();
    // The board is out of its download: the next command is a command, answered alone.
    EXPECT_EQ(boardtext::command(0, "version", reply.text, sizeof reply.text, reply.length), Status::ok);
    EXPECT_EQ(reply.view(), version_answer);
}

// Mended: the late answer of a call that timed out came at the head of the next call's
// answer ("done\nversion\n..."), and a line or download the timed-out call had begun was
// completed by the next call's characters, and a line that started a download left every
// later call timed out. The next call now ends what was left with Ctrl-X, drops what is
// left of the answer, and answers its own question alone.
TEST(Boardtext, ALateAnswerIsNeverTakenForTheNextCallsAnswer) {
    const std::string plot = std::string(EXAMPLES_DIR) + "/star.hpgl";
    const struct {
        const char* what;
        std::vector<std::string> options;
        const char* line;  // null: a download of the plot
    } cases[] = {
        {"an answer that comes after the limit", {}, "wait 1"},
        {"a line cut before its carriage return", {"--fault", "slow-intake=150"}, "wait 1"},
        {"a download cut short", {"--fault", "never-ready"}, nullptr},
        {"a whole line that started a download", {}, "download"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Served board(c.options);
        Reply reply;
        boardtext::set_wait_limit(100ms);
        const Status first =
            c.line == nullptr
                ? boardtext::download(0, "download", plot.c_str(), reply.text, sizeof reply.text, reply.length)
                : boardtext::command(0, c.line, reply.text, sizeof reply.text, reply.length);
        EXPECT_EQ(first, Status::timed_out) << reply.view();
        boardtext::set_wait_limit(5000ms);
        EXPECT_EQ(boardtext::command(0, "version", reply.text, sizeof reply.text, reply.length), Status::ok);
        EXPECT_EQ(reply.view(), version_answer);
        EXPECT_EQ(boardtext::command(0, "pos", reply.text, sizeof reply.text, reply.length), Status::ok);
        EXPECT_EQ(reply.view(), "pos\naxis 1: commanded 0 measured 0\n");
    }
}

}  // namespace
