// vmrsim: plays one or more boards on a shared region file, for a program it runs
// (run) or for programs started by hand (serve); or draws a load file as a download of
// it would be drawn (plot, sim/plot_file).
//
// The boards run in one thread of their own (sim/board_thread). The main thread keeps
// every signal that would end the process blocked, and SIGCHLD, and takes them with
// sigtimedwait (sim/signals), so that every way out passes through the same cleanup.
// run's region lives in memory only, and its program gets SIGTERM when vmrsim ends
// (sim/run_program), so that an end that skips the cleanup (SIGKILL) leaves neither a file
// nor a program that spins on alone.

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include "platform/board_memory.hpp"
#include "platform/board_window.hpp"
#include "sim/board_thread.hpp"
#include "sim/exit_codes.hpp"
#include "sim/lost_region.hpp"
#include "sim/options.hpp"
#include "sim/plot_file.hpp"
#include "sim/region_file.hpp"
#include "sim/run_program.hpp"
#include "sim/signals.hpp"
#include "sim/terminal.hpp"
#include "sim/transcript.hpp"

using namespace vmrsim;

namespace {

// The recording of --expect, read whole before anything starts (null, with the reason in
// `error`, if it cannot be played); its boards are added to those that play.
std::unique_ptr<Recording> load_expected(Options& options, std::string& error) {
    auto recording = std::make_unique<Recording>();
    if (!load_recording(*recording, options.expect, error)) return nullptr;
    for (int number = 0; number < 16; ++number)
        if (recording->boards[static_cast<std::size_t>(number)].plays &&
            std::find(options.boards.begin(), options.boards.end(), number) == options.boards.end())
            options.boards.push_back(number);
    std::sort(options.boards.begin(), options.boards.end());
    return recording;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    std::string error;
    if (!parse_options(argc - 1, argv + 1, options, error)) {
        std::fprintf(stderr, "vmrsim: %s\nTry 'vmrsim --help'.\n", error.c_str());
        return exit_bad_command_line;
    }
    if (options.command == Options::Command::help || options.command == Options::Command::version) {
        const bool help = options.command == Options::Command::help;
        const bool written =
            (help ? std::fputs(help_text(), stdout) : std::printf("vmrsim %s\n", VMRSIM_VERSION)) >= 0 &&
            std::fflush(stdout) == 0;
        if (!written) {
            std::fprintf(stderr, "vmrsim: cannot write to standard output: %s\n", std::strerror(errno));
            return exit_failure;
        }
        return 0;
    }
    if (options.command == Options::Command::plot) return plot_file(options.load_file, options.out);

    std::signal(SIGPIPE, SIG_IGN);  // a transcript on a closed pipe is reported, not fatal
    const bool run = options.command == Options::Command::run;
    if (run) save_terminal();  // before the program can change it

    // Until the files are open, every ending signal ends vmrsim as it comes, whatever mask
    // it inherited: nothing needs cleaning up yet, and an open that waits (a FIFO at the
    // path) or a long load must not outlast a SIGTERM.
    const sigset_t ending = ending_signals();
    pthread_sigmask(SIG_UNBLOCK, &ending, nullptr);
    std::unique_ptr<Recording> recording;
    if (!options.expect.empty()) {
        recording = load_expected(options, error);
        if (recording == nullptr) {
            std::fprintf(stderr, "vmrsim: %s\n", error.c_str());
            return exit_failure;
        }
    }
    // serve's file, looked at without opening it, is never emptied as the transcript.
    const int memory_file = run ? -1 : open(options.memory.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    Transcript transcript;
    const bool transcript_open = open_transcript(transcript, options.transcript, error, memory_file);
    if (memory_file >= 0) close(memory_file);
    if (!transcript_open) {
        std::fprintf(stderr, "vmrsim: %s\n", error.c_str());
        return exit_failure;
    }

    // Blocked from here on: before the region is made, so that every way out removes it,
    // and before any thread starts, so that only the main thread takes them.
    const sigset_t signals = waited_signals();
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    RegionFile region;
    const bool made = run ? make_memory_region(region, error) : open_region_at(region, options.memory, error);
    if (!made) {
        std::fprintf(stderr, "vmrsim: %s\n", error.c_str());
        close_transcript(transcript);
        return exit_failure;
    }
    // Set before the mapping, so that the platform layer sees a handler of vmrsim's own.
    catch_lost_region(region);
    // The boards reach the region through the platform layer, as the programs do; it is
    // mapped here, before the board thread starts, from the file that passed the checks.
    if (const char* reason = platform::map_board_memory_from(region.descriptor)) {
        std::fprintf(stderr, "vmrsim: cannot map board memory %s: %s\n", region.path.c_str(), reason);
        remove_region(region);
        close_transcript(transcript);
        return exit_failure;
    }

    const Clock::time_point start = Clock::now();
    Boards boards;
    int code = 0;
    bool boards_started = true;
    std::string size_changed;  // serve: why the region's file is no longer the one played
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
        wait_for_stop_signal(recording.get(), [&] { return region_keeps_its_size(region, size_changed); });
    }

    stop_boards(boards, run);
    // Said once the boards have stopped: until then a board's access past the end may
    // fault, and the fault's handler says it (the same line for a file cut short).
    if (!size_changed.empty()) {
        std::fprintf(stderr, "vmrsim: %s\n", size_changed.c_str());
        code = exit_failure;
    }
    // The program's exit code stands only if it did what the recording did.
    if (recording != nullptr && boards_started && !played_through(boards, *recording)) code = exit_difference;
    // Over what the file still backs only (a write past it would fault): a program still
    // mapped on a file cut short is told that no board answers on the windows left to it.
    const std::size_t backed = region_bytes_backed(region);
    for (const auto& board : boards.boards)
        if (static_cast<std::size_t>(board->number + 1) * platform::window_size <= backed) leave_as_empty_bus(*board);
    remove_region(region);
    close_transcript(transcript);
    if (run) restore_terminal();
    return code;
}
