// Opening the files that a program writes or reads at a path its user names (a
// transcript, a plot, a trace, a recording), where the path may lie in a shared directory
// that someone else has prepared.
//
// Nothing waits in the open: a FIFO with no other end is refused at once, as is any file
// that is neither a regular file nor, for an output, a character device (/dev/null,
// /dev/full, a terminal, which have nothing to lose and can only be made by root). The
// descriptor is close-on-exec and blocking once open.
#pragma once

namespace platform {

// Opens `path` for writing and empties it, as fopen's "w" would, but never through a
// symbolic link at its last component and never emptying a regular file of another user.
// A missing file is made with mode 0644. `spared` is the descriptor of a file the output
// must never be (the board memory): that file is refused before anything of it is lost.
// Returns the descriptor, or -1 with `reason` set to one line without its end
// ("it is a symbolic link", "it is not a regular file", "it belongs to another user",
// "it is the board memory", or the system's reason).
int open_output_file(const char* path, const char*& reason, int spared = -1);

// Opens the regular file at `path` for reading (a link to one is followed: reading
// through it harms nobody). Returns the descriptor, or -1 with `reason` set as above.
int open_input_file(const char* path, const char*& reason);

}  // namespace platform
