// What both console tools do at their start, in this order: the banner, then the
// command line, argument by argument. Shared so that neither tool repeats the other.
#pragma once

#include <string_view>

namespace tools {

// Writes the title line and the maker's notice, each line ended by CR LF.
void print_banner(std::string_view title);

// One command-line argument as both tools read it: an option is '/' and a letter,
// uppercased (ASCII only); letter is 0 for a lone '/'. Anything else names a file.
struct Argument {
    bool is_option;
    char letter;
    const char* text;  // the whole argument, as given
};
Argument scan_argument(const char* argument);

}  // namespace tools
