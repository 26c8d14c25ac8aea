#include "platform/spin_policy.hpp"

#include <algorithm>
#include <cstdint>

#include <cstdlib>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

namespace platform {
namespace detail {
std::atomic<bool> waits_hand_over{false};
}

namespace {

// Shared by every thread of the process: the cores are the machine's, not a thread's.
// Relaxed: a thread that sees a decision late makes one spin or one hand-over more.
std::atomic<std::int64_t> hand_over_until_ns{0};
std::atomic<std::int64_t> next_hand_over_ns{first_hand_over_ns};
std::atomic<std::int64_t> last_loss_ns{INT64_MIN / 2};  // of a loss not acted on yet

}  // namespace

bool hand_over_now(std::int64_t now_ns) {
    if (!handing_over()) return false;
    if (now_ns < hand_over_until_ns.load(std::memory_order_relaxed)) return true;
    detail::waits_hand_over.store(false, std::memory_order_relaxed);
    return false;
}

namespace detail {

std::int64_t involuntary_switches() {
    rusage usage{};
    if (getrusage(RUSAGE_THREAD, &usage) != 0) return 0;
    return usage.ru_nivcsw;
}

// The second field of the thread's schedstat: nanoseconds spent runnable on a run queue.
std::int64_t run_delay_ns() {
    const int fd = open("/proc/thread-self/schedstat", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -2;
    char text[96];
    const ssize_t length = read(fd, text, sizeof text - 1);
    close(fd);
    if (length <= 0) return -2;
    text[length] = '\0';
    char* end = nullptr;
    std::strtoll(text, &end, 10);
    const long long delay = std::strtoll(end, &end, 10);
    return delay >= 0 ? delay : -2;
}

}  // namespace detail

SpinStart start_spin(std::int64_t now_ns) {
    SpinStart start;
    start.switches = detail::involuntary_switches();
    const bool suspected = now_ns - last_loss_ns.load(std::memory_order_relaxed) <= confirming_loss_ns ||
                           now_ns - hand_over_until_ns.load(std::memory_order_relaxed) <
                               next_hand_over_ns.load(std::memory_order_relaxed);
    if (suspected) start.run_delay_ns = detail::run_delay_ns();
    return start;
}

bool spin_lost_core(std::int64_t before_ns, std::int64_t now_ns, const SpinStart& start) {
    const std::int64_t gap_ns = now_ns - before_ns;
    if (gap_ns <= lost_core_gap_ns || detail::involuntary_switches() <= start.switches) return false;
    if (start.run_delay_ns >= 0 && detail::run_delay_ns() - start.run_delay_ns < gap_ns / 2) return false;
    const std::int64_t last_until = hand_over_until_ns.load(std::memory_order_relaxed);
    std::int64_t length = next_hand_over_ns.load(std::memory_order_relaxed);
    if (now_ns - last_until >= length) {
        // After a free spell: a first loss is only suspected, and the spins that follow
        // look closer (where the system cannot tell, a second loss soon after is enough).
        const std::int64_t last_loss = last_loss_ns.exchange(now_ns, std::memory_order_relaxed);
        const bool closer = start.run_delay_ns >= 0 || (start.run_delay_ns == -2 && now_ns - last_loss <= confirming_loss_ns);
        if (!closer) return false;
        length = first_hand_over_ns;
    }
    // Else a loss soon after the last hand-over ended: the machine is still loaded.
    hand_over_until_ns.store(now_ns + length, std::memory_order_relaxed);
    next_hand_over_ns.store(std::min(2 * length, longest_hand_over_ns), std::memory_order_relaxed);
    detail::waits_hand_over.store(true, std::memory_order_relaxed);
    return true;
}

}  // namespace platform
