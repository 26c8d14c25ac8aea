/*
 * Passes the gateway's state to systemd and works out how often the watchdog notice is due.
 */
#include "gateway/core/notify.hpp"

#include <systemd/sd-daemon.h>

namespace vmrgw {

void notify_ready() { sd_notify(0, "READY=1"); }

void notify_stopping() { sd_notify(0, "STOPPING=1"); }

void notify_watchdog() { sd_notify(0, "WATCHDOG=1"); }

std::int64_t watchdog_interval_ns() {
    std::uint64_t usec = 0;
    if (sd_watchdog_enabled(0, &usec) <= 0 || usec == 0) return 0;
    // Microseconds to nanoseconds, halved: 10,000,000 gives 5,000,000,000, five seconds.
    return static_cast<std::int64_t>(usec) * 1000 / 2;
}

}  // namespace vmrgw
