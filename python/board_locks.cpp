#include "board_locks.hpp"

#include <algorithm>
#include <ctime>

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "platform/board_memory.hpp"
#include "platform/board_window.hpp"
#include "platform/clock.hpp"
#include "platform/waits.hpp"

namespace vmrpy {
namespace {

static_assert(sizeof(std::atomic<std::uint32_t>) == 4 && std::atomic<std::uint32_t>::is_always_lock_free,
              "a futex word is a plain 32-bit word");

BoardLock locks[2][platform::board_count];

std::uint32_t* word_of(std::atomic<std::uint32_t>& state) { return reinterpret_cast<std::uint32_t*>(&state); }

}  // namespace

// Marks the lock contended and sleeps while it stays so, in slices of give_up's interval
// at most, so that a wait without limit still asks it; the holder's release wakes one
// sleeper at once. A waiter that gives up leaves the mark, and passes on the wake-up it
// may have been given: at worst one wake-up for none.
bool BoardLock::wait_to_take() {
    platform::WaitBudget budget = platform::start_wait();
    budget.asked_ns = budget.started_ns;
    for (;;) {
        if (state_.exchange(contended, std::memory_order_acquire) == free) return true;
        std::int64_t slice_ns = platform::give_up_interval_ns;
        if (budget.limit_ns >= 0) {
            const std::int64_t left_ns = budget.started_ns + budget.limit_ns - platform::monotonic_ns();
            if (left_ns <= 0) break;
            slice_ns = std::min(slice_ns, left_ns);
        }
        const timespec slice{static_cast<time_t>(slice_ns / 1'000'000'000),
                             static_cast<long>(slice_ns % 1'000'000'000)};
        // Ends at once if the lock was released since the exchange; an error other than
        // that, a time-out or a signal cannot come from a valid word.
        syscall(SYS_futex, word_of(state_), FUTEX_WAIT_PRIVATE, contended, &slice, nullptr, 0);
        if (platform::wait_given_up(platform::monotonic_ns(), budget.asked_ns)) break;
    }
    wake_a_waiter();
    return false;
}

void BoardLock::wake_a_waiter() { syscall(SYS_futex, word_of(state_), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0); }

BoardLock* board_lock(std::uint16_t segment, platform::Mailbox mailbox) {
    if (segment < platform::first_window_segment || segment > platform::last_window_segment) return nullptr;
    return &locks[static_cast<int>(mailbox)][(segment - platform::first_window_segment) >> 8];
}

}  // namespace vmrpy
