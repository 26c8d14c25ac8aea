// vmrsim: plays one or more boards on a shared region file, for a program it runs
// (run) or for programs started by hand (serve).
//
// The boards run in one thread of their own. The main thread keeps SIGINT, SIGTERM,
// SIGHUP, SIGQUIT and SIGCHLD blocked and takes them with sigtimedwait, so that every
// way out passes through the same cleanup, which removes the region file.

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "sim/board.hpp"
#include "sim/options.hpp"
#include "platform/board_memory.hpp"
#include "sim/region_file.hpp"
#include "sim/transcript.hpp"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

constexpr int exit_bad_command_line = 2;
constexpr int exit_failure = 1;
constexpr auto kill_grace = std::chrono::seconds(3);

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
    std::FILE* file = std::fopen(path.c_str(), "w");
    if (file == nullptr) {
        reason = std::strerror(errno);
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
    std::thread thread;
};

// Polls hard while the host is active and eases off after a quiet spell, and further
// after a long one, so that an idle board costs little and a busy host is answered at
// once (after a second of quiet within a millisecond).
void play(Boards& boards, Clock::time_point start) {
    const double quiet_after = 0.02;
    const double idle_after = 1.0;
    double last_active = 0.0;
    while (!boards.stop.load(std::memory_order_relaxed)) {
        const double now = seconds_since(start);
        bool active = false;
        for (auto& board : boards.boards) {
            active = vmrsim::step_board(*board, now) || active;
            keep_picture(*board);
        }
        if (active) {
            last_active = now;
        } else if (now - last_active > idle_after) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        } else if (now - last_active > quiet_after) {
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        } else {
            platform::poll_hint();
        }
    }
}

void start_boards(Boards& boards, const vmrsim::Options& options, vmrsim::Transcript& transcript,
                  Clock::time_point start) {
    for (int number : options.boards) {
        auto board = std::make_unique<vmrsim::Board>();
        board->plot_path = plot_path_for(options.plot, number, options.boards.size() > 1);
        vmrsim::start_board(*board, number, options, transcript, seconds_since(start));
        boards.boards.push_back(std::move(board));
    }
    boards.thread = std::thread(play, std::ref(boards), start);
}

void stop_boards(Boards& boards) {
    boards.stop = true;
    if (boards.thread.joinable()) boards.thread.join();
    for (const auto& board : boards.boards) vmrsim::leave_as_empty_bus(*board);
}

sigset_t handled_signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    sigaddset(&set, SIGQUIT);
    sigaddset(&set, SIGCHLD);
    return set;
}

int exit_code_of(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return exit_failure;
}

// Starts the program with VMR_MEMORY naming the region and with the signals as they were
// before vmrsim blocked them. Returns 0 or the reason it could not be run.
int spawn_program(const std::vector<std::string>& program, const std::string& region_path, pid_t& child) {
    std::vector<char*> argv;
    for (const std::string& argument : program) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    std::string setting = "VMR_MEMORY=" + region_path;
    std::vector<char*> environment;
    for (char** variable = environ; *variable != nullptr; ++variable)
        if (std::strncmp(*variable, "VMR_MEMORY=", 11) != 0) environment.push_back(*variable);
    environment.push_back(setting.data());
    environment.push_back(nullptr);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults = handled_signals();
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    const int result = posix_spawnp(&child, argv[0], nullptr, &attributes, argv.data(), environment.data());
    posix_spawnattr_destroy(&attributes);
    return result;
}

// Waits for the program. A Ctrl-C from the terminal reaches the whole foreground group,
// the program too, which decides what it means; a signal sent to vmrsim alone is
// passed on, and the program is killed if it is still there after the grace time.
int wait_for_program(pid_t child) {
    const sigset_t signals = handled_signals();
    bool passed_on = false;
    Clock::time_point kill_at{};
    for (;;) {
        int status = 0;
        const pid_t done = waitpid(child, &status, WNOHANG);
        if (done == child) return exit_code_of(status);
        if (passed_on && Clock::now() >= kill_at) kill(child, SIGKILL);
        timespec timeout{0, 100'000'000};
        siginfo_t info{};
        const int signal = sigtimedwait(&signals, &info, &timeout);
        if (signal == SIGINT || signal == SIGTERM || signal == SIGHUP || signal == SIGQUIT) {
            if (info.si_code == SI_KERNEL) continue;  // from the terminal: the program has it too
            kill(child, signal);
            if (!passed_on) kill_at = Clock::now() + kill_grace;
            passed_on = true;
        }
    }
}

void wait_for_stop_signal() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGHUP);
    sigaddset(&signals, SIGQUIT);
    int signal = 0;
    while (sigwait(&signals, &signal) != 0) {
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

    // Blocked before any thread starts, so that only sigtimedwait below takes them.
    const sigset_t signals = handled_signals();
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);  // a transcript on a closed pipe is reported, not fatal

    vmrsim::Transcript transcript;
    if (!vmrsim::open_transcript(transcript, options.transcript, error)) {
        std::fprintf(stderr, "vmrsim: %s\n", error.c_str());
        return exit_failure;
    }
    vmrsim::RegionFile region;
    const bool made = options.command == vmrsim::Options::Command::run
                          ? vmrsim::make_private_region(region, error)
                          : vmrsim::open_region_at(region, options.memory, error);
    if (!made) {
        std::fprintf(stderr, "vmrsim: %s\n", error.c_str());
        vmrsim::close_transcript(transcript);
        return exit_failure;
    }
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
    start_boards(boards, options, transcript, start);

    int code = 0;
    if (options.command == vmrsim::Options::Command::run) {
        pid_t child = -1;
        const int failure = spawn_program(options.program, region.path, child);
        if (failure == 0) {
            code = wait_for_program(child);
        } else {
            std::fprintf(stderr, "vmrsim: cannot run %s: %s\n", options.program[0].c_str(), std::strerror(failure));
            code = failure == ENOENT ? 127 : 126;
        }
    } else {
        wait_for_stop_signal();
    }

    stop_boards(boards);
    vmrsim::remove_region(region);
    vmrsim::close_transcript(transcript);
    return code;
}
