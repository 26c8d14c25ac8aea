// The signals vmrsim takes: it keeps every signal that would end it blocked, and SIGCHLD,
// and takes them with sigtimedwait in its main thread, so that every way out passes
// through the same cleanup, and run passes them on to its program.
#pragma once

#include <csignal>
#include <functional>

#include "sim/playback.hpp"

namespace vmrsim {

// Every signal whose default action ends a process, in one place. Left out are the faults
// of vmrsim's own code (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP, SIGSYS), which
// blocking cannot catch; a SIGBUS on the region has a handler of its own (sim/lost_region).
sigset_t ending_signals();

// The ending signals and SIGCHLD: what the main thread waits for while the program runs.
sigset_t waited_signals();

// A SIGPIPE that vmrsim's own write to a closed pipe raised: the write reports it.
bool own_broken_pipe(int signal, const siginfo_t& info);

// A signal that the terminal sends to its whole foreground group (Ctrl-C, Ctrl-\, and the
// hangup that follows the end of the session's leader) has reached the program too, which
// decides what it means. The hangup of a terminal whose session vmrsim leads goes to
// vmrsim alone, as does anything sent to vmrsim by its pid: those are passed on.
bool reached_the_program_too(int signal, const siginfo_t& info);

// serve ends on any ending signal but vmrsim's own SIGPIPE, at the first difference from
// a recording it plays back (null: none), and once `go_on` (asked between the waits, at
// least every 50 ms) says no.
void wait_for_stop_signal(const Recording* recording, const std::function<bool()>& go_on);

}  // namespace vmrsim
