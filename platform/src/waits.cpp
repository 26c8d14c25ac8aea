/*
 * Sets how long waits on a board may last, waits for a command mailbox to become free, and tells
 * the user when no board seems to be there. A thread's own limit goes before the general one. One
 * wait ends with a status when its limit runs out; the other goes on until the mailbox is free and
 * at most prints a notice.
 */
#include "platform/waits.hpp"

#include <atomic>
#include <cstdio>

#include "platform/board_window.hpp"
#include "platform/checked_status.hpp"
#include "platform/mailbox_owner.hpp"
#include "platform/poll_pace.hpp"

namespace platform {
namespace {

std::atomic<bool> no_board_said{false};

}  // namespace

namespace detail {
thread_local const ThreadWaits* thread_waits = nullptr;
}

// Only the pointer is kept, so the object must outlive its use by this thread; null brings back
// the general limit.
void set_thread_waits(const ThreadWaits* waits) { detail::thread_waits = waits; }

std::int64_t wait_limit_ns() {
    if (const ThreadWaits* waits = detail::thread_waits; waits != nullptr && waits->own_limit) return waits->limit_ns;
    const long long limit_ms = wait_limit().count();
    return limit_ms < 0 ? -1 : static_cast<std::int64_t>(limit_ms) * 1'000'000;
}

WaitBudget start_wait() { return {monotonic_ns(), wait_limit_ns(), -1}; }

bool command_window_reads_empty(std::uint16_t segment) {
    return read_board_byte(segment, CMD_COUNT) == 0xFF && read_board_byte(segment, REPLY_COUNT) == 0xFF &&
           read_board_byte(segment, STATUS) == 0xFF;
}

bool character_window_reads_empty(std::uint16_t segment) {
    return read_board_byte(segment, CHAR_IN) == 0xFF && read_board_byte(segment, STATUS) == 0xFF;
}

// The exchange lets one caller in the whole process print, whichever board it asks about.
void say_no_board_answers(int board) {
    if (no_board_said.exchange(true)) return;
    std::fprintf(stderr, "%s: no board answers at board %d (%s); still waiting\n", program_invocation_short_name, board,
                 board_memory_path());
}

// Looks on every 4096th pass, or on each one if passes are slow. The notice needs looks that stay
// empty for no_board_notice_ns; one that is not empty starts the time afresh.
void watch_for_no_board(NoBoardWatch& watch, std::uint16_t segment, int board, bool passes_are_slow) {
    if ((++watch.passes & 4095) != 0 && !passes_are_slow) return;
    if (!character_window_reads_empty(segment)) {
        watch.empty_since_ns = -1;
        return;
    }
    const std::int64_t now = monotonic_ns();
    if (watch.empty_since_ns < 0)
        watch.empty_since_ns = now;
    else if (now - watch.empty_since_ns >= no_board_notice_ns)
        say_no_board_answers(board);
}

namespace detail {

Status wait_within_limit_for_free_command_mailbox(WindowBytes window, std::int64_t limit_ns,
                                                  const volatile std::uint8_t* reply_line, std::uint32_t polls) {
    if (keep_waiting_within(
            limit_ns, [&window] { return read_window(window, CMD_COUNT) == 0; }, command_doorbell(window.segment),
            reply_line, polls))
        return Status::ok;
    // An empty window reads 0xFF as its count, never the zero waited for, so a missing board shows
    // up only here, after the limit.
    return command_window_reads_empty(window.segment) ? Status::no_board : Status::timed_out;
}

void keep_waiting_for_free_command_mailbox(WindowBytes window, int board, const volatile std::uint8_t* reply_line,
                                           std::uint32_t polls) {
    PollPace pace{command_doorbell(window.segment)};
    pace.polls = polls;
    do {
        prefetch_line(reply_line);
        // The pace comes first: polls that skip the clock leave now_ns old, and the time is not
        // tested on them.
        if (pace_poll(pace) && pace.now_ns - pace.started_ns >= no_board_notice_ns &&
            command_window_reads_empty(window.segment))
            say_no_board_answers(board);
    } while (read_window(window, CMD_COUNT) != 0);
}

// The window is filled in only after a successful claim; otherwise the caller's value stays
// untouched and the status tells why.
Status claim_command_window(std::uint16_t segment, WindowBytes& window) {
    const Status claimed = claim_status(claim_mailbox(segment, Mailbox::command));
    if (claimed == Status::ok) window = window_bytes(segment);
    return claimed;
}

}  // namespace detail

}  // namespace platform
