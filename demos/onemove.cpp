// onemove: the smallest complete user of cmdlib. Zeroes axis 1 of board 0, moves it by
// 10000, waits for the stop and prints the position the board reports.

#include <cstdint>

#include "cmdlib/cmdlib.hpp"
#include "platform/command_line.hpp"
#include "platform/console.hpp"
#include "platform/number_item.hpp"

namespace {

constexpr const char usage[] =
    "usage: onemove\n"
    "Zeroes axis 1 of board 0, moves it by 10000, waits for the stop and prints\n"
    "the position the board reports. Takes no arguments; /?, -h or --help shows\n"
    "this text. The board memory is /dev/mem at 0xD0000, or the file that\n"
    "VMR_MEMORY names.\n";

}  // namespace

int main(int argc, char** argv) {
    platform::report_broken_pipe_as_error();
    // Before anything reaches the board: a stray argument must not move an axis.
    platform::take_no_arguments(argc, argv, usage);
    // Each piece is written as soon as it is ready, so whatever is on the console shows
    // how far the run got if the board stops answering.
    platform::write_console_or_exit("VMR Demo Program\r\n");
    platform::write_console_or_exit("Orvane Corp.\r\n");
    platform::write_console_or_exit(" moves axis 1, waits for stop, then displays position\r\n");

    const std::int16_t board = 0;
    const std::int16_t axis = 1;
    const double move = 10000.0;
    const double wait = 0.5;

    cmdlib::ax_none_13(board, axis);
    cmdlib::ax_real_15(board, axis, move);
    cmdlib::ax_real_69(board, axis, wait);

    platform::write_console_or_exit("AXIS ");
    platform::write_console_or_exit(platform::format_number_item(axis).view());
    platform::write_console_or_exit(" : ");
    const double position = cmdlib::get_real_52(board, axis);
    platform::write_console_or_exit(platform::format_number_item(position).view());
    platform::write_console_or_exit("\r\n");
    return 0;
}
