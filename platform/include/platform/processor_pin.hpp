// Keeping two spinning parties, a host and a board, on different cores: for the
// benchmarks and the stress tests, which measure or load the window from both sides.
#pragma once

#include <sched.h>

namespace platform {

// Keeps the calling thread on the `index`-th processor the process was given when this
// was first called, so that a board started after the host pinned itself still chooses
// among all of them. Does nothing with fewer processors than that.
inline void pin_to_processor(int index) {
    static const cpu_set_t allowed = [] {
        cpu_set_t set;
        CPU_ZERO(&set);
        if (sched_getaffinity(0, sizeof set, &set) != 0) CPU_ZERO(&set);
        return set;
    }();
    for (int cpu = 0, seen = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (!CPU_ISSET(cpu, &allowed) || seen++ != index) continue;
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpu, &one);
        sched_setaffinity(0, sizeof one, &one);
        return;
    }
}

}  // namespace platform
