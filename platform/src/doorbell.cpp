#include "platform/doorbell.hpp"

#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "platform/board_memory.hpp"

namespace platform {
namespace {

// The word's first byte in the mapped region, or null when there is nothing to ring.
const volatile std::uint8_t* doorbell_word(Doorbell doorbell) {
    std::uint32_t address = 0;
    if (doorbell.segment == 0 || detail::board_memory_hooks != nullptr ||
        !detail::region_address(doorbell.segment, doorbell.offset, address) || address + 4 > board_memory_size)
        return nullptr;
    // region_is_file is set before the mapping is published.
    volatile std::uint8_t* bytes = detail::mapped_region.load(std::memory_order_acquire);
    if (bytes == nullptr || !detail::region_is_file.load(std::memory_order_relaxed)) return nullptr;
    return bytes + address;
}

timespec timespec_of(std::int64_t ns) {
    return {static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
}

void sleep_for(std::int64_t ns) {
    const timespec pause = timespec_of(ns);
    nanosleep(&pause, nullptr);
}

// A futex wait that ended as a wait does: by a wake (futex_waitv gives the index of the
// word), a word that had changed, its time, or a signal. Any other failure (a system
// without the call, a word it refuses) returns at once, and would turn its caller's loop
// into a spin: the caller sleeps instead.
bool ended_as_a_wait(long result) { return result >= 0 || errno == EAGAIN || errno == ETIMEDOUT || errno == EINTR; }

}  // namespace

// Shared futexes (no FUTEX_PRIVATE_FLAG): the kernel finds the word by its file and
// place, so a host and a board in two processes meet at it.
void ring_word(const volatile std::uint8_t* word) { syscall(SYS_futex, word, FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0); }

bool ring_doorbell(Doorbell doorbell) {
    const volatile std::uint8_t* word = doorbell_word(doorbell);
    if (word == nullptr) return false;
    ring_word(word);
    return true;
}

// The window's bytes are written one at a time, so the word is read the same way: a
// single 32-bit atomic load of them would mix access sizes on the same bytes, which the
// C++ memory model does not define. The bytes in memory order are the word the kernel
// compares.
DoorbellWatch watch_doorbell(Doorbell doorbell) { return watch_word(doorbell_word(doorbell)); }

DoorbellWatch watch_word(const volatile std::uint8_t* word) {
    DoorbellWatch watch;
    watch.word = word;
    if (watch.word == nullptr) return watch;
    std::uint8_t seen[4];
    for (int i = 0; i < 4; ++i) seen[i] = __atomic_load_n(watch.word + i, __ATOMIC_ACQUIRE);
    std::memcpy(&watch.seen, seen, sizeof seen);
    return watch;
}

// One word: plain FUTEX_WAIT, which every Linux has.
bool sleep_at_doorbell(const DoorbellWatch& watch, std::int64_t timeout_ns) {
    if (watch.word != nullptr) {
        const timespec timeout = timespec_of(timeout_ns);
        const long result = syscall(SYS_futex, watch.word, FUTEX_WAIT, watch.seen, &timeout, nullptr, 0);
        if (ended_as_a_wait(result)) return result == 0 || errno != ETIMEDOUT;
    }
    sleep_for(timeout_ns);
    return false;
}

bool wait_at_doorbells(const DoorbellWatch* watches, int count, std::int64_t timeout_ns) {
#if defined(SYS_futex_waitv) && defined(FUTEX_32)
    constexpr int most = FUTEX_WAITV_MAX;
    futex_waitv waits[most] = {};
    int n = 0;
    for (int i = 0; i < count && n < most; ++i) {
        if (watches[i].word == nullptr) continue;
        waits[n].val = watches[i].seen;
        waits[n].uaddr = reinterpret_cast<std::uintptr_t>(watches[i].word);
        waits[n].flags = FUTEX_32;  // and shared, as without FUTEX_PRIVATE_FLAG
        ++n;
    }
    if (n > 0) {
        timespec until{};
        clock_gettime(CLOCK_MONOTONIC, &until);
        const std::int64_t end = static_cast<std::int64_t>(until.tv_nsec) + timeout_ns;
        until.tv_sec += static_cast<time_t>(end / 1'000'000'000);
        until.tv_nsec = static_cast<long>(end % 1'000'000'000);
        const long result = syscall(SYS_futex_waitv, waits, n, 0, &until, CLOCK_MONOTONIC);
        if (ended_as_a_wait(result)) return result >= 0 || errno != ETIMEDOUT;
    }
#else
    (void)watches;
    (void)count;
#endif
    sleep_for(timeout_ns);
    return false;
}

}  // namespace platform
