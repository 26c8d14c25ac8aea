#include "platform/poll_pace.hpp"

#include <algorithm>
#include <atomic>

#include <sched.h>

#include "platform/clock.hpp"
#include "platform/spin_policy.hpp"

namespace platform {
namespace detail {
namespace {

// Whether the last sleep of a wait that handed its core over was ended by a ring (or its
// word's change) rather than its time.
std::atomic<bool> board_rings_back{false};

}  // namespace

std::int64_t timed_pace(PollPace& pace, std::int64_t longest_ns) {
    // While spinning, the clock is read every 64 polls only.
    if (!pace.sleeping && pace.started_ns >= 0 && (++pace.polls & 63) != 0) {
        poll_hint();
        return -1;
    }
    const std::int64_t before_ns = pace.now_ns;
    pace.now_ns = monotonic_ns();
    if (pace.started_ns < 0) {
        pace.started_ns = pace.now_ns - pace.head_start_ns;
        // The board has not answered within the first polls: it may be asleep.
        if (ring_doorbell(pace.doorbell)) pace.woken_by_ring = true;
        // A ring ends the other party's sleep and its ring back ends this one's: only
        // then can a wait hand its core over and still end as soon as its answer comes.
        pace.handing_over = pace.woken_by_ring && hand_over_now(pace.now_ns);
        if (!pace.handing_over && !pace.sleep_at_once) pace.spin = start_spin(pace.now_ns);
    } else if (!pace.sleeping && spin_lost_core(before_ns, pace.now_ns, pace.spin)) {
        pace.handing_over = pace.woken_by_ring;
    }
    const std::int64_t waited = pace.now_ns - pace.started_ns;
    if (waited < spin_ns && !pace.sleep_at_once && !pace.handing_over) {
        // A spin holds its core: when the other party waits for that very core (a party
        // just woken by the doorbell), it runs now instead of after the spin. With nothing
        // else to run it returns at once; one that gave the core to another program for
        // long shows on the clock, and the waits hand their core over from then on.
        sched_yield();
        const std::int64_t yielded_ns = pace.now_ns;
        pace.now_ns = monotonic_ns();
        if (spin_lost_core(yielded_ns, pace.now_ns, pace.spin)) pace.handing_over = pace.woken_by_ring;
        return 0;
    }
    pace.sleeping = true;
    return std::clamp(waited / 2, shortest_sleep_ns, longest_ns);
}

bool pace_timed_poll(PollPace& pace) {
    std::int64_t sleep_ns = timed_pace(pace, longest_sleep_ns);
    if (sleep_ns < 0) return false;
    if (sleep_ns > 0) {
        // A wait that hands its core over sleeps until the ring back, if the board rang
        // back the last time: a short sleep's time-out would only wake it while others
        // hold the core, and give it back to them. Where none came, the sleeps keep their
        // pace, for a board that answers without ringing.
        if (pace.handing_over && board_rings_back.load(std::memory_order_relaxed)) sleep_ns = longest_sleep_ns;
        // The first sleep comes after a poll that nothing watched: the poll is made again,
        // watched, instead. A ring, or a signal, that cuts a sleep short only brings the
        // next poll forward.
        if (pace.watched) {
            const bool rung = sleep_at_doorbell(pace.watch, sleep_ns);
            if (pace.handing_over) board_rings_back.store(rung, std::memory_order_relaxed);
        }
        pace.watch = watch_doorbell(pace.doorbell);
        pace.watched = true;
    }
    return true;
}

}  // namespace detail
}  // namespace platform
