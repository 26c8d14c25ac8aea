// The shared file that holds the board memory region for the host programs.
#pragma once

#include <string>

namespace vmrsim {

struct RegionFile {
    std::string path;
    bool remove_at_end = false;  // made by vmrsim, so removed by it
};

// A new private file (mode 0600, created exclusively, never through a link) of 65536
// zero bytes in $XDG_RUNTIME_DIR, else $TMPDIR, else /tmp.
bool make_private_region(RegionFile& region, std::string& error);

// `path` for serve: made as a private file if missing (and then removed at the end);
// an existing regular file is used, grown to 65536 bytes if it is smaller, and kept.
bool open_region_at(RegionFile& region, const std::string& path, std::string& error);

void remove_region(const RegionFile& region);

}  // namespace vmrsim
