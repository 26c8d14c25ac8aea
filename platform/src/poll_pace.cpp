#include "platform/poll_pace.hpp"

#include <algorithm>
#include <cerrno>
#include <ctime>

#include "platform/waits.hpp"

namespace platform {
namespace detail {

bool pace_timed_poll(PollPace& pace) {
    // While spinning, the clock is read every 64 polls only.
    if (!pace.sleeping && (++pace.polls & 63) != 0) {
        poll_hint();
        return false;
    }
    pace.now_ns = wait_clock_ns();
    if (pace.started_ns < 0) pace.started_ns = pace.now_ns - pace.head_start_ns;
    const std::int64_t waited = pace.now_ns - pace.started_ns;
    if (waited < spin_ns) {
        poll_hint();
        return true;
    }
    pace.sleeping = true;
    const std::int64_t sleep_ns = std::clamp(waited / 2, shortest_sleep_ns, longest_sleep_ns);
    timespec pause{0, static_cast<long>(sleep_ns)};
    // A signal that cuts the sleep short only brings the next poll forward.
    nanosleep(&pause, nullptr);
    return true;
}

}  // namespace detail
}  // namespace platform
