#include "sim/run_program.hpp"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string>
#include <string_view>

#include <fcntl.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "sim/exit_codes.hpp"
#include "sim/signals.hpp"
#include "sim/terminal.hpp"

extern char** environ;

namespace vmrsim {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kill_grace = std::chrono::seconds(3);
constexpr auto difference_grace = std::chrono::seconds(1);

int exit_code_of(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return exit_failure;
}

// The program of run, while it is there: the SIGBUS handler ends it.
std::atomic<pid_t> running_program{-1};
static_assert(std::atomic<pid_t>::is_always_lock_free);

// SIGTERM, and SIGKILL if it is still there after the grace time; reaped either way.
// Async-signal-safe. A program that another thread has reaped already counts as ended.
void end_program(pid_t child) {
    kill(child, SIGTERM);
    const timespec pause{0, 10'000'000};
    for (auto waited = std::chrono::milliseconds(0); waited < kill_grace; waited += std::chrono::milliseconds(10)) {
        if (waitpid(child, nullptr, WNOHANG) != 0) return;
        nanosleep(&pause, nullptr);
    }
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
}

// What the program is started with, all made before the fork: between fork and exec the
// child may call only async-signal-safe functions (the boards' thread may hold a lock of
// the allocator at that moment).
struct Launch {
    std::vector<std::string> candidates;  // where the program may be, in the order of PATH
    std::vector<const char*> candidate_paths;
    std::vector<char*> argv;
    std::string setting;  // VMR_MEMORY=...
    std::vector<char*> environment;
};

void prepare_launch(Launch& launch, const std::vector<std::string>& program, const std::string& region_path) {
    const std::string& name = program[0];
    if (name.find('/') != std::string::npos) {
        launch.candidates.push_back(name);
    } else if (!name.empty()) {
        const char* search = std::getenv("PATH");
        std::string_view left = search != nullptr ? search : "/bin:/usr/bin";
        for (;;) {
            const std::size_t colon = left.find(':');
            const std::string_view directory = left.substr(0, colon);
            launch.candidates.push_back((directory.empty() ? std::string(".") : std::string(directory)) + "/" + name);
            if (colon == std::string_view::npos) break;
            left.remove_prefix(colon + 1);
        }
    }
    for (const std::string& candidate : launch.candidates) launch.candidate_paths.push_back(candidate.c_str());
    for (const std::string& argument : program) launch.argv.push_back(const_cast<char*>(argument.c_str()));
    launch.argv.push_back(nullptr);
    launch.setting = "VMR_MEMORY=" + region_path;
    for (char** variable = environ; *variable != nullptr; ++variable)
        if (std::strncmp(*variable, "VMR_MEMORY=", 11) != 0) launch.environment.push_back(*variable);
    launch.environment.push_back(launch.setting.data());
    launch.environment.push_back(nullptr);
}

// In the child: the signals as a new process has them (every one vmrsim takes at its
// default, none blocked), a parent-death signal so that the program ends with vmrsim
// however vmrsim ends, then the program, tried in each directory of PATH. If no exec
// succeeds, the reason goes to vmrsim through `report`.
[[noreturn]] void exec_program(const Launch& launch, pid_t parent, int report) {
    struct sigaction defaults {};
    defaults.sa_handler = SIG_DFL;
    sigemptyset(&defaults.sa_mask);
    const sigset_t taken = waited_signals();
    for (int signal = 1; signal < NSIG; ++signal)
        if (sigismember(&taken, signal) == 1) sigaction(signal, &defaults, nullptr);
    sigaction(SIGBUS, &defaults, nullptr);
    sigset_t none;
    sigemptyset(&none);
    pthread_sigmask(SIG_SETMASK, &none, nullptr);
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent) raise(SIGTERM);  // vmrsim ended before the signal was set
    // As posix_spawnp searched before: a file missing or not executable here sends the
    // search on, any other failure ends it, and the last reason is the one told.
    int error = ENOENT;
    for (const char* candidate : launch.candidate_paths) {
        execve(candidate, launch.argv.data(), launch.environment.data());
        error = errno;
        if (error != EACCES && error != ENOENT && error != ESTALE && error != ENOTDIR) break;
    }
    const ssize_t written = write(report, &error, sizeof error);
    (void)written;  // vmrsim then sees no reason and takes exit code 127 as it comes
    _exit(127);
}

