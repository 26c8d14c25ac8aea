// Opening the files vmrsim writes at a path the user names (the transcript, the plots).
#pragma once

#include <string>

namespace vmrsim {

// Opens `path` for writing and empties it, as fopen's "w" would, but never through a
// symbolic link at its last component and never emptying a regular file of another user
// (a name in a shared directory that someone else has set up). A missing file is made
// with mode 0644. Returns the descriptor (close-on-exec), or -1 with the reason in
// `reason`, one line without its end.
int open_output_file(const std::string& path, std::string& reason);

}  // namespace vmrsim
