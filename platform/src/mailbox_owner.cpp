#include "platform/mailbox_owner.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include <fcntl.h>

#include "platform/board_window.hpp"

namespace platform {
namespace {

struct Span {
    std::uint16_t first;
    std::uint16_t length;
};

// The bytes each mailbox is made of, in its board's window.
constexpr Span spans[2] = {
    {CMD_COUNT, static_cast<std::uint16_t>(REPLY_DATA + max_reply_bytes - CMD_COUNT)},
    {CHAR_IN, static_cast<std::uint16_t>(STATUS + 1 - CHAR_IN)},
};

constexpr const char* mailbox_names[2] = {"command mailbox", "character mailbox"};

int board_of(std::uint16_t segment) { return (segment - first_window_segment) >> 8; }

// Puts an owned mailbox's window in the table, if it is a whole window of the mapped
// region and no fake memory is installed. Called with the region held.
void remember_owned_window(std::uint16_t segment, Mailbox mailbox) {
    if (detail::board_memory_hooks != nullptr || (segment & 0xFF) != 0) return;
    std::uint32_t address = 0;
    if (!detail::region_address(segment, 0, address)) return;
    volatile std::uint8_t* region = detail::mapped_region.load(std::memory_order_acquire);
    if (region == nullptr) return;
    detail::owned_windows[static_cast<int>(mailbox)][segment >> 8].store(region + address, std::memory_order_release);
}

// No new mapping while a claim looks at the table and locks its bytes.
struct RegionHold {
    RegionHold() { detail::hold_region(); }
    ~RegionHold() { detail::release_region(); }
    RegionHold(const RegionHold&) = delete;
    RegionHold& operator=(const RegionHold&) = delete;
};

}  // namespace

Claim claim_mailbox(std::uint16_t segment, Mailbox mailbox) {
    if (segment < first_window_segment || segment > last_window_segment) return Claim::owned;  // nothing to own
    if (detail::board_memory_hooks != nullptr) return Claim::owned;  // a test's fake memory
    const RegionHold hold;
    if (detail::map_region_held() != nullptr) return Claim::not_mapped;
    const int board = board_of(segment);
    if (!detail::owns(segment, mailbox)) {
        const Span span = spans[static_cast<int>(mailbox)];
        struct flock lock {};
        lock.l_type = F_WRLCK;
        lock.l_whence = SEEK_SET;
        lock.l_start = detail::region_file_offset + static_cast<long>(window_address(board, span.first));
        lock.l_len = span.length;
        if (fcntl(detail::region_descriptor, F_OFD_SETLK, &lock) != 0 && (errno == EAGAIN || errno == EACCES))
            return Claim::in_use;
        // Any other failure (a file system without locks) leaves the mailbox to this process
        // unguarded: a program that cannot be told of another one still works alone.
        detail::owned_mailboxes[static_cast<int>(mailbox)][board].store(true, std::memory_order_relaxed);
    }
    remember_owned_window(segment, mailbox);
    return Claim::owned;
}

namespace detail {

void claim_or_exit(std::uint16_t segment, Mailbox mailbox) {
    if (board_memory_hooks == nullptr) (void)region();  // maps, or ends the program as an access does
    if (claim_mailbox(segment, mailbox) != Claim::in_use) return;
    std::fprintf(stderr, "%s: board %d's %s is in use by another program\n", program_invocation_short_name,
                 board_of(segment), mailbox_names[static_cast<int>(mailbox)]);
    std::exit(1);
}

WindowBytes claim_window_or_exit(std::uint16_t segment, Mailbox mailbox) {
    claim_or_exit(segment, mailbox);
    return window_bytes(segment);
}

}  // namespace detail
}  // namespace platform
