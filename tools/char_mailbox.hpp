// What the two console tools share, so that neither repeats the other: the character
// mailbox of the board window, board selection with /B, the shape of the command line,
// and the banner.
//
// The tools reach the board only through read_window_byte and write_window_byte, at
// the three bytes of the character mailbox. The handshake: a character is written to
// CHAR_IN only right after a read of CHAR_IN gave 0, and never 0 itself; CHAR_OUT is
// written only with 0, right after its character was taken; STATUS is only read.
#pragma once

#include <cstdint>
#include <string_view>

namespace tools {

inline constexpr std::uint16_t CHAR_IN = 0x800;
inline constexpr std::uint16_t CHAR_OUT = 0x804;
inline constexpr std::uint16_t STATUS = 0x808;
inline constexpr std::uint16_t BUSY = 0x10;
inline constexpr std::uint16_t READY_FOR_DATA = 0x80;

inline constexpr std::uint16_t board_0_segment = 0xD000;

// The window every access goes to: board 0 until select_board changes it.
extern std::uint16_t window_segment;

// One byte-wide read of the window, zero-extended: always 0 to 255.
std::uint16_t read_window_byte(std::uint16_t offset);
// One byte-wide write of the low 8 bits of `value`.
void write_window_byte(std::uint16_t offset, std::uint16_t value);

// Writes the title line and the maker's notice, each line ended by CR LF.
void print_banner(std::string_view title);

// Selects the board named by one hexadecimal digit (either case) and prints
// "board number %c"; any other character (0 when /B stands alone) prints
// "bad board number" and ends the program with exit code 1. A later /B replaces an
// earlier one, so no combination of options can point past board 15.
void select_board(char board_character);

// One command-line argument as both tools read it: an option is '/' and a letter,
// uppercased (ASCII only); letter is 0 for a lone '/'. Anything else names a file.
struct Argument {
    bool is_option;
    char letter;
    const char* text;  // the whole argument, as given
};
Argument scan_argument(const char* argument);

}  // namespace tools
