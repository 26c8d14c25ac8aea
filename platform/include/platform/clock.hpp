// The one clock of the platform layer: the waits, their pace and the trace's times all
// count by it. CLOCK_MONOTONIC, so that setting the system's time moves none of them;
// reading it takes no lock and allocates nothing, so a signal handler may read it too.
#pragma once

#include <cstdint>

namespace platform {

// Nanoseconds since an arbitrary start that stays put for the life of the system.
std::int64_t monotonic_ns();

}  // namespace platform
