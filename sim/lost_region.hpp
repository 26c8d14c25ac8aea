// A region file cut short (or a disk that cannot back a page of it) turns the boards'
// next access into SIGBUS. Instead of a crash that leaves the program spinning, the
// terminal changed and the file behind: the program is ended, the terminal restored,
// the file vmrsim made removed, and one line says why.
#pragma once

#include "sim/region_file.hpp"

namespace vmrsim {

// Sets the SIGBUS handler for `region`, which must outlive it. Called before the region is
// mapped, so that the platform layer sees a handler of vmrsim's own.
void catch_lost_region(const RegionFile& region);

}  // namespace vmrsim
