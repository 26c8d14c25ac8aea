// The waits on the board window: bounded ones for the checked calls, and the word that
// an unbounded one gives when no board can be there.
#pragma once

#include <cstdint>

#include "platform/board_memory.hpp"
#include "platform/board_window.hpp"
#include "platform/checked_status.hpp"
#include "platform/clock.hpp"
#include "platform/mailbox_owner.hpp"
#include "platform/poll_pace.hpp"

namespace platform {

// The wait limit in nanoseconds, as the checked calls read it when a wait begins (below
// 0: no limit): the calling thread's own limit if it has one (ThreadWaits), else the
// process's.
std::int64_t wait_limit_ns();

// One wait of a checked call: it may last the wait limit as it was when it began.
struct WaitBudget {
    std::int64_t started_ns;
    std::int64_t limit_ns;  // below 0: no limit
    std::int64_t asked_ns;  // for wait_given_up
};
WaitBudget start_wait();

// The terms on which one thread's checked calls wait, in place of the process's: for a
// thread whose waits must end from outside (on Ctrl-C, say), and for one that waits as
// long as the unchecked calls do through checked calls without a limit, which make the
// same accesses.
//  - own_limit: the thread's waits last limit_ns (below 0: no limit), not the wait limit;
//  - give_up, if set, is asked every give_up_interval_ns of a wait (not at all while the
//    wait ends within its first polls); when it says true, the wait ends at once as one
//    that went past its limit: the call reports timed_out (or no_board) having written
//    nothing more, just as after a real time-out;
//  - sleep_at_once: a wait that outlasts its first polls sleeps (at the doorbell) at once,
//    without the spin that comes first otherwise: for a thread that makes many calls
//    whose answers need not come back soon, so that each costs no spin on a board that
//    answers later than the spin lasts (a simulated one asleep between its polls).
struct ThreadWaits {
    bool own_limit;
    std::int64_t limit_ns;
    bool (*give_up)(void* context);
    void* context;
    bool sleep_at_once = false;
};
inline constexpr std::int64_t give_up_interval_ns = 10'000'000;

// For the calling thread until set again; nullptr goes back to the process's terms.
void set_thread_waits(const ThreadWaits* waits);

namespace detail {
extern thread_local const ThreadWaits* thread_waits;
}

// Whether the calling thread's give_up ends a wait now: asks it once `now_ns` is
// give_up_interval_ns past `asked_ns`, which it then moves on (-1: not asked yet).
inline bool wait_given_up(std::int64_t now_ns, std::int64_t& asked_ns) {
    const ThreadWaits* waits = detail::thread_waits;
    if (waits == nullptr || waits->give_up == nullptr) return false;
    if (asked_ns < 0) asked_ns = now_ns;
    if (now_ns - asked_ns < give_up_interval_ns) return false;
    asked_ns = now_ns;
    return waits->give_up(waits->context);
}

// `prefetch`, if set, is a line that the caller reads once the wait is over, asked for in
// every poll (prefetch_line); `polls` made already count toward the untimed ones.
template <typename Done>
bool keep_waiting_within(std::int64_t limit_ns, Done done, Doorbell doorbell,
                         const volatile std::uint8_t* prefetch = nullptr, std::uint32_t polls = 0);

// Polls `done` until it gives true, or `limit_ns` has passed (then false). A limit of 0
// polls once. The clock is read first once 64 polls have failed, and then every 64 polls,
// so that a wait that ends at once costs what an unbounded one does; the limit counts
// from that first reading, a few microseconds late at most. A wait that the thread's
// give_up ends gives false at once, without a last poll. A wait that outlasts its first
// polls rings `doorbell`.
template <typename Done>
bool wait_within(std::int64_t limit_ns, Done done, Doorbell doorbell = {}) {
    return done() || keep_waiting_within(limit_ns, done, doorbell);
}

// The rest of wait_within, once a first poll has failed: for a caller that made that
// poll itself, inline, before it reached for the limit.
template <typename Done>
bool keep_waiting_within(std::int64_t limit_ns, Done done, Doorbell doorbell, const volatile std::uint8_t* prefetch,
                         std::uint32_t polls) {
    if (limit_ns == 0) return false;
    PollPace pace{doorbell};
    pace.polls = polls;
    if (const ThreadWaits* waits = detail::thread_waits; waits != nullptr) pace.sleep_at_once = waits->sleep_at_once;
    std::int64_t asked_ns = -1;
    for (;;) {
        prefetch_line(prefetch);
        if (pace_poll(pace)) {
            if (limit_ns > 0 && pace.now_ns - pace.started_ns >= limit_ns) return done();
            if (wait_given_up(pace.now_ns, asked_ns)) return false;
        }
        if (done()) return true;
    }
}

// The ways to a free command mailbox, for a send and for a receive, unchecked and
// checked. The board writes 0 to CMD_COUNT once it has finished with the packet and placed
// any reply. What a call meets nearly every time, a mailbox this process owns already and
// that is free at the first read, costs one load of the owned windows' table and that
// read, inline; a first claim and every wait beyond its first polls go out of line, with
// the same accesses in the same order. A receive's wait asks for the reply's line in each
// of its polls (prefetch_line), so that the reply is on its way as soon as CMD_COUNT is.

namespace detail {
// The rest of each way once its first read of CMD_COUNT has found the mailbox busy:
// `reply_line` is prefetched in each poll (null: none), and `polls` made already count
// toward the pace's untimed ones.
void keep_waiting_for_free_command_mailbox(WindowBytes window, int board,
                                           const volatile std::uint8_t* reply_line = nullptr, std::uint32_t polls = 0);
Status wait_within_limit_for_free_command_mailbox(WindowBytes window, std::int64_t limit_ns,
                                                  const volatile std::uint8_t* reply_line = nullptr,
                                                  std::uint32_t polls = 0);
// A checked call's claim, the first time or while a test's fake memory is installed:
// in_use or not_mapped, or ok with `window` set.
Status claim_command_window(std::uint16_t segment, WindowBytes& window);
}  // namespace detail

// The unchecked send's way, on a window it owns and has looked up: reads CMD_COUNT
// until it reads 0, without limit. After 2 s on a window that reads as an empty bus it
// says once on standard error that no board answers at `board`, and goes on waiting.
inline void wait_for_free_command_mailbox(WindowBytes window, int board) {
    if (read_window(window, CMD_COUNT) != 0) detail::keep_waiting_for_free_command_mailbox(window, board);
}

// The unchecked receive's way, the same reads of CMD_COUNT in the same order and at the
// same pace: its first untimed_polls polls, each a prefetch of the reply's line, the hint
// and a read, are made here, inline, and the paced wait goes on from them; while the
// waits hand their core over (platform/spin_policy.hpp) it goes on at once.
inline void wait_for_reply(WindowBytes window, int board) {
    if (read_window(window, CMD_COUNT) == 0) return;
    const volatile std::uint8_t* reply_line = prefetchable_line(window, REPLY_COUNT);
    if (!platform::handing_over()) {
        for (std::uint32_t poll = 0; poll < untimed_polls; ++poll) {
            prefetch_line(reply_line);
            poll_hint();
            if (read_window(window, CMD_COUNT) == 0) return;
        }
    }
    detail::keep_waiting_for_free_command_mailbox(window, board, reply_line, untimed_polls);
}

namespace detail {
inline Status claim_and_wait_within_limit(std::uint16_t segment, WindowBytes& window, bool for_reply) {
    if (volatile std::uint8_t* bytes = owned_window(segment, Mailbox::command)) {
        window = {bytes, segment};
    } else {
        // The claim gets a window of its own: had it the caller's, whose address would then
        // leave the call, the caller's would live on the stack, and the segment be stored in
        // two pieces and loaded whole, a load that waits for both stores to reach the cache.
        WindowBytes claimed_window{};
        if (const Status claimed = claim_command_window(segment, claimed_window); claimed != Status::ok) return claimed;
        window = claimed_window;
    }
    if (read_window(window, CMD_COUNT) == 0) return Status::ok;
    if (!for_reply) return wait_within_limit_for_free_command_mailbox(window, wait_limit_ns());
    // A receive nearly always finds the board still at work. It makes its first polls here,
    // inline, as the unchecked one does, each asking for the reply's line, so that no call
    // and no setting up of the pace lies between CMD_COUNT's 0 and the reply's read. The
    // limit is read once the first poll has failed, as the paced wait reads it: with a
    // limit of 0 that poll is the only one.
    const volatile std::uint8_t* reply_line = prefetchable_line(window, REPLY_COUNT);
    prefetch_line(reply_line);
    const std::int64_t limit_ns = wait_limit_ns();
    if (limit_ns == 0) return wait_within_limit_for_free_command_mailbox(window, limit_ns);
    if (!platform::handing_over()) {
        for (std::uint32_t poll = 0; poll < untimed_polls; ++poll) {
            poll_hint();
            if (read_window(window, CMD_COUNT) == 0) return Status::ok;
            prefetch_line(reply_line);
        }
    }
    return wait_within_limit_for_free_command_mailbox(window, limit_ns, reply_line, untimed_polls);
}
}  // namespace detail

// The checked calls' way, for both libraries: the mailbox owned by this process (else
// in_use, or not_mapped), then free within the wait limit (else timed_out, or no_board on
// an empty bus). `window` is set on ok.
inline Status claim_free_command_mailbox(std::uint16_t segment, WindowBytes& window) {
    return detail::claim_and_wait_within_limit(segment, window, false);
}

// The same for a checked receive, whose wait asks for the reply's line in each poll and
// makes its first polls inline, as wait_for_reply does.
inline Status claim_command_mailbox_for_reply(std::uint16_t segment, WindowBytes& window) {
    return detail::claim_and_wait_within_limit(segment, window, true);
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
