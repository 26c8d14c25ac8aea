// Writing the programs' text to standard output.
//
// Text goes straight to file descriptor 1, with no buffer in between, so every piece is
// on the console when the call returns and messages and single characters keep the
// order in which the program produced them.
#pragma once

#include <cstddef>
#include <string_view>

namespace platform {

// Writes all of `text`, retrying partial writes and interruptions. Returns 0, or the
// errno of the write that failed (a closed pipe, a full disk).
int write_console(std::string_view text);

// Ends the program with exit code 1 after one line on standard error that says that
// standard output failed, and why.
[[noreturn]] void fail_console_write(int error);

// Writes `text`; a failure ends the program as fail_console_write does.
void write_console_or_exit(std::string_view text);

// Whether standard output is a terminal, looked at once. What only a console needs (a
// carriage return after each line feed, for one that does not add it) is for a terminal
// alone: a pipe or a file expects each line to end with its line feed.
bool output_is_terminal();

// A broken pipe on standard output is reported through write_console instead of a
// silent death by SIGPIPE.
void report_broken_pipe_as_error();

}  // namespace platform
