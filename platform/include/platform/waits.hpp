// The waits on the board window: bounded ones for the checked calls, and the word that
// an unbounded one gives when no board can be there.
#pragma once

#include <cstdint>

#include "platform/board_memory.hpp"

namespace platform {

// A steady clock in nanoseconds.
std::int64_t wait_clock_ns();

// The wait limit in nanoseconds, as the checked calls read it when a wait begins (below
// 0: no limit).
std::int64_t wait_limit_ns();

// One wait of a checked call: it may last the wait limit as it was when it began.
struct WaitBudget {
    std::int64_t started_ns;
    std::int64_t limit_ns;  // below 0: no limit
};
WaitBudget start_wait();

// Polls `done` until it gives true, or `limit_ns` has passed (then false). A limit of 0
// polls once. The clock is read first once 64 polls have failed, and then every 64 polls,
// so that a wait that ends at once costs what an unbounded one does; the limit counts
// from that first reading, a few microseconds late at most.
template <typename Done>
bool wait_within(std::int64_t limit_ns, Done done) {
    if (done()) return true;
    if (limit_ns == 0) return false;
    std::int64_t started_ns = -1;
    for (;;) {
        for (int i = 0; i < 64; ++i) {
            poll_hint();
            if (done()) return true;
        }
        const std::int64_t now = wait_clock_ns();
        if (started_ns < 0)
            started_ns = now;
        else if (limit_ns > 0 && now - started_ns >= limit_ns)
            return done();
    }
}

// Whether a window reads as an empty bus, as with no board behind it: for the command
// mailbox CMD_COUNT, REPLY_COUNT and STATUS all 0xFF; for the character mailbox CHAR_IN
// and STATUS both 0xFF (a host may have written 0 to CHAR_OUT of a region file).
bool command_window_reads_empty(std::uint16_t segment);
bool character_window_reads_empty(std::uint16_t segment);

// How long an unbounded wait goes on before the program says that no board answers.
inline constexpr std::int64_t no_board_notice_ns = 2'000'000'000;

// Writes, once per process, "PROGRAM: no board answers at board N (PATH); still
// waiting" to standard error.
void say_no_board_answers(int board);

// For a loop that polls the character mailbox without end: every few thousand passes
// (every pass once they are slow: the loop sleeps between them) it looks whether the
// window has read as an empty bus for the notice time, and says so.
struct NoBoardWatch {
    std::uint32_t passes = 0;
    std::int64_t empty_since_ns = -1;
};
void watch_for_no_board(NoBoardWatch& watch, std::uint16_t segment, int board, bool passes_are_slow = false);

}  // namespace platform
