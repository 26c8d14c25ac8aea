// vmrsim: plays one or more boards on a shared region file, for a program it runs
// (run) or for programs started by hand (serve).
//
// The boards run in one thread of their own. The main thread keeps every signal that
// would end the process blocked, and SIGCHLD, and takes them with sigtimedwait, so that
// every way out passes through the same cleanup. run's region lives in memory only, and
// its program gets SIGTERM when vmrsim ends, so that an end that skips the cleanup
// (SIGKILL) leaves neither a file nor a program that spins on alone.

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include "sim/board.hpp"
#include "sim/options.hpp"
#include "sim/output_file.hpp"
#include "platform/board_memory.hpp"
#include "platform/doorbell.hpp"
#include "platform/poll_pace.hpp"
#include "sim/region_file.hpp"
#include "sim/transcript.hpp"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

constexpr int exit_bad_command_line = 2;
constexpr int exit_failure = 1;
constexpr auto kill_grace = std::chrono::seconds(3);
constexpr auto difference_grace = std::chrono::seconds(1);
constexpr int exit_difference = 3;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Board n's plot goes to FILE itself when only one board plays, else to FILE with "-bN"
// before its extension.
std::string plot_path_for(const std::string& path, int board, bool several) {
    if (path.empty() || !several) return path;
    return vmrsim::path_with_suffix(path, "-b" + std::to_string(board));
}

// A picture's strokes wait in an unnamed scratch file while its download goes, so that
// vmrsim's memory does not grow with the download: in the picture's own folder, which
// needs the room anyway, or else where tmpfile puts one. Neither outlives vmrsim.
std::FILE* open_scratch(const std::string& picture_path) {
    const std::size_t slash = picture_path.find_last_of('/');
    const std::string folder = slash == std::string::npos ? "." : picture_path.substr(0, slash + 1);
    const int fd = open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0) {
        if (std::FILE* file = fdopen(fd, "w+")) return file;
        close(fd);
    }
    return std::tmpfile();
}

// Writes `head`, the text kept in `scratch` (nothing if there is none) and `tail` to
// `path`. Returns false with the reason of the call that failed.
bool write_file(const std::string& path, const std::string& head, std::FILE* scratch, const std::string& tail,
                std::string& reason) {
    const int fd = vmrsim::open_output_file(path, reason);
    if (fd < 0) return false;
    std::FILE* file = fdopen(fd, "w");
    if (file == nullptr) {
        reason = std::strerror(errno);
        close(fd);
        return false;
    }
    bool written = std::fwrite(head.data(), 1, head.size(), file) == head.size();
    int error = written ? 0 : errno;
    if (written && scratch != nullptr) {
        // A full scratch file may show only when its buffer is flushed, here.
        written = std::fflush(scratch) == 0 && std::fseek(scratch, 0, SEEK_SET) == 0;
        char buffer[1 << 16];
        while (written) {
            const std::size_t got = std::fread(buffer, 1, sizeof buffer, scratch);
            written = !std::ferror(scratch) && std::fwrite(buffer, 1, got, file) == got;
            if (got < sizeof buffer) break;
        }
        if (!written) error = errno;
    }
    if (written && std::fwrite(tail.data(), 1, tail.size(), file) != tail.size()) {
        written = false;
        error = errno;
    }
    // What fwrite kept in its buffer meets a full disk only here.
    if (std::fclose(file) != 0 && written) {
        written = false;
        error = errno;
    }
    if (!written) reason = std::strerror(error);
    return written;
}

