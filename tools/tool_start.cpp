#include "tools/tool_start.hpp"

#include "platform/console.hpp"

namespace tools {

void print_banner(std::string_view title) {
    platform::write_console_or_exit(title);
    platform::write_console_or_exit("\r\nOrvane Corp.\r\nMotion-control software for the VMR-KQ500 board\r\n");
}

Argument scan_argument(const char* argument) {
    if (argument[0] != '/') return {false, 0, argument};
    const char letter = argument[1];
    return {true, letter >= 'a' && letter <= 'z' ? static_cast<char>(letter - 'a' + 'A') : letter, argument};
}

}  // namespace tools
