// One line of standard input, as a DOS program reads it at a prompt.
#pragma once

namespace platform {

// Reads standard input up to and including the next line feed, or to its end, and
// drops what it read. One byte at a time, so that nothing past the line is taken from an
// input that others share; an input handed over non-blocking is waited for. A read that
// fails ends the program with exit code 1 after one line on standard error.
void skip_input_line();

}  // namespace platform
