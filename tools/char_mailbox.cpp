#include "char_mailbox.hpp"

#include <cstdlib>

#include "platform/board_memory.hpp"
#include "platform/console.hpp"

namespace tools {

std::uint16_t window_segment = board_0_segment;

std::uint16_t read_window_byte(std::uint16_t offset) {
    return platform::read_board_byte(window_segment, offset);
}

void write_window_byte(std::uint16_t offset, std::uint16_t value) {
    platform::write_board_byte(window_segment, offset, static_cast<std::uint8_t>(value & 0xFF));
}

void print_banner(std::string_view title) {
    platform::write_console_or_exit(title);
    platform::write_console_or_exit("\r\nOrvane Corp.\r\nMotion-control software for the VMR-KQ500 board\r\n");
}

namespace {
char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
}  // namespace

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
    window_segment = static_cast<std::uint16_t>(board_0_segment + board * 0x100);
    const char line[] = {'b', 'o', 'a', 'r', 'd', ' ', 'n', 'u', 'm', 'b', 'e', 'r', ' ', c, '\r', '\n'};
    platform::write_console_or_exit(std::string_view(line, sizeof line));
}

Argument scan_argument(const char* argument) {
    if (argument[0] != '/') return {false, 0, argument};
    return {true, ascii_upper(argument[1]), argument};
}

}  // namespace tools