// A board's step writes no files. After each step, the strokes the board drew go to the
// picture's scratch file; once the download has ended, the picture is written from it
// and the board then says how that went. An aborted download's scratch file goes.
void keep_picture(vmrsim::Board& board) {
    vmrsim::Board::PictureScratch& scratch = board.picture_scratch;
    const bool drawing = board.running == vmrsim::Running::download || board.picture_ended;
    if ((!drawing || scratch.download != board.downloads) && (scratch.file != nullptr || !scratch.trouble.empty())) {
        if (scratch.file != nullptr) std::fclose(scratch.file);
        scratch = {};
    }
    if (!drawing) return;
    scratch.download = board.downloads;
    if (const std::string& drawn = board.plot.drawn(); !drawn.empty()) {
        if (scratch.file == nullptr && scratch.trouble.empty()) {
            scratch.file = open_scratch(board.plot_path);
            if (scratch.file == nullptr)
                scratch.trouble = std::string("no scratch file for the picture: ") + std::strerror(errno);
        }
        if (scratch.file != nullptr && std::fwrite(drawn.data(), 1, drawn.size(), scratch.file) != drawn.size()) {
            scratch.trouble = std::string("cannot keep the picture in its scratch file: ") + std::strerror(errno);
            std::fclose(scratch.file);
            scratch.file = nullptr;
        }
        board.plot.clear_drawn();
    }
    if (board.picture_ended) {
        std::string reason = scratch.trouble;
        const bool written = reason.empty() && write_file(board.picture_path, board.plot.svg_head(), scratch.file,
                                                          board.plot.svg_tail(), reason);
        if (scratch.file != nullptr) std::fclose(scratch.file);
        scratch = {};
        vmrsim::report_plot(board, written, reason);
    }
}

struct Boards {
    std::vector<std::unique_ptr<vmrsim::Board>> boards;
    std::atomic<bool> stop{false};
    Clock::time_point start;
    pthread_t thread{};
    bool playing = false;  // the thread was started
};

// The boards' clock: a pass reads it only once a board needs the time (vmrsim::StepTime),
// so that a pass over idle boards is a load or two each.
double seconds_of_play(void* start) { return seconds_since(*static_cast<const Clock::time_point*>(start)); }

// The boards keep the pace of a host's wait (platform/poll_pace.hpp): they poll hard
// while the host is active, so that a busy host is answered at once, and sleep between
// polls once it has been quiet, so that an idle board costs little. They sleep at their
// doorbells (platform/doorbell.hpp), which a host rings when it waits on them, so the
// first request after a quiet spell is taken at once, and ring the host's back; when
// every board is at rest, and only a host's write can bring anything new, the sleeps
// grow longer.
constexpr std::int64_t longest_sleep_at_rest_ns = 20'000'000;

bool all_at_rest(const Boards& boards) {
    return std::all_of(boards.boards.begin(), boards.boards.end(),
                       [](const auto& board) { return vmrsim::board_at_rest(*board); });
}

void play(Boards& boards) {
    std::vector<platform::Doorbell> doorbells;
    for (const auto& board : boards.boards) {
        doorbells.push_back(platform::command_doorbell(board->segment));
        doorbells.push_back(platform::character_doorbell(board->segment));
    }
    std::vector<platform::DoorbellWatch> watches(doorbells.size());
    platform::PollPace quiet;
    vmrsim::StepTime time{seconds_of_play, &boards.start};
    while (!boards.stop.load(std::memory_order_relaxed)) {
        // Past the spin, each pass reads the doorbells' words before it looks at the
        // window: a host's write after that look ends the sleep that follows it.
        const bool watching = quiet.sleeping;
        if (watching)
            for (std::size_t i = 0; i < doorbells.size(); ++i) watches[i] = platform::watch_doorbell(doorbells[i]);
        vmrsim::next_pass(time);
        bool active = false;
        for (std::size_t b = 0; b < boards.boards.size(); ++b) {
            vmrsim::Board& board = *boards.boards[b];
            const bool moved = vmrsim::step_board(board, time);
            // A board woken from its sleep answers a host that has most likely gone to
            // sleep at the doorbell too, as its wait outlasted its spin: it rings back.
            if (moved && watching) {
                platform::ring_doorbell(doorbells[2 * b]);
                platform::ring_doorbell(doorbells[2 * b + 1]);
            }
            active = moved || active;
            keep_picture(board);
        }
        if (active) {
            quiet = {};
            continue;
        }
        std::int64_t sleep_ns = platform::pace_sleep_ns(quiet, longest_sleep_at_rest_ns);
        if (sleep_ns > platform::longest_sleep_ns && !all_at_rest(boards)) sleep_ns = platform::longest_sleep_ns;
        // The first pass past the spin has watched nothing: the next one watches first.
        if (sleep_ns > 0 && watching)
            platform::wait_at_doorbells(watches.data(), static_cast<int>(watches.size()), sleep_ns);
    }
}

