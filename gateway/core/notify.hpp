// The service manager's notices, through libsystemd: READY=1 once the gateway serves,
// STOPPING=1 when it begins to end, WATCHDOG=1 at half the interval the manager asks for.
// Without NOTIFY_SOCKET each is nothing.
#pragma once

#include <cstdint>

namespace vmrgw {

void notify_ready();
void notify_stopping();
void notify_watchdog();

// The interval of WATCHDOG=1 in nanoseconds (half of WATCHDOG_USEC); 0 when no watchdog
// is asked for.
std::int64_t watchdog_interval_ns();

}  // namespace vmrgw
