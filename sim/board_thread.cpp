#include "sim/board_thread.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <ctime>

#include "platform/board_memory.hpp"
#include "platform/board_window.hpp"
#include "platform/doorbell.hpp"
#include "platform/poll_pace.hpp"
#include "platform/spin_policy.hpp"
#include "sim/pictures.hpp"

namespace vmrsim {
namespace {

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// The boards' clock: a pass reads it only once a board needs the time (StepTime),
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

// A sleep that no ring cuts short: the one after a ring that brought nothing new. Anyone
// who may map the region file can ring its doorbells, and rings without pause would
// otherwise cost a pass each, a core's worth; so a ring is honoured at most once a
// sleep, and a board rung in vain sleeps the next one out. A host's request after a quiet
// spell is the first ring in a while and is taken at once; one made during such a sleep
// is taken after it, as by a board without a doorbell.
void sleep_out(std::int64_t ns) {
    timespec left{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

bool all_at_rest(const Boards& boards) {
    return std::all_of(boards.boards.begin(), boards.boards.end(),
                       [](const auto& board) { return board_at_rest(*board); });
}

void play(Boards& boards) {
    std::vector<platform::Doorbell> doorbells;
    for (const auto& board : boards.boards) {
        doorbells.push_back(platform::command_doorbell(board->segment));
        doorbells.push_back(platform::character_doorbell(board->segment));
    }
    std::vector<platform::DoorbellWatch> watches(doorbells.size());
    // The boards sleep at their hosts' doorbells, which every host's wait rings.
    const platform::PollPace at_rest{.woken_by_ring = true};
    platform::PollPace quiet = at_rest;
    bool woken_early = false;  // the last sleep was cut short
    StepTime time{seconds_of_play, &boards.start};
    while (!boards.stop.load(std::memory_order_relaxed)) {
        // Past the spin, each pass reads the doorbells' words before it looks at the
        // window: a host's write after that look ends the sleep that follows it.
        const bool watching = quiet.sleeping;
        if (watching)
            for (std::size_t i = 0; i < doorbells.size(); ++i) watches[i] = platform::watch_doorbell(doorbells[i]);
        next_pass(time);
        bool active = false;
        for (std::size_t b = 0; b < boards.boards.size(); ++b) {
            Board& board = *boards.boards[b];
            const bool moved = step_board(board, time);
            // A board woken from its sleep answers a host that has most likely gone to
            // sleep at the doorbell too, as its wait outlasted its spin: it rings back. So
            // does one whose core is shared, where the hosts' waits sleep at once.
            if (moved && (watching || platform::handing_over())) {
                platform::ring_doorbell(doorbells[2 * b]);
                platform::ring_doorbell(doorbells[2 * b + 1]);
            }
            active = moved || active;
            keep_picture(board);
        }
        if (active) {
            quiet = at_rest;
            woken_early = false;
            continue;
        }
        std::int64_t sleep_ns = platform::pace_sleep_ns(quiet, longest_sleep_at_rest_ns);
        // The first pass past the spin has watched nothing: the next one watches first.
        if (sleep_ns <= 0 || !watching) continue;
        const std::int64_t longest_ns = all_at_rest(boards) ? longest_sleep_at_rest_ns : platform::longest_sleep_ns;
        sleep_ns = std::min(sleep_ns, longest_ns);
        if (woken_early) {
            sleep_out(sleep_ns);  // rung in vain
            woken_early = false;
        } else {
            // Where the core is shared, the boards sleep until a host rings, or as long as
            // their motion allows: a shorter sleep's end would take the core from the very
            // host whose request they wait for.
            if (quiet.handing_over) sleep_ns = longest_ns;
            woken_early = platform::wait_at_doorbells(watches.data(), static_cast<int>(watches.size()), sleep_ns);
        }
    }
    if (!boards.last_pass.load(std::memory_order_relaxed)) return;
    next_pass(time);
    for (const auto& board : boards.boards) {
        step_board(*board, time);
        keep_picture(*board);
    }
}

void* play_boards(void* boards) {
    play(*static_cast<Boards*>(boards));
    return nullptr;
}

// A window that no board plays reads as an empty bus from the start, as a slot without a
// board does, so that a program on it is told that no board answers: the zeros of a new
// region (or what an earlier session left in a kept file) would look like a board that
// takes every packet and never answers. From the top down, as an ending board leaves its
// window, so that a count reads 0xFF only once the bytes it counts do.
void empty_unplayed_windows(const std::vector<int>& played) {
    for (int number = 0; number < 16; ++number) {
        if (std::find(played.begin(), played.end(), number) != played.end()) continue;
        const auto segment = static_cast<std::uint16_t>(platform::first_window_segment + number * 0x100);
        for (std::uint32_t offset = platform::window_size; offset-- > 0;)
            platform::write_board_byte(segment, static_cast<std::uint16_t>(offset), 0xFF);
    }
}

}  // namespace

int start_boards(Boards& boards, const Options& options, Transcript& transcript, Recording* recording,
                 Clock::time_point start) {
    boards.start = start;
    empty_unplayed_windows(options.boards);
    for (int number : options.boards) {
        auto board = std::make_unique<Board>();
        board->plot_path = plot_path_for(options.plot, number, options.boards.size() > 1);
        start_board(*board, number, options, transcript, seconds_since(start));
        if (recording != nullptr) start_playback(*board, *recording, seconds_since(start));
        boards.boards.push_back(std::move(board));
    }
    const int failure = pthread_create(&boards.thread, nullptr, play_boards, &boards);
    boards.playing = failure == 0;
    return failure;
}

void stop_boards(Boards& boards, bool last_pass) {
    boards.last_pass = last_pass;
    boards.stop = true;
    // Wakes the boards' thread if it sleeps.
    if (!boards.boards.empty()) platform::ring_doorbell(platform::command_doorbell(boards.boards.front()->segment));
    if (boards.playing) pthread_join(boards.thread, nullptr);
    boards.playing = false;
}

bool played_through(Boards& boards, const Recording& recording) {
    bool whole = !recording.differed.load();
    for (const auto& board : boards.boards) whole = whole && played_through(*board);
    return whole && !recording.differed.load();
}

}  // namespace vmrsim
