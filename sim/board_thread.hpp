// The thread that plays the boards: every board steps in it, in turn, at the pace of its
// hosts, and nothing else touches a board while it runs.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <vector>

#include <pthread.h>

#include "sim/board.hpp"

namespace vmrsim {

using Clock = std::chrono::steady_clock;

struct Boards {
    std::vector<std::unique_ptr<Board>> boards;
    std::atomic<bool> stop{false};
    std::atomic<bool> last_pass{false};  // one more pass once stopped (see stop_boards)
    Clock::time_point start;
    pthread_t thread{};
    bool playing = false;  // the thread was started
};

// Fills every window that no board of `options` plays with 0xFF (an empty bus), sets up
// the boards (playing `recording` back, if not null) and starts their thread. Returns 0, or the reason the thread could
// not be started (pthread_create rather than std::thread, whose failure would be an exception).
int start_boards(Boards& boards, const Options& options, Transcript& transcript, Recording* recording,
                 Clock::time_point start);

// Ends the boards' thread and waits for it; the boards stay for a last look. With
// `last_pass`, the boards make one more pass before the thread ends: what a program wrote
// just before it ended (a packet that nothing waited for after it) is taken, as a board
// that went on running would take it, however long the boards last slept.
void stop_boards(Boards& boards, bool last_pass = false);

// A recording played back to its end on every board, with no difference on the way.
bool played_through(Boards& boards, const Recording& recording);

}  // namespace vmrsim
