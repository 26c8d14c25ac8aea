// The module's locks, one per board and mailbox: a call holds its board's lock from its
// first access to its last (a report from its request to its reply), so that the calls
// of several Python threads on one board are whole and take turns. Calls on different
// boards, and on the command and the character mailbox of one board, run side by side.
// The C++ libraries keep no lock: a C++ program gives each board to one thread, or keeps
// a lock of its own, as this one.
//
// A call takes its lock with the interpreter lock released, so the wait for it is one of
// the call's waits: the thread's wait terms (platform::ThreadWaits) bound it and their
// give_up may end it (Ctrl-C). Each call takes one lock only, never while holding
// another, except a signal handler's call in the main thread, which cannot wait for the
// lock that the call it interrupted holds (BoardLock::held_by tells).
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/mailbox_owner.hpp"

namespace vmrpy {

// A futex lock rather than std::timed_mutex: its waits count on the monotonic clock, and
// ThreadSanitizer sees its order through the atomics (it does not know the lock that
// timed_mutex's waits use).
class BoardLock {
public:
    // Takes the lock for the thread `thread` (never 0). False: the wait went past the
    // thread's wait limit, or its give_up ended it; the lock is then not held. A lock
    // that no other thread holds costs one compare-and-swap, and its release one exchange.
    bool take(unsigned long thread) {
        std::uint32_t expected = free;
        if (!state_.compare_exchange_strong(expected, held, std::memory_order_acquire, std::memory_order_relaxed) &&
            !wait_to_take())
            return false;
        holder_.store(thread, std::memory_order_relaxed);
        return true;
    }
    void release() {
        holder_.store(0, std::memory_order_relaxed);
        if (state_.exchange(free, std::memory_order_release) == contended) wake_a_waiter();
    }
    // Whether `thread` holds it. Only a thread's own answer is sure: another thread's
    // store may not be seen yet, but never this thread's own.
    bool held_by(unsigned long thread) const { return holder_.load(std::memory_order_relaxed) == thread; }

private:
    static constexpr std::uint32_t free = 0, held = 1, contended = 2;  // contended: a waiter may sleep
    bool wait_to_take();
    void wake_a_waiter();
    std::atomic<std::uint32_t> state_{free};
    std::atomic<unsigned long> holder_{0};
};

// The lock of a board's mailbox at `segment` (a board window's); nullptr for a segment
// that no board can have, where a call touches nothing and needs none.
BoardLock* board_lock(std::uint16_t segment, platform::Mailbox mailbox);

}  // namespace vmrpy
