// One owner per mailbox: a process owns a board's command mailbox (CMD_COUNT to the
// reply bytes), or its character mailbox (CHAR_IN, CHAR_OUT, STATUS), from its first
// access to it until it ends, however it ends. Two programs on one mailbox would mix
// their packets or characters; on DOS only one program ran at a time.
//
// Ownership is an open-file-description lock on the region at the mailbox's bytes, so
// the kernel drops it with the process, a SIGKILL included. It works on a region file as
// on /dev/mem. While the test hooks are set, or for a window that no board can have,
// there is nothing to own and every claim succeeds.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/board_memory.hpp"
#include "platform/checked_status.hpp"

namespace platform {

enum class Mailbox : std::uint8_t { command, character };
enum class Claim : std::uint8_t { owned, in_use, not_mapped };

// Claims the mailbox for this process on the first call for it; never ends the program.
Claim claim_mailbox(std::uint16_t segment, Mailbox mailbox);

// A claim as a checked call reports it: ok, in_use or not_mapped.
constexpr Status claim_status(Claim claim) {
    switch (claim) {
    case Claim::owned: return Status::ok;
    case Claim::in_use: return Status::in_use;
    case Claim::not_mapped: return Status::not_mapped;
    }
    return Status::ok;
}

// For the unchecked entry points and the programs: a region that cannot be mapped ends
// the program as the first access does, and a mailbox owned by another process ends it
// with exit code 1 after one line, "PROGRAM: board N's command mailbox is in use by
// another program" (or "character mailbox").
inline void claim_mailbox_or_exit(std::uint16_t segment, Mailbox mailbox);

namespace detail {

void claim_or_exit(std::uint16_t segment, Mailbox mailbox);

// The slow way to an owned window: the claim (or the program's end, as for
// claim_mailbox_or_exit), then the window as window_bytes gives it.
WindowBytes claim_window_or_exit(std::uint16_t segment, Mailbox mailbox);

inline bool owns(std::uint16_t segment, Mailbox mailbox) {
    if (segment < first_window_segment || segment > last_window_segment) return true;
    return owned_mailboxes[static_cast<int>(mailbox)][(segment - first_window_segment) >> 8].load(
        std::memory_order_relaxed);
}

}  // namespace detail

inline void claim_mailbox_or_exit(std::uint16_t segment, Mailbox mailbox) {
    if (!detail::owns(segment, mailbox)) detail::claim_or_exit(segment, mailbox);
}

// The window of a mailbox this process owns, for the calls of the libraries, whose segment
// is a whole window's (0xD000 + n * 0x100 in 16 bits). What nearly every call meets, a
// mailbox owned already on the mapped region, is one load of the table; else the mailbox is
// claimed as by claim_mailbox_or_exit and the window looked up as by window_bytes.
inline volatile std::uint8_t* owned_window(std::uint16_t segment, Mailbox mailbox) {
    // Acquire: a thread that finds the window sees what the claim saw of the mapping.
    return detail::owned_windows[static_cast<int>(mailbox)][segment >> 8].load(std::memory_order_acquire);
}

inline WindowBytes owned_window_or_exit(std::uint16_t segment, Mailbox mailbox) {
    if (volatile std::uint8_t* bytes = owned_window(segment, mailbox)) return {bytes, segment};
    return detail::claim_window_or_exit(segment, mailbox);
}

}  // namespace platform
