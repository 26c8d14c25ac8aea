// The text channel as a library: a command line and its answer, and a download, as calls
// on the platform layer's character handshake and load-file filter.

#include "boardtext/boardtext.hpp"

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

}  // namespace

Status command(std::int16_t board, const char* line, char* reply, std::size_t capacity, std::size_t& length) {
    length = 0;
    std::uint16_t segment = 0;
    if (const Status status = open_channel(board, segment); status != Status::ok) return status;
    Collected collected{reply, capacity, length};
    const char* next = line != nullptr ? line : "";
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
        if (wait_is_over(moved, budget, pace)) return timed_out(segment);
    }
    return collected.overflowed ? Status::overflow : Status::ok;
}

Status download(std::int16_t board, const char* command, const char* path, char* reply, std::size_t capacity,
                std::size_t& length) {
    length = 0;
    const char* command_left = command != nullptr ? command : "";
    const std::size_t command_length = std::strlen(command_left);
    if (command_length > longest_download_command) return Status::refused;
    std::uint16_t segment = 0;
    if (const Status status = open_channel(board, segment); status != Status::ok) return status;
    // On the stack: the file's 64 KiB buffer, so that the call allocates nothing and two
    // threads can download to two boards at once.
    platform::TextFile file;
    if (!platform::open_text_file(file, path)) return Status::unreadable;

    Collected collected{reply, capacity, length};
    platform::HpglFilter filter;
    bool file_open = true;
    bool return_left = command_length > 0;  // the command's carriage return
    std::uint8_t pending = 0;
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
            } else if (file_open && platform::ready_for_data(segment)) {
                const platform::LoadItem item = platform::next_load_item(filter, file);
                const bool failed = file.failed || item.step == platform::FilterStep::invalid_escape ||
                                    item.step == platform::FilterStep::unended_escape;
                if (failed || item.step == platform::FilterStep::end_of_file) {
                    platform::close_text_file(file);
                    file_open = false;
                }
                if (failed) return Status::unreadable;
                pending = item.character;
            }
        }
        if (pending != 0 && platform::place_character(segment, pending)) {
            pending = 0;
            moved = true;
        }
        moved = collect(segment, collected) || moved;
        if (wait_is_over(moved, budget, pace)) {
            if (file_open) platform::close_text_file(file);
            return timed_out(segment);
        }
    }
    return collected.overflowed ? Status::overflow : Status::ok;
}

}  // namespace boardtext
