// The part of the command line that every program answers the same way: a request for
// help. DOS programs were asked with /?, Linux ones with -h or --help; each of them gets
// the program's usage on standard output and exit code 0, before the board is touched.
#pragma once

#include <string_view>

namespace platform {

inline constexpr int usage_exit_code = 2;

// Whether `argument` is exactly "/?", "-h" or "--help".
bool is_help_request(const char* argument);

// Writes `usage` to standard output and ends the program with exit code 0.
[[noreturn]] void answer_help(std::string_view usage);

// For a program that takes no arguments: returns only when it was given none. Given
// nothing but help requests it answers them; given anything else it writes `usage` to
// standard error and ends with exit code 2. Either way the board is never touched.
void take_no_arguments(int count, char** arguments, std::string_view usage);

}  // namespace platform
