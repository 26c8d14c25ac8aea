// The programs on a core they share with busy programs, as on a small or loaded machine:
// every wait of the host and of vmrsim must hand the core over, not spin or yield it away
// to the busy ones. The bound is generous, twenty times what the download's rate takes;
// a wait that spun would take each byte a scheduler's turn (minutes for this file).
// Alone: three busy programs on one core would slow whatever else ran beside them.

#include "e2e.hpp"

#include <csignal>

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

namespace e2e {
namespace {

const std::string loader = PROGRAM_loader;

// The calling thread, and so the programs it starts from now on, on one processor of
// those it may use; its own set again when this goes.
class OnOneCore {
public:
    OnOneCore() {
        sched_getaffinity(0, sizeof allowed_, &allowed_);
        for (int cpu = CPU_SETSIZE - 1; cpu >= 0; --cpu)
            if (CPU_ISSET(cpu, &allowed_)) {
                core_ = cpu;
                break;
            }
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(core_, &one);
        sched_setaffinity(0, sizeof one, &one);
    }
    ~OnOneCore() { sched_setaffinity(0, sizeof allowed_, &allowed_); }
    OnOneCore(const OnOneCore&) = delete;
    OnOneCore& operator=(const OnOneCore&) = delete;

private:
    cpu_set_t allowed_{};
    int core_ = 0;
};

// Programs that only compute, on the core the calling thread is on, until this goes.
class BusyPrograms {
public:
    explicit BusyPrograms(int count) {
        for (int i = 0; i < count; ++i) {
            const pid_t pid = fork();
            if (pid == 0) {
                for (;;) asm volatile("" ::: "memory");  // a loop the compiler keeps
            }
            pids_.push_back(pid);
        }
    }
    ~BusyPrograms() {
        for (const pid_t pid : pids_) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
    BusyPrograms(const BusyPrograms&) = delete;
    BusyPrograms& operator=(const BusyPrograms&) = delete;

private:
    std::vector<pid_t> pids_;
};

using SharedCore = EndToEnd;

TEST_F(SharedCore, ADownloadBesideBusyProgramsKeepsTheBoardsRate) {
    // 30,000 bytes of short plotter lines: 3 s at the board's default 10,000 bytes a second.
    std::string file = "IN;SP1;";
    for (int step = 0; file.size() < 30'000 - 16; ++step)
        file += "PA" + std::to_string(step % 9000) + "," + std::to_string(step * 7 % 9000) + ";";
    file.resize(30'000 - 1, ';');
    file += "\n";
    write_file(dir / "job.hpgl", file);

    const OnOneCore pinned;
    const BusyPrograms busy(3);
    const vmrtest::RunResult result =
        run({"--transcript", "transcript.txt"}, {loader, "/Cdownload", "job.hpgl"}, "", 60s);
    ASSERT_FALSE(result.timed_out) << "30,000 bytes at 10,000 a second took over 60 s on a shared core";
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(event_bytes(read_file(dir / "transcript.txt"), "char"), "download\r" + file + "\x1A");
}

}  // namespace
}  // namespace e2e
