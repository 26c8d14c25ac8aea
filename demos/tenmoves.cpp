// tenmoves: the demonstration of cmdunit. After the user presses Enter it zeroes axis 1
// of board 0, then ten times moves it by 1000, waits, and prints the two values the
// board reports for it: the commanded position ("Pos.") and the measured one ("Opt.").

#include <charconv>
#include <cstdint>
#include <string_view>

#include "cmdunit/cmdunit.hpp"
#include "platform/command_line.hpp"
#include "platform/console.hpp"
#include "platform/field_real.hpp"
#include "platform/input_line.hpp"
#include "platform/interrupt.hpp"

namespace {

// One result line, built in full before it is written.
struct Line {
    char text[64];  // "Axis 1: " and two fields of 10 need 38
    std::size_t length = 0;
    void put(std::string_view piece) {
        for (char c : piece) text[length++] = c;
    }
    std::string_view view() const { return {text, length}; }
};

void put_integer(Line& line, std::int16_t value) {
    char digits[8];
    const auto converted = std::to_chars(digits, digits + sizeof digits, value);
    line.put(std::string_view(digits, static_cast<std::size_t>(converted.ptr - digits)));
}

constexpr const char usage[] =
    "usage: tenmoves\n"
    "After Enter, zeroes axis 1 of board 0, then ten times moves it by 1000,\n"
    "waits for the stop and prints the commanded and the measured position;\n"
    "Ctrl-C quits. Takes no arguments; /?, -h or --help shows this text. The\n"
    "board memory is /dev/mem at 0xD0000, or the file that VMR_MEMORY names.\n";

}  // namespace

int main(int argc, char** argv) {
    platform::report_broken_pipe_as_error();
    // Before anything reaches the board: a stray argument must not move an axis.
    platform::take_no_arguments(argc, argv, usage);
    platform::end_on_ctrl_c();

    platform::write_console_or_exit("\r\n");
    platform::write_console_or_exit("VMR Tessel Interface Demo Program    Rev. 1.0a\r\n");
    platform::write_console_or_exit("Orvane Corp.\r\n");
    platform::write_console_or_exit("\r\n");
    platform::write_console_or_exit("Servo parameters should be set for axis 1 prior to\r\n");
    platform::write_console_or_exit(" running this program\r\n");
    platform::write_console_or_exit("\r\n");
    platform::write_console_or_exit("Press ENTER if you wish to continue demo, <CNTRL> C to quit\r\n");
    platform::skip_input_line();

    const std::int16_t board = 0;
    const std::int16_t axis = 1;
    const double move = 1000.0;
    const double wait = 1.0;

    cmdunit::ax_none_13(board, axis);
    platform::write_console_or_exit("         Pos.     Opt.\r\n");
    for (std::int16_t pass = 1; pass <= 10; ++pass) {
        cmdunit::ax_real_15(board, axis, move);
        cmdunit::ax_real_69(board, axis, wait);
        Line line;
        line.put("Axis ");
        put_integer(line, axis);
        line.put(": ");
        line.put(platform::format_field_real(cmdunit::get_real_52(board, axis)).view());
        line.put(" , ");
        line.put(platform::format_field_real(cmdunit::get_real_59(board, axis)).view());
        line.put("\r\n");
        platform::write_console_or_exit(line.view());
    }
    return 0;
}
