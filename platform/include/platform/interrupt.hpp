// Ctrl-C as DOS ends a program: at once, with exit code 255 and no message.
#pragma once

namespace platform {

inline constexpr int ctrl_c_exit_code = 255;

// From now on SIGINT ends the program with exit code 255. `before_exit`, if given, runs
// first (from the signal handler, so it must be async-signal-safe: restoring terminal
// settings with tcsetattr is).
void end_on_ctrl_c(void (*before_exit)() = nullptr);

// Ends the program as Ctrl-C does, for a Ctrl-C that arrives as a byte of input.
[[noreturn]] void end_as_ctrl_c();

}  // namespace platform
