#include "tools/char_mailbox.hpp"

#include <cstdlib>
#include <string_view>

#include "platform/board_memory.hpp"
#include "platform/console.hpp"
#include "platform/mailbox_owner.hpp"
#include "platform/waits.hpp"

namespace tools {
namespace {

// Only select_board changes it, while the command line is scanned.
std::uint16_t selected_segment = board_0_segment;
platform::NoBoardWatch no_board_watch;

char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

}  // namespace

std::uint16_t read_window_byte(std::uint16_t offset) {
    platform::claim_mailbox_or_exit(selected_segment, platform::Mailbox::character);
    return platform::read_board_byte(selected_segment, offset);
}

void write_window_byte(std::uint16_t offset, std::uint16_t value) {
    platform::claim_mailbox_or_exit(selected_segment, platform::Mailbox::character);
    platform::write_board_byte(selected_segment, offset, static_cast<std::uint8_t>(value & 0xFF));
}

void watch_for_no_board() {
    platform::watch_for_no_board(no_board_watch, selected_segment, (selected_segment - board_0_segment) >> 8);
}

bool place_character(std::uint16_t segment, std::uint8_t c) {
    if (platform::read_board_byte(segment, CHAR_IN) != 0) return false;
    platform::write_board_byte(segment, CHAR_IN, c);
    return true;
}

std::uint8_t waiting_character(std::uint16_t segment) { return platform::read_board_byte(segment, CHAR_OUT); }

void character_taken(std::uint16_t segment) { platform::write_board_byte(segment, CHAR_OUT, 0); }

bool channel_idle(std::uint16_t segment) {
    return platform::read_board_byte(segment, CHAR_IN) == 0 &&
           (platform::read_board_byte(segment, STATUS) & BUSY) == 0 &&
           platform::read_board_byte(segment, CHAR_OUT) == 0;
}

bool ready_for_data(std::uint16_t segment) {
    return (platform::read_board_byte(segment, STATUS) & READY_FOR_DATA) != 0;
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
        std::exit(1);
    }
    selected_segment = static_cast<std::uint16_t>(board_0_segment + board * 0x100);
    const char line[] = {'b', 'o', 'a', 'r', 'd', ' ', 'n', 'u', 'm', 'b', 'e', 'r', ' ', c, '\r', '\n'};
    platform::write_console_or_exit(std::string_view(line, sizeof line));
}

}  // namespace tools
