#include "platform/spin_policy.hpp"

#include <algorithm>

#include <sys/resource.h>

namespace platform {
namespace detail {
std::atomic<bool> waits_hand_over{false};
}

namespace {

// Shared by every thread of the process: the cores are the machine's, not a thread's.
// Relaxed: a thread that sees a decision late makes one spin or one hand-over more.
std::atomic<std::int64_t> hand_over_until_ns{0};
std::atomic<std::int64_t> next_hand_over_ns{first_hand_over_ns};

}  // namespace

bool hand_over_now(std::int64_t now_ns) {
    if (!handing_over()) return false;
    if (now_ns < hand_over_until_ns.load(std::memory_order_relaxed)) return true;
    detail::waits_hand_over.store(false, std::memory_order_relaxed);
    return false;
}

std::int64_t involuntary_switches() {
    rusage usage{};
    if (getrusage(RUSAGE_THREAD, &usage) != 0) return 0;
    return usage.ru_nivcsw;
}

bool spin_lost_core(std::int64_t before_ns, std::int64_t now_ns, std::int64_t switches_before) {
    if (now_ns - before_ns <= lost_core_gap_ns || involuntary_switches() <= switches_before) return false;
    // A loss soon after the last hand-over ended: the machine is still loaded.
    const std::int64_t last_until = hand_over_until_ns.load(std::memory_order_relaxed);
    std::int64_t length = next_hand_over_ns.load(std::memory_order_relaxed);
    if (now_ns - last_until >= length) length = first_hand_over_ns;
    hand_over_until_ns.store(now_ns + length, std::memory_order_relaxed);
    next_hand_over_ns.store(std::min(2 * length, longest_hand_over_ns), std::memory_order_relaxed);
    detail::waits_hand_over.store(true, std::memory_order_relaxed);
    return true;
}

}  // namespace platform
