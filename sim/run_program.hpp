// run's program: started on the region with VMR_MEMORY naming it, waited for, and ended
// with vmrsim however vmrsim ends.
#pragma once

#include <string>
#include <vector>

#include <sys/types.h>

#include "sim/playback.hpp"

namespace vmrsim {

// Starts the program with VMR_MEMORY naming the region. posix_spawn cannot set the
// parent-death signal, hence fork and exec. Returns 0 or the reason it could not be run.
int spawn_program(const std::vector<std::string>& program, const std::string& region_path, pid_t& child);

// Waits for the program and returns its exit code. What the terminal sends to the whole
// foreground group reaches the program too, which decides what it means; any other
// ending signal is passed on, and the program is killed if it is still there after the
// grace time. A program that goes on waiting after its recording (null: none) has
// differed is ended a moment later.
int wait_for_program(pid_t child, const Recording* recording);

// Ends the program if it is there: SIGTERM, and SIGKILL if it is still there after the
// grace time; reaped either way. Async-signal-safe.
void end_running_program();

}  // namespace vmrsim
