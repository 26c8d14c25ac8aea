#include "platform/poll_pace.hpp"

#include <algorithm>

#include <sched.h>

#include "platform/clock.hpp"

namespace platform {
namespace detail {

std::int64_t timed_pace(PollPace& pace, std::int64_t longest_ns) {
    // While spinning, the clock is read every 64 polls only.
    if (!pace.sleeping && pace.started_ns >= 0 && (++pace.polls & 63) != 0) {
        poll_hint();
        return -1;
    }
    pace.now_ns = monotonic_ns();
    if (pace.started_ns < 0) {
        pace.started_ns = pace.now_ns - pace.head_start_ns;
        // The board has not answered within the first polls: it may be asleep.
        ring_doorbell(pace.doorbell);
    }
    const std::int64_t waited = pace.now_ns - pace.started_ns;
    if (waited < spin_ns && !pace.sleep_at_once) {
        // A spin holds its core: when the other party waits for that very core (a machine
        // with more runnable programs than cores, or a party just woken by the doorbell),
        // it runs now instead of after the spin. With nothing else to run it returns at once.
        sched_yield();
        return 0;
    }
    pace.sleeping = true;
    return std::clamp(waited / 2, shortest_sleep_ns, longest_ns);
}

bool pace_timed_poll(PollPace& pace) {
    const std::int64_t sleep_ns = timed_pace(pace, longest_sleep_ns);
    if (sleep_ns < 0) return false;
    if (sleep_ns > 0) {
        // The first sleep comes after a poll that nothing watched: the poll is made again,
        // watched, instead. A ring, or a signal, that cuts a sleep short only brings the
        // next poll forward.
        if (pace.watched) sleep_at_doorbell(pace.watch, sleep_ns);
        pace.watch = watch_doorbell(pace.doorbell);
        pace.watched = true;
    }
    return true;
}

}  // namespace detail
}  // namespace platform
