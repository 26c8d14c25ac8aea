// What both console tools do at their start, in this order: a help request answered,
// the banner, then the command line, argument by argument. Shared so that neither tool
// repeats the other.
#pragma once

#include <string_view>

namespace tools {

// Writes the title line and the maker's notice, each line ended by CR LF.
void print_banner(std::string_view title);

// One command-line argument as both tools read it. An option is '/' and a letter,
// uppercased (ASCII only); letter is 0 for a lone '/'. Anything else names a file, and
// so does an argument that begins with '/' but names an existing file (no DOS file name
// begins with '/', every absolute Linux one does; a directory is no file to send), or
// holds a second '/' where its letter is not C (only /C's text may hold anything): a
// missing /tmp/x.txt is a file that cannot be opened, not the option /T.
// "/?", "-h" and "--help" ask for help; "--" ends the options, and every argument after
// it names a file, whatever it looks like.
enum class ArgumentKind { option, file, help, end_of_options };
struct Argument {
    ArgumentKind kind;
    char letter;       // the option's letter; 0 for every other kind
    const char* text;  // the whole argument, as given
};
// `options_ended`: a "--" came before this argument.
Argument scan_argument(const char* argument, bool options_ended);

// If an argument before any "--" asks for help, writes `usage` to standard output and
// ends the program with exit code 0, before anything else is done.
void answer_help_request(int count, char** arguments, std::string_view usage);

}  // namespace tools
