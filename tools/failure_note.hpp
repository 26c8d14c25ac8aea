// The second line of each failure of the console tools. The first is the console line on
// standard output, in the words the DOS tools used ("can't open: NAME"); this one goes to
// standard error in the form every program of the project uses: the program, what failed
// and why, the same failure in the same words in each tool.
//
//     loader: cannot open load file plot.hpgl: No such file or directory
#pragma once

#include "platform/text_file.hpp"

namespace tools {

// Writes "PROGRAM: WHAT NAME: REASON" (without " NAME" when `name` is null).
void note_failure(const char* what, const char* name, const char* reason);

// Why a text file could not be opened or read: the system's reason, or that it shrank.
const char* text_file_trouble(const platform::TextFile& file);

}  // namespace tools
