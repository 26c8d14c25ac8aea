// The text channel as a library: a command line and its answer, and a download, as calls
// on the platform layer's character handshake and load-file filter.

#include "boardtext/boardtext.hpp"

#include <atomic>
#include <cstring>

#include "platform/board_window.hpp"
#include "platform/char_handshake.hpp"
#include "platform/hpgl_filter.hpp"
#include "platform/mailbox_owner.hpp"
#include "platform/text_file.hpp"
#include "platform/waits.hpp"

namespace boardtext {
namespace {

constexpr std::uint8_t carriage_return = 13;
constexpr std::uint8_t cancel = 0x18;                  // Ctrl-X: ends the board's line, command or download
constexpr std::size_t longest_download_command = 254;  // what loader's command buffer holds

// The board's characters as they come, into the caller's buffer.
struct Collected {
    char* reply;
    std::size_t capacity;
    std::size_t& length;
    bool overflowed = false;
    void put(std::uint8_t c) {
        if (length < capacity)
            reply[length++] = static_cast<char>(c);
        else
            overflowed = true;
    }
};

// The board's window once this process owns its character mailbox, or why not.
Status open_channel(std::int16_t board, std::uint16_t& segment) {
    if (board < 0 || board >= platform::board_count) return Status::refused;
    segment = static_cast<std::uint16_t>(platform::first_window_segment + board * 0x100);
    return platform::claim_status(platform::claim_mailbox(segment, platform::Mailbox::character));
}

// Takes what the board sends, unless the window reads as an empty bus (a 0xFF there is
// then no character). True when a character was taken.
bool collect(std::uint16_t segment, Collected& collected) {
    const std::uint8_t c = platform::waiting_character(segment);
    if (c == 0 || platform::character_window_reads_empty(segment)) return false;
    collected.put(c);
    platform::character_taken(segment, c);
    return true;
}

// After a pass: a character moved starts the wait anew; otherwise the wait may be over.
// The thread's give_up (platform::ThreadWaits) is asked on its own clock either way, so
// that it can end a long exchange in which characters keep moving.
bool wait_is_over(bool moved, platform::WaitBudget& budget, platform::PollPace& pace) {
    if (moved) {
        const std::int64_t asked_ns = budget.asked_ns;
        budget = platform::start_wait();
        budget.asked_ns = asked_ns;
        pace = {pace.doorbell};
        return platform::wait_given_up(budget.started_ns, budget.asked_ns);
    }
    platform::pace_poll(pace);
    const std::int64_t now = platform::monotonic_ns();
    return (budget.limit_ns >= 0 && now - budget.started_ns >= budget.limit_ns) ||
           platform::wait_given_up(now, budget.asked_ns);
}

Status timed_out(std::uint16_t segment) {
    return platform::character_window_reads_empty(segment) ? Status::no_board : Status::timed_out;
}

// What a call that timed out left on its board: a board still busy (a command that runs
// on, such as a download begun by a line, or input cut short, a line without its carriage
// return or a download without its end mark, which the next call's characters would
// complete), so that the next call ends it with Ctrl-X and drops the answer.
enum class LeftBehind : std::uint8_t { nothing, unfinished };
// One element per board, for the one thread that makes the calls on that board.
std::atomic<LeftBehind> left_behind[platform::board_count];

// The state a call that ends with `status` leaves its board in: after a time-out the
// board may run on with what it was sent (a whole line can start a download, which only
// Ctrl-X or the end mark ends), or hold input cut short; so does a download cut short by
// a file that cannot be read, whose board would take the next call's characters as data.
void note_end(std::int16_t board, Status status, bool began) {
    if ((status == Status::unreadable && began) || status == Status::timed_out || status == Status::no_board)
        left_behind[board].store(LeftBehind::unfinished, std::memory_order_relaxed);
}

// Before a call on a board where an earlier one timed out: whatever it left running is
// ended with Ctrl-X, and every character the board still sends is taken and dropped
// (traced as such) until the channel is idle, so that a late answer is never taken for
// the answer to this call. The waits are bounded as the call's own are; ok, or the
// time-out again, with nothing of this call sent (and the next call tries again).
Status drop_what_was_left(std::int16_t board, std::uint16_t segment) {
    if (left_behind[board].load(std::memory_order_relaxed) == LeftBehind::nothing) return Status::ok;
    bool cancel_left = true;
    platform::WaitBudget budget = platform::start_wait();
    platform::PollPace pace{platform::character_doorbell(segment)};
    for (;;) {
        bool moved = false;
        if (cancel_left && platform::place_character(segment, cancel)) {
            cancel_left = false;
            moved = true;
        }
        const std::uint8_t c = platform::waiting_character(segment);
        if (c != 0 && !platform::character_window_reads_empty(segment)) {
            platform::character_dropped(segment, c, "dropped: the late answer of a call that timed out");
            moved = true;
        } else if (!cancel_left && platform::channel_idle(segment)) {
            break;
        }
        if (wait_is_over(moved, budget, pace)) return timed_out(segment);
    }
    left_behind[board].store(LeftBehind::nothing, std::memory_order_relaxed);
    return Status::ok;
}

}  // namespace

Status command(std::int16_t board, const char* line, char* reply, std::size_t capacity, std::size_t& length) {
    length = 0;
    std::uint16_t segment = 0;
    if (const Status status = open_channel(board, segment); status != Status::ok) return status;
    if (const Status status = drop_what_was_left(board, segment); status != Status::ok) return status;
    Collected collected{reply, capacity, length};
    const char* const first = line != nullptr ? line : "";
    const char* next = first;
    bool return_sent = false;
    platform::WaitBudget budget = platform::start_wait();
    platform::PollPace pace{platform::character_doorbell(segment)};
    for (;;) {
        bool moved = false;
        // The sending step before the receiving one, at most one character each.
        if (!return_sent) {
            const std::uint8_t c = *next != '\0' ? static_cast<std::uint8_t>(*next) : carriage_return;
            if (platform::place_character(segment, c)) {
                moved = true;
                if (*next != '\0')
                    ++next;
                else
                    return_sent = true;
            }
        }
        moved = collect(segment, collected) || moved;
        if (return_sent && platform::channel_idle(segment)) break;
        if (wait_is_over(moved, budget, pace)) {
            const Status status = timed_out(segment);
            note_end(board, status, next != first || return_sent);
            return status;
        }
    }
    return collected.overflowed ? Status::overflow : Status::ok;
}

Status end_what_was_left(std::int16_t board) {
    std::uint16_t segment = 0;
    if (const Status status = open_channel(board, segment); status != Status::ok) return status;
    left_behind[board].store(LeftBehind::unfinished, std::memory_order_relaxed);
    return drop_what_was_left(board, segment);
}

Status download(std::int16_t board, const char* command, const char* path, char* reply, std::size_t capacity,
                std::size_t& length) {
    return download(board, command, path, reply, capacity, length, nullptr);
}

Status download(std::int16_t board, const char* command, const char* path, char* reply, std::size_t capacity,
                std::size_t& length, const std::atomic<bool>* stop) {
    length = 0;
    const char* command_left = command != nullptr ? command : "";
    const std::size_t command_length = std::strlen(command_left);
    if (command_length > longest_download_command) return Status::refused;
    std::uint16_t segment = 0;
    if (const Status status = open_channel(board, segment); status != Status::ok) return status;
    if (const Status status = drop_what_was_left(board, segment); status != Status::ok) return status;
    // On the stack: the file's 64 KiB buffer, so that the call allocates nothing and two
    // threads can download to two boards at once.
    platform::TextFile file;
    if (!platform::open_text_file(file, path)) return Status::unreadable;

    Collected collected{reply, capacity, length};
    platform::HpglFilter filter;
    bool file_open = true;
    bool return_left = command_length > 0;  // the command's carriage return
    std::uint8_t pending = 0;
    bool began = false;  // a character of this call went to the board
    platform::WaitBudget budget = platform::start_wait();
    platform::PollPace pace{platform::character_doorbell(segment)};
    for (;;) {
        if (!file_open && pending == 0 && *command_left == '\0' && !return_left && platform::channel_idle(segment))
            break;
        bool moved = false;
        // Fetch: the command first, whatever READY_FOR_DATA says; then the file's items,
        // one each time the board accepts data.
        if (pending == 0) {
            if (*command_left != '\0') {
                pending = static_cast<std::uint8_t>(*command_left++);
            } else if (return_left) {
                pending = carriage_return;
                return_left = false;
            } else if (file_open && stop != nullptr && stop->load(std::memory_order_relaxed)) {
                // Cut short: no end mark, and Ctrl-X ends the board's download now, so
                // that nothing after it is taken as data.
                platform::close_text_file(file);
                note_end(board, Status::unreadable, true);
                const Status ended = drop_what_was_left(board, segment);
                return ended == Status::ok ? Status::refused : ended;
            } else if (file_open && platform::ready_for_data(segment)) {
                const platform::LoadItem item = platform::next_load_item(filter, file);
                const bool failed = file.failed || item.step == platform::FilterStep::invalid_escape ||
                                    item.step == platform::FilterStep::unended_escape;
                if (failed || item.step == platform::FilterStep::end_of_file) {
                    platform::close_text_file(file);
                    file_open = false;
                }
                if (failed) {
                    note_end(board, Status::unreadable, began);
                    return Status::unreadable;
                }
                pending = item.character;
            }
        }
        if (pending != 0 && platform::place_character(segment, pending)) {
            began = true;
            pending = 0;
            moved = true;
        }
        moved = collect(segment, collected) || moved;
        if (wait_is_over(moved, budget, pace)) {
            if (file_open) platform::close_text_file(file);
            const Status status = timed_out(segment);
            note_end(board, status, began);
            return status;
        }
    }
    return collected.overflowed ? Status::overflow : Status::ok;
}

}  // namespace boardtext
