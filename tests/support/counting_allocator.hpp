// Linked into a test program, this replaces the global allocator with one that counts,
// so that a test can show that a piece of code allocates nothing.
#pragma once

namespace vmrtest {

// How many allocations the program has made so far.
long allocations_so_far();

}  // namespace vmrtest