void* play_boards(void* boards) {
    play(*static_cast<Boards*>(boards));
    return nullptr;
}

// Returns 0, or the reason the boards' thread could not be started (pthread_create
// rather than std::thread, whose failure would be an exception).
int start_boards(Boards& boards, const vmrsim::Options& options, vmrsim::Transcript& transcript,
                 vmrsim::Recording* recording, Clock::time_point start) {
    boards.start = start;
    for (int number : options.boards) {
        auto board = std::make_unique<vmrsim::Board>();
        board->plot_path = plot_path_for(options.plot, number, options.boards.size() > 1);
        vmrsim::start_board(*board, number, options, transcript, seconds_since(start));
        if (recording != nullptr) vmrsim::start_playback(*board, *recording, seconds_since(start));
        boards.boards.push_back(std::move(board));
    }
    const int failure = pthread_create(&boards.thread, nullptr, play_boards, &boards);
    boards.playing = failure == 0;
    return failure;
}

void stop_boards(Boards& boards) {
    boards.stop = true;
    // Wakes the boards' thread if it sleeps.
    if (!boards.boards.empty()) platform::ring_doorbell(platform::command_doorbell(boards.boards.front()->segment));
    if (boards.playing) pthread_join(boards.thread, nullptr);
    boards.playing = false;
}

// A recording played back to its end on every board, with no difference on the way.
bool played_through(Boards& boards, const vmrsim::Recording& recording) {
    bool whole = !recording.differed.load();
    for (const auto& board : boards.boards) whole = whole && vmrsim::played_through(*board);
    return whole && !recording.differed.load();
}

// Every signal whose default action ends a process, in one place: vmrsim keeps them
// blocked and takes them in its main thread, so that each way out passes through the same
// cleanup, and run passes them on to its program. Left out are the faults of vmrsim's own
// code (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP, SIGSYS), which blocking cannot
// catch; a SIGBUS on the region has a handler of its own (on_lost_region).
sigset_t ending_signals() {
    sigset_t set;
    sigemptyset(&set);
    for (const int signal : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2, SIGALRM, SIGPIPE, SIGVTALRM, SIGPROF,
                             SIGXCPU, SIGXFSZ, SIGPOLL})
        sigaddset(&set, signal);
#ifdef SIGPWR
    sigaddset(&set, SIGPWR);
#endif
#ifdef SIGSTKFLT
    sigaddset(&set, SIGSTKFLT);
#endif
    for (int signal = SIGRTMIN; signal <= SIGRTMAX; ++signal) sigaddset(&set, signal);
    return set;
}

// The ending signals and SIGCHLD: what the main thread waits for while the program runs.
sigset_t waited_signals() {
    sigset_t set = ending_signals();
    sigaddset(&set, SIGCHLD);
    return set;
}

// A SIGPIPE that vmrsim's own write to a closed pipe raised: the write reports it.
bool own_broken_pipe(int signal, const siginfo_t& info) {
    return signal == SIGPIPE && info.si_code == SI_USER && info.si_pid == getpid();
}

// A signal that the terminal sends to its whole foreground group (Ctrl-C, Ctrl-\, and the
// hangup that follows the end of the session's leader) has reached the program too, which
// decides what it means. The hangup of a terminal whose session vmrsim leads goes to
// vmrsim alone, as does anything sent to vmrsim by its pid: those are passed on.
bool reached_the_program_too(int signal, const siginfo_t& info) {
    if (info.si_code != SI_KERNEL) return false;
    if (signal == SIGINT || signal == SIGQUIT) return true;
    return signal == SIGHUP && getsid(0) != getpid();
}

int exit_code_of(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return exit_failure;
}

// The terminal on standard input as vmrsim found it. A program that ends without giving it
// its settings back (a control killed by SIGKILL) would leave the user's shell without echo.
struct SavedTerminal {
    bool saved = false;
    termios settings{};
};
SavedTerminal terminal;

bool same_settings(const termios& a, const termios& b) {
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag && a.c_lflag == b.c_lflag &&
           cfgetispeed(&a) == cfgetispeed(&b) && cfgetospeed(&a) == cfgetospeed(&b) &&
           std::equal(std::begin(a.c_cc), std::end(a.c_cc), std::begin(b.c_cc));
}

