// The shared region that holds the board memory for the host programs.
#pragma once

#include <cstddef>
#include <string>

namespace vmrsim {

struct RegionFile {
    std::string path;
    bool remove_at_end = false;  // a file made by vmrsim at a path, so removed by it
    // Open while vmrsim plays the region. For a file it holds the lock that says so to
    // another vmrsim, which the kernel drops when this process ends, however it ends.
    int descriptor = -1;
};

// For run: 65536 zero bytes in memory (mode 0600), with no name in any directory, so that
// nothing of it is left behind however vmrsim ends. Its path is /proc/PID/fd/N of this
// process, which the program opens as it would a file; the path goes when vmrsim does.
// The region can neither shrink nor grow, and its memory is reserved at once.
bool make_memory_region(RegionFile& region, std::string& error);

// `path` for serve: made as a private file if missing (and then removed at the end), its
// space reserved on the disk. An existing file is used, and kept, only if it is a regular
// file of exactly 65536 bytes, owned by the user who runs vmrsim and writable by nobody
// else, that no other vmrsim plays; else it is refused untouched.
bool open_region_at(RegionFile& region, const std::string& path, std::string& error);

// What vmrsim says when the region's file has been cut short (one line without its
// end): the same whether a fault or a look at the size finds it.
std::string cut_short_reason(const RegionFile& region);

// Whether the region's file still holds exactly 65536 bytes; if not, one line that names
// it (and the size it grew to) in `error`. A file cut inside its first page leaves that page mapped
// (its bytes past the end read 0, and nothing faults), and one that grew is no longer
// the region that was checked: serve ends on either.
bool region_keeps_its_size(const RegionFile& region, std::string& error);

// How many bytes from the region's start its file still backs, in whole pages (every
// byte of them can be written without a fault): 65536 while it keeps its size.
std::size_t region_bytes_backed(const RegionFile& region);

// Closes the region, and removes its file if vmrsim made it.
void remove_region(RegionFile& region);

}  // namespace vmrsim
