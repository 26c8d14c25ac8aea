/*
 * Passes single bytes between a console tool and the character mailbox of one board, chosen by the
 * segment that select_board sets. Reads and writes both claim the mailbox first, then go to the
 * platform layer, where a character handed over or taken uses its own call instead of a plain byte
 * write. A read of CHAR_OUT is remembered, so the later write of 0 can report which character was
 * taken. Writes are also counted, and end_pass compares the count to decide whether the loop
 * idles.
 */
#include "tools/char_mailbox.hpp"

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "platform/board_memory.hpp"
#include "platform/char_handshake.hpp"
#include "platform/console.hpp"
#include "platform/mailbox_owner.hpp"
#include "platform/poll_pace.hpp"
#include "platform/waits.hpp"

namespace tools {
namespace {

// Only select_board changes it, while the command line is scanned.
std::uint16_t selected_segment = board_0_segment;
platform::NoBoardWatch no_board_watch;
std::uint8_t last_seen_out = 0;  // what read_window_byte last read in CHAR_OUT
// The tools' loops: a pass that wrote nothing to the window found nothing to do.
std::uint32_t window_writes = 0;
std::uint32_t writes_at_last_pass = 0;
platform::PollPace idle_pace{platform::character_doorbell(board_0_segment)};  // select_board moves its doorbell

char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

}  // namespace

std::uint16_t read_window_byte(std::uint16_t offset) {
    platform::claim_mailbox_or_exit(selected_segment, platform::Mailbox::character);
    const std::uint8_t value = platform::read_board_byte(selected_segment, offset);
    if (offset == CHAR_OUT) last_seen_out = value;
    return value;
}

void write_window_byte(std::uint16_t offset, std::uint16_t value) {
    platform::claim_mailbox_or_exit(selected_segment, platform::Mailbox::character);
    // The cases below test the cut byte, not `value`: 0x100 counts as 0 here.
    const auto byte = static_cast<std::uint8_t>(value & 0xFF);
    ++window_writes;
    if (offset == CHAR_IN && byte != 0) {
        platform::put_character(selected_segment, byte);
    } else if (offset == CHAR_OUT && byte == 0 && last_seen_out != 0) {
        // Emptying CHAR_OUT takes the character last read there.
        platform::character_taken(selected_segment, last_seen_out);
        // Forgotten at once, so a second 0 without a new read is a plain write and does not report
        // the same character twice.
        last_seen_out = 0;
    } else {
        platform::write_board_byte(selected_segment, offset, byte);
    }
}

std::uint16_t board_character() {
    const std::uint16_t character = read_window_byte(CHAR_OUT);
    if (character == 0 || platform::character_window_reads_empty(selected_segment)) return 0;
    return character;
}

void watch_for_no_board() {
    // Segments lie 0x100 apart, so the shift gives the board number: 0xD300 - 0xD000 = 0x300,
    // which gives 3.
    platform::watch_for_no_board(no_board_watch, selected_segment, (selected_segment - board_0_segment) >> 8,
                                 idle_pace.sleeping);
}

void end_pass() {
    // Only a difference matters, so the counter may wrap around.
    if (window_writes != writes_at_last_pass) {
        writes_at_last_pass = window_writes;
        platform::restart_pace(idle_pace);
        return;
    }
    platform::pace_poll(idle_pace);
}

std::uint16_t window_segment() { return selected_segment; }

void select_board(char board_character) {
    const char c = ascii_upper(board_character);
    int board = 0;
    if (c >= '0' && c <= '9') {
        board = c - '0';
    } else if (c >= 'A' && c <= 'F') {
        board = c - 'A' + 10;
    } else {
        platform::write_console_or_exit("bad board number\r\n");
        std::fprintf(stderr, "%s: bad board number: /B takes one hexadecimal digit, 0 to F\n",
                     program_invocation_short_name);
        std::exit(1);
    }
    // 'a' gives 10 and so 0xDA00; the highest, 'F', gives 0xDF00, which still fits 16 bits.
    selected_segment = static_cast<std::uint16_t>(board_0_segment + board * 0x100);
    // Must follow the segment, or the idle loop would keep board 0's doorbell.
    idle_pace.doorbell = platform::character_doorbell(selected_segment);
    const char line[] = {'b', 'o', 'a', 'r', 'd', ' ', 'n', 'u', 'm', 'b', 'e', 'r', ' ', c, '\r', '\n'};
    platform::write_console_or_exit(std::string_view(line, sizeof line));
}

}  // namespace tools