void save_terminal() { terminal.saved = isatty(STDIN_FILENO) == 1 && tcgetattr(STDIN_FILENO, &terminal.settings) == 0; }

// Puts the settings back if they differ. Only from the foreground: a vmrsim in the
// background must not change the settings of the job in front. Async-signal-safe.
void restore_terminal() {
    if (!terminal.saved || tcgetpgrp(STDIN_FILENO) != getpgrp()) return;
    termios now{};
    if (tcgetattr(STDIN_FILENO, &now) == 0 && !same_settings(now, terminal.settings))
        tcsetattr(STDIN_FILENO, TCSANOW, &terminal.settings);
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

// What the SIGBUS handler needs, made before the region is mapped, so that the handler
// itself calls only async-signal-safe functions.
struct LostRegion {
    char message[512] = {};
    std::size_t length = 0;
    const char* remove_path = nullptr;  // the region's file, if vmrsim made it
};
LostRegion lost_region;

// A region file cut short (or a disk that cannot back a page of it) turns the boards'
// next access into SIGBUS. Instead of a crash that leaves the program spinning, the
// terminal changed and the file behind: the program is ended, the terminal restored,
// the file vmrsim made removed, and one line says why.
void on_lost_region(int, siginfo_t* info, void*) {
    const volatile std::uint8_t* begin = platform::detail::mapped_region.load(std::memory_order_relaxed);
    const auto* address = static_cast<const volatile std::uint8_t*>(info->si_addr);
    if (info->si_code <= 0 || begin == nullptr || address < begin || address >= begin + platform::board_memory_size) {
        // Not the region: ends the process as it would have without the handler.
        signal(SIGBUS, SIG_DFL);
        raise(SIGBUS);
        return;
    }
    const pid_t child = running_program.load();
    if (child > 0) end_program(child);
    restore_terminal();
    if (lost_region.remove_path != nullptr) unlink(lost_region.remove_path);
    const ssize_t written = write(STDERR_FILENO, lost_region.message, lost_region.length);
    (void)written;  // nothing is left to tell it to
    _exit(exit_failure);
}

void catch_lost_region(const vmrsim::RegionFile& region) {
    const int length =
        std::snprintf(lost_region.message, sizeof lost_region.message,
                      "vmrsim: board memory %s was cut short or cannot be backed by its disk\n", region.path.c_str());
    lost_region.length = std::min(static_cast<std::size_t>(length), sizeof lost_region.message - 1);
    lost_region.remove_path = region.remove_at_end ? region.path.c_str() : nullptr;
    struct sigaction action {};
    action.sa_sigaction = on_lost_region;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    sigaction(SIGBUS, &action, nullptr);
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
    sigprocmask(SIG_SETMASK, &none, nullptr);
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

// Starts the program with VMR_MEMORY naming the region. posix_spawn cannot set the
// parent-death signal, hence fork and exec. Returns 0 or the reason it could not be run.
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

// Waits for the program. What the terminal sends to the whole foreground group reaches
// the program too, which decides what it means; any other ending signal is passed on,
// and the program is killed if it is still there after the grace time.
// A program that goes on waiting after its recording has differed is ended a moment later.
int wait_for_program(pid_t child, const vmrsim::Recording* recording) {
    const sigset_t signals = waited_signals();
    bool passed_on = false;
    bool ending = false;
    Clock::time_point kill_at{}, end_at{};
    for (;;) {
        int status = 0;
        const pid_t done = waitpid(child, &status, WNOHANG);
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

// serve ends on any ending signal but vmrsim's own SIGPIPE, and at the first difference
// from a recording it plays back.
void wait_for_stop_signal(const vmrsim::Recording* recording) {
    const sigset_t signals = ending_signals();
    for (;;) {
        if (recording != nullptr && recording->differed.load()) return;
        siginfo_t info{};
        const timespec timeout{0, 50'000'000};
        const int signal = sigtimedwait(&signals, &info, &timeout);
        if (signal > 0 && !own_broken_pipe(signal, info)) return;
    }
}

}  // namespace

int main(int argc, char** argv) {
    vmrsim::Options options;
    std::string error;
    if (!vmrsim::parse_options(argc - 1, argv + 1, options, error)) {
        std::fprintf(stderr, "vmrsim: %s\nTry 'vmrsim --help'.\n", error.c_str());
        return exit_bad_command_line;
    }
    if (options.command == vmrsim::Options::Command::help || options.command == vmrsim::Options::Command::version) {
        const bool help = options.command == vmrsim::Options::Command::help;
        const bool written =
            (help ? std::fputs(vmrsim::help_text(), stdout) : std::printf("vmrsim %s\n", VMRSIM_VERSION)) >= 0 &&
            std::fflush(stdout) == 0;
        if (!written) {
            std::fprintf(stderr, "vmrsim: cannot write to standard output: %s\n", std::strerror(errno));
            return exit_failure;
        }
        return 0;
    }

    // Blocked before any thread starts, so that only the main thread takes them.
    const sigset_t signals = waited_signals();
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);  // a transcript on a closed pipe is reported, not fatal
    const bool run = options.command == vmrsim::Options::Command::run;
    if (run) save_terminal();  // before the program can change it

    // A recording to play back, read whole before anything starts; its boards play.
    std::unique_ptr<vmrsim::Recording> recording;
    if (!options.expect.empty()) {
        recording = std::make_unique<vmrsim::Recording>();
        if (!vmrsim::load_recording(*recording, options.expect, error)) {
            std::fprintf(stderr, "vmrsim: %s\n", error.c_str());
            return exit_failure;
        }
        for (int number = 0; number < 16; ++number)
            if (recording->boards[static_cast<std::size_t>(number)].plays &&
                std::find(options.boards.begin(), options.boards.end(), number) == options.boards.end())
                options.boards.push_back(number);
        std::sort(options.boards.begin(), options.boards.end());
    }

    vmrsim::Transcript transcript;
    if (!vmrsim::open_transcript(transcript, options.transcript, error)) {
        std::fprintf(stderr, "vmrsim: %s\n", error.c_str());
        return exit_failure;
    }
    vmrsim::RegionFile region;
    const bool made =
        run ? vmrsim::make_memory_region(region, error) : vmrsim::open_region_at(region, options.memory, error);
    if (!made) {
        std::fprintf(stderr, "vmrsim: %s\n", error.c_str());
        vmrsim::close_transcript(transcript);
        return exit_failure;
    }
    // Set before the mapping, so that the platform layer sees a handler of vmrsim's own.
    catch_lost_region(region);
    // The boards reach the region through the platform layer, as the programs do; it is
    // mapped here, before the board thread starts.
    if (const char* reason = platform::map_board_memory(region.path.c_str())) {
        std::fprintf(stderr, "vmrsim: cannot map board memory %s: %s\n", region.path.c_str(), reason);
        vmrsim::remove_region(region);
        vmrsim::close_transcript(transcript);
        return exit_failure;
    }

    const Clock::time_point start = Clock::now();
    Boards boards;
    int code = 0;
    bool boards_started = true;
    if (const int not_started = start_boards(boards, options, transcript, recording.get(), start); not_started != 0) {
        std::fprintf(stderr, "vmrsim: cannot start the boards: %s\n", std::strerror(not_started));
        code = exit_failure;
        boards_started = false;
    } else if (run) {
        pid_t child = -1;
        const int failure = spawn_program(options.program, region.path, child);
        if (failure == 0) {
            code = wait_for_program(child, recording.get());
        } else {
            std::fprintf(stderr, "vmrsim: cannot run %s: %s\n", options.program[0].c_str(), std::strerror(failure));
            code = failure == ENOENT ? 127 : 126;
        }
    } else {
        wait_for_stop_signal(recording.get());
    }

    stop_boards(boards);
    // The program's exit code stands only if it did what the recording did.
    if (recording != nullptr && boards_started && !played_through(boards, *recording)) code = exit_difference;
    for (const auto& board : boards.boards) vmrsim::leave_as_empty_bus(*board);
    vmrsim::remove_region(region);
    vmrsim::close_transcript(transcript);
    if (run) restore_terminal();
    return code;
}
