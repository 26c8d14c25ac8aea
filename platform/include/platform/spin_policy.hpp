// Whether a wait spins or hands its core over at once. A spin pays only while the party
// it waits for runs on another core: where the two share a core, or the machine has more
// runnable programs than cores, every moment spent spinning is one the other party cannot
// run, and a yield gives the core to whichever program the scheduler picks, often a busy
// one for a whole time slice. A wait that spins therefore watches the clock between its
// polls: a gap far longer than the polls take means that it lost its core to another
// program, and from then on the waits of this process hand their core over: they ring the
// doorbell and sleep at it, so that a handover costs two wake-ups, as through a pipe.
//
// After a free spell a single loss is not enough: the system's own work (a kernel thread,
// an interrupt) takes a core now and then, a stopped process (Ctrl-Z, SIGSTOP) is woken
// by its other threads, and handing over for it would only slow the round trips. It only
// makes the spins of the next 50 ms look closer: with the time the kernel counts the
// thread as waiting for a core (its run delay), a loss counts when the thread spent at
// least half the gap waiting so, while another program had the core. After a while one
// wait spins again, to see
// whether a core has come free; each loss that follows the last hand-over within its
// length doubles the next one, up to a second, so that a machine that stays loaded pays
// for one lost time slice a second at most, and one that has come free spins again
// within a second.
#pragma once

#include <atomic>
#include <cstdint>

#include <sched.h>

#include "platform/clock.hpp"

namespace platform {

// Longer than any run of a wait's polls between two looks at the clock, shorter than the
// shortest time slice that the scheduler gives a program that takes the core.
inline constexpr std::int64_t lost_core_gap_ns = 100'000;
inline constexpr std::int64_t confirming_loss_ns = 50'000'000;
inline constexpr std::int64_t first_hand_over_ns = 10'000'000;
inline constexpr std::int64_t longest_hand_over_ns = 1'000'000'000;

namespace detail {
extern std::atomic<bool> waits_hand_over;
}

// Whether the waits hand their core over, as last decided: for the polls a wait makes
// before it reads the clock, which are skipped then. No clock, one load.
inline bool handing_over() { return detail::waits_hand_over.load(std::memory_order_relaxed); }

// Asked once a wait reads the clock for its first time: whether this wait hands its core
// over (true) or may spin. A hand-over whose length has run out ends here: this wait
// spins, and finds out.
bool hand_over_now(std::int64_t now_ns);

// What a spin notes as it begins, so that a gap in it can be told apart: how often the
// thread had been switched out while it could have run on, and, while a loss is
// suspected, how long it had waited for a core in all (run_delay_ns; -1: not looked at,
// -2: the system does not tell).
struct SpinStart {
    std::int64_t switches = 0;
    std::int64_t run_delay_ns = -1;
};
SpinStart start_spin(std::int64_t now_ns);

// For a spin that read the clock at `before_ns` and again at `now_ns`, with only its
// polls between: true when it lost its core meanwhile, and then every wait of the
// process hands over for a while, this one too. A long gap in which the thread was not
// switched out is not a loss: on a virtual machine the host may stop the whole virtual
// processor for a while, and nothing that runs on it would have run in its place.
bool spin_lost_core(std::int64_t before_ns, std::int64_t now_ns, const SpinStart& start);

namespace detail {
std::int64_t involuntary_switches();
std::int64_t run_delay_ns();  // -2 where the system does not tell
}  // namespace detail

// Spins, yielding between looks, until `done` gives true or `most_ns` has passed, as a
// wait's spin does, for a thread that stays awake for what another thread of its own
// brings: gives `done`'s last answer, at once while the waits hand their core over, and
// as soon as it finds that it lost its core.
template <typename Done>
bool spin_for(std::int64_t most_ns, Done done) {
    std::int64_t before_ns = monotonic_ns();
    if (hand_over_now(before_ns)) return done();
    const std::int64_t until_ns = before_ns + most_ns;
    const SpinStart start = start_spin(before_ns);
    while (!done()) {
        sched_yield();
        const std::int64_t now_ns = monotonic_ns();
        if (now_ns >= until_ns || spin_lost_core(before_ns, now_ns, start)) return done();
        before_ns = now_ns;
    }
    return true;
}

}  // namespace platform
