// What the four programs print that the tests expect of them: the banners that come
// before anything else, tenmoves' report, and the line a failed write to standard output
// gives. Each is written once here, the way the program writes it (CR LF line ends).
#pragma once

#include <string>
#include <string_view>

namespace vmrtest {

inline const std::string onemove_banner =
    "VMR Demo Program\r\n"
    "Orvane Corp.\r\n"
    " moves axis 1, waits for stop, then displays position\r\n";

// Up to the prompt, after which tenmoves waits for Enter.
inline const std::string tenmoves_banner =
    "\r\n"
    "VMR Tessel Interface Demo Program    Rev. 1.0a\r\n"
    "Orvane Corp.\r\n"
    "\r\n"
    "Servo parameters should be set for axis 1 prior to\r\n"
    " running this program\r\n"
    "\r\n"
    "Press ENTER if you wish to continue demo, <CNTRL> C to quit\r\n";

// The console tools' banner: the title line, then the maker's notice.
inline std::string tool_banner(std::string_view title) {
    return std::string(title) + "\r\nOrvane Corp.\r\nMotion-control software for the VMR-KQ500 board\r\n";
}
inline const std::string control_banner = tool_banner("VMR-KQ500 Control Program   Revision 2.0a");
inline const std::string loader_banner = tool_banner("VMR-KQ500 Loader Program   Revision 2.0a");

// tenmoves' report after the prompt, on a board whose axis moves as told: the header,
// then a line per move of 1000 with both values at the new position.
inline const std::string tenmoves_header = "         Pos.     Opt.\r\n";
inline std::string tenmoves_moves_as_told() {
    std::string lines;
    for (int pass = 1; pass <= 9; ++pass) {
        const std::string value = " " + std::to_string(pass) + ".0E+0003";
        lines += "Axis 1: " + value + " , " + value + "\r\n";
    }
    return lines + "Axis 1:  1.0E+0004 ,  1.0E+0004\r\n";
}

// What a terminal with output processing shows of `text`: it puts a carriage return of
// its own before every line feed.
inline std::string as_terminal_shows(std::string_view text) {
    std::string shown;
    for (const char c : text) {
        if (c == '\n') shown += '\r';
        shown += c;
    }
    return shown;
}

// The two ways standard output takes nothing, as shell redirections, and why.
struct OutputFailure {
    const char* redirection;
    const char* reason;
};
inline constexpr OutputFailure output_failures[] = {
    {">/dev/full", "No space left on device"},
    {">&-", "Bad file descriptor"},
};

// The one line on standard error after such a failure.
inline std::string cannot_write_message(std::string_view program, std::string_view reason) {
    return std::string(program) + ": cannot write to standard output: " + std::string(reason) + "\n";
}

}  // namespace vmrtest