// Whether `child` is stopped now, as /proc tells (the state after the name, which may
// hold blanks and parentheses of its own).
bool stopped_now(pid_t child) {
    std::ifstream stat_file("/proc/" + std::to_string(child) + "/stat");
    std::string line;
    std::getline(stat_file, line);
    const std::size_t name_end = line.rfind(')');
    return name_end != std::string::npos && name_end + 2 < line.size() &&
           (line[name_end + 2] == 'T' || line[name_end + 2] == 't');
}

// The program has stopped (SIGTSTP from outside, SIGSTOP, a read of the terminal from the
// background): vmrsim stops with it, as wrappers aware of job control do, so that the
// shell sees its job stopped and takes the terminal back; continued (`fg`, `bg`, or a
// SIGCONT to vmrsim), it continues the program. A stop that the terminal sent to both
// and that a SIGCONT to both has already ended is not taken again.
void stop_with_program(pid_t child) {
    if (!stopped_now(child)) return;
    const bool kept = keep_program_terminal();
    raise(SIGSTOP);
    if (kept) set_program_terminal_again();
    kill(child, SIGCONT);
}

}  // namespace

int spawn_program(const std::vector<std::string>& program, const std::string& region_path, pid_t& child) {
    Launch launch;
    prepare_launch(launch, program, region_path);
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) return errno;
    const pid_t parent = getpid();
    child = fork();
    if (child < 0) {
        const int error = errno;
        close(report[0]);
        close(report[1]);
        return error;
    }
    if (child == 0) {
        close(report[0]);
        exec_program(launch, parent, report[1]);
    }
    running_program = child;
    close(report[1]);
    int error = 0;
    ssize_t got = 0;
    do got = read(report[0], &error, sizeof error);
    while (got < 0 && errno == EINTR);
    close(report[0]);
    if (got <= 0) return 0;  // the pipe closed on exec
    waitpid(child, nullptr, 0);
    running_program = -1;
    child = -1;
    return got == static_cast<ssize_t>(sizeof error) ? error : EIO;
}

int wait_for_program(pid_t child, const Recording* recording) {
    const sigset_t signals = waited_signals();
    bool passed_on = false;
    bool ending = false;
    Clock::time_point kill_at{}, end_at{};
    for (;;) {
        int status = 0;
        const pid_t done = waitpid(child, &status, WNOHANG | WUNTRACED);
        if (done == child && WIFSTOPPED(status)) {
            stop_with_program(child);
            continue;
        }
        if (done == child) {
            running_program = -1;
            return exit_code_of(status);
        }
        if (passed_on && Clock::now() >= kill_at) kill(child, SIGKILL);
        if (recording != nullptr && recording->differed.load() && !ending) {
            ending = true;
            end_at = Clock::now() + difference_grace;
        }
        if (ending && !passed_on && Clock::now() >= end_at) {
            kill(child, SIGTERM);
            kill_at = Clock::now() + kill_grace;
            passed_on = true;
        }
        timespec timeout{0, 100'000'000};
        siginfo_t info{};
        const int signal = sigtimedwait(&signals, &info, &timeout);
        if (signal <= 0 || signal == SIGCHLD || own_broken_pipe(signal, info) || reached_the_program_too(signal, info))
            continue;
        kill(child, signal);
        if (!passed_on) kill_at = Clock::now() + kill_grace;
        passed_on = true;
    }
}

void end_running_program() {
    const pid_t child = running_program.load();
    if (child > 0) end_program(child);
}

}  // namespace vmrsim
