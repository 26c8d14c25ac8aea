// The shared file that holds the board memory region for the host programs.
#pragma once

#include <string>

namespace vmrsim {

struct RegionFile {
    std::string path;
    bool remove_at_end = false;  // made by vmrsim, so removed by it
    // Open while vmrsim plays the file: it holds the lock that says so to another vmrsim,
    // which the kernel drops when this process ends, however it ends.
    int descriptor = -1;
};

// A new private file (mode 0600, created exclusively, never through a link) of 65536
// zero bytes in $XDG_RUNTIME_DIR, else $TMPDIR, else /tmp.
bool make_private_region(RegionFile& region, std::string& error);

// `path` for serve: made as a private file if missing (and then removed at the end). An
// existing file is used, and kept, only if it is a regular file of exactly 65536 bytes
// that no other vmrsim plays; else it is refused untouched.
bool open_region_at(RegionFile& region, const std::string& path, std::string& error);

// Closes the file, and removes it if vmrsim made it.
void remove_region(RegionFile& region);

}  // namespace vmrsim
