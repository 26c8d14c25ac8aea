// The pace of a wait that polls the board window: it spins with the hint for 0.2 ms,
// long enough for a board that answers at once and for one that a ring must wake first
// (a sleeping process takes about 0.1 ms to run again), so that both are served as fast
// as by a pure spin; then it sleeps between polls, each sleep half as long as the wait
// has lasted so far (0.1 ms at the least, 10 ms at the most), so that the time lost after
// the answer stays within half the wait's own length and the polls of a long wait are
// few.
//
// A program on a multitasking system does not spin on an idle board: the core it would
// burn belongs to every other program, and, when the board is simulated on the same
// machine, to the board itself. What is polled, and in which order, stays the same; only
// the time between two polls changes.
//
// Where the other party cannot run while this one spins (they share a core, or the
// machine is loaded), the spin costs what it was meant to save: the waits then hand their
// core over instead (platform/spin_policy.hpp), skipping their first polls and the spin,
// and sleep at the doorbell from the first timed poll on.
//
// A wait that outlasts its first polls rings its doorbell once (platform/doorbell.hpp),
// so that a simulated board asleep between its own polls wakes to the request, and sleeps
// at that doorbell, so that such a board's answer ends the sleep. The doorbell's word is
// watched before the poll that precedes each sleep: an answer that lands between that
// poll and the sleep ends the sleep at once.
#pragma once

#include <cstdint>

#include "platform/board_memory.hpp"
#include "platform/doorbell.hpp"
#include "platform/spin_policy.hpp"

namespace platform {

struct PollPace {
    Doorbell doorbell{};  // rung at the first timed poll (segment 0: none)
    DoorbellWatch watch{};
    bool watched = false;  // watch was taken after the last sleep, before the poll since
    std::uint32_t polls = 0;
    std::int64_t started_ns = -1;    // the first reading of the clock
    std::int64_t now_ns = -1;        // the latest reading
    bool sleeping = false;           // past the spin: every poll now sleeps first
    std::int64_t head_start_ns = 0;  // counted as waited already (see restart_pace)
    bool sleep_at_once = false;      // no spin: sleep from the first timed poll on
    bool woken_by_ring = false;      // a ring ends its sleeps (set once its ring could ring)
    bool handing_over = false;       // no spin: the core is shared (platform/spin_policy.hpp)
    SpinStart spin{};                // as its spin began
};

inline constexpr std::uint32_t untimed_polls = 64;  // before the clock is read at all
inline constexpr std::int64_t spin_ns = 200'000;    // then spinning goes on this long
inline constexpr std::int64_t shortest_sleep_ns = 100'000;
inline constexpr std::int64_t longest_sleep_ns = 10'000'000;
inline constexpr std::int64_t long_wait_ns = 1'000'000;

namespace detail {
// One of the polls before the clock is read, the hint given: false once they are made, or
// at once while the waits hand their core over (platform/spin_policy.hpp), where every
// poll they make keeps the other party from the core.
inline bool untimed_poll(PollPace& pace) {
    if (pace.polls >= untimed_polls) return false;
    if (pace.polls == 0 && platform::handing_over()) {
        pace.polls = untimed_polls;
        return false;
    }
    ++pace.polls;
    poll_hint();
    return true;
}

// The sleep before the next poll, 0 for none, or -1 for none without a look at the clock.
std::int64_t timed_pace(PollPace& pace, std::int64_t longest_ns);
bool pace_timed_poll(PollPace& pace);
}  // namespace detail

// Called after each poll that found nothing to do. Returns true when it has read the
// clock (pace.now_ns is then fresh), so that a caller can look at how long it has waited
// without a clock reading of its own.
inline bool pace_poll(PollPace& pace) {
    if (detail::untimed_poll(pace)) return false;
    return detail::pace_timed_poll(pace);
}

// pace_poll for a caller that sleeps in its own way: gives how long to sleep before the
// next poll, with sleeps of at most `longest_ns`, or 0 to poll again at once (the hint
// given).
inline std::int64_t pace_sleep_ns(PollPace& pace, std::int64_t longest_ns) {
    if (detail::untimed_poll(pace)) return 0;
    const std::int64_t sleep_ns = detail::timed_pace(pace, longest_ns);
    return sleep_ns > 0 ? sleep_ns : 0;
}

// Begins the next wait of a loop that keeps one pace across its waits. After a long wait
// (a board that takes a byte every few milliseconds) the next one, once its first polls
// have failed, sleeps at once, as if it had waited half as long as that one, instead of
// spinning and ramping up again for every byte. Those first polls still come first: a
// board that takes bytes in bursts (a FIFO that asks for more once a quarter is free)
// takes the burst's bytes within them, after one long wait before each burst. What counts
// is the time the wait itself lasted, not the head start it was given: counted in, a
// head start would carry the sleeping on from byte to byte on its own once a wake-up
// takes a quarter of a millisecond, as on a loaded machine, whatever the board does. The
// doorbell stays.
inline void restart_pace(PollPace& pace) {
    const std::int64_t last = pace.sleeping ? pace.now_ns - pace.started_ns - pace.head_start_ns : 0;
    pace = {pace.doorbell};
    if (last >= long_wait_ns) pace.head_start_ns = last / 2;
}

}  // namespace platform
