#include "tools/char_mailbox.hpp"

#include <cstdlib>
#include <string_view>

#include "platform/board_memory.hpp"
#include "platform/console.hpp"

namespace tools {
namespace {

// Only select_board changes it, while the command line is scanned.
std::uint16_t selected_segment = board_0_segment;

char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

}  // namespace

std::uint16_t read_window_byte(std::uint16_t offset) {
    return platform::read_board_byte(selected_segment, offset);
}

void write_window_byte(std::uint16_t offset, std::uint16_t value) {
    platform::write_board_byte(selected_segment, offset, static_cast<std::uint8_t>(value & 0xFF));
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
