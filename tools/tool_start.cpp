/*
 * Prints the opening banner and sorts command-line arguments. Classification is a fixed order of
 * tests in which the first match wins. The help search reuses it, so that search and a later scan
 * agree on what counts as a file, an option or help.
 */
#include "tools/tool_start.hpp"

#include <cstring>

#include <sys/stat.h>

#include "platform/command_line.hpp"
#include "platform/console.hpp"

namespace tools {
namespace {

// stat follows links: a link to a file names a file.
bool names_existing_file(const char* path) {
    struct stat info {};
    return stat(path, &info) == 0 && !S_ISDIR(info.st_mode);
}

}  // namespace

void print_banner(std::string_view title) {
    platform::write_console_or_exit(title);
    platform::write_console_or_exit("\r\nOrvane Corp.\r\nMotion-control software for the VMR-KQ500 board\r\n");
}

Argument scan_argument(const char* argument, bool options_ended) {
    if (options_ended) return {ArgumentKind::file, 0, argument};
    if (std::strcmp(argument, "--") == 0) return {ArgumentKind::end_of_options, 0, argument};
    // Comes before the help and option tests, so an existing file wins over both.
    if (argument[0] == '/' && names_existing_file(argument)) return {ArgumentKind::file, 0, argument};
    if (platform::is_help_request(argument)) return {ArgumentKind::help, 0, argument};
    if (argument[0] != '/') return {ArgumentKind::file, 0, argument};
    // For "/b3" the letter is 'B', but text still points at "/b3", with the digit at index 2.
    const char letter = argument[1] >= 'a' && argument[1] <= 'z' ? static_cast<char>(argument[1] - 'a' + 'A')
                                                                  : argument[1];
    if (letter != 'C' && std::strchr(argument + 1, '/') != nullptr)
        return {ArgumentKind::file, 0, argument};
    return {ArgumentKind::option, letter, argument};
}

void answer_help_request(int count, char** arguments, std::string_view usage) {
    for (int i = 1; i < count; ++i) {
        // Passing false holds for each argument scanned, since the loop returns at the first "--".
        const ArgumentKind kind = scan_argument(arguments[i], false).kind;
        if (kind == ArgumentKind::end_of_options) return;
        if (kind == ArgumentKind::help) platform::answer_help(usage);
    }
}

}  // namespace tools
