// A doorbell for a board that sleeps. A simulated board costs next to nothing while its
// host is quiet only if it sleeps between its polls; a host whose wait has not ended
// within its first polls rings the board's doorbell, which wakes such a board at once, so
// that the first request after a quiet spell is answered without waiting out the board's
// sleep. The host, meanwhile, sleeps at the same doorbell between its own polls, and a
// board that was woken rings it back once it has answered. The doorbell is the futex of
// the window's word that the host's last write changes: CMD_COUNT's for a packet,
// CHAR_IN's for a character.
//
// Ringing writes nothing: what reaches the window, and in which order, stays the same.
// A board that polls without end (a real one, behind a device) has no use for it, so a
// doorbell rings only on a region that is a file.
#pragma once

#include <cstdint>

#include "platform/board_window.hpp"

namespace platform {

// A window's doorbell word: its segment (0: none) and the offset of its first byte.
struct Doorbell {
    std::uint16_t segment = 0;
    std::uint16_t offset = 0;
};

inline constexpr Doorbell command_doorbell(std::uint16_t segment) { return {segment, CMD_COUNT}; }
inline constexpr Doorbell character_doorbell(std::uint16_t segment) { return {segment, CHAR_IN}; }
static_assert(CMD_COUNT % 4 == 0 && CHAR_IN % 4 == 0, "a futex word is four bytes, aligned");

// Wakes every board asleep at the doorbell. Nothing on a region that is not a file, one
// that is not mapped yet, or a test's fake memory; false then, as nothing can ring back.
bool ring_doorbell(Doorbell doorbell);

// A doorbell word as it read before the waiter's last look at the window (a board's
// pass, a host's poll): a wait at it ends at once if the word has changed since, so that
// a write, and its ring, between that look and the wait is not lost. The word is read
// byte by byte, as the window is written (one 32-bit atomic load of bytes stored one at
// a time is a mixed-size access, which the C++ memory model leaves undefined); the
// kernel compares it whole.
struct DoorbellWatch {
    const volatile std::uint8_t* word = nullptr;  // its first byte; null: nothing to watch
    std::uint32_t seen = 0;
};
DoorbellWatch watch_doorbell(Doorbell doorbell);

// The same for a word of a mapping of one's own (a board that maps the region file
// itself): `word` is its first byte, four-byte aligned, in a shared mapping of a file.
DoorbellWatch watch_word(const volatile std::uint8_t* word);
void ring_word(const volatile std::uint8_t* word);

// Sleeps at one doorbell, as a host does between two polls: until the board rings it
// (a board woken by the host's ring rings back once it has answered), its word has
// changed since the watch, or `timeout_ns` has passed (a signal may end it early too).
// Where nothing can ring, it sleeps out the time. True when it ended before its time
// (a ring, a word changed since its watch, a signal).
bool sleep_at_doorbell(const DoorbellWatch& watch, std::int64_t timeout_ns);

// The same at several doorbells at once, as a board with several windows sleeps. Where
// the system cannot wait at several words at once, it sleeps out the time. True when the
// wait ended before its time (a ring, a word changed since its watch, a signal), so that
// a board can tell a ring that brought nothing new.
bool wait_at_doorbells(const DoorbellWatch* watches, int count, std::int64_t timeout_ns);

}  // namespace platform
