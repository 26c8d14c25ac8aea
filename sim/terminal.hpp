// The terminal on standard input as vmrsim found it. A program that ends without giving it
// its settings back (a control killed by SIGKILL) would leave the user's shell without echo.
#pragma once

namespace vmrsim {

// Keeps the settings of standard input, if it is a terminal.
void save_terminal();

// Puts the settings back if they differ. Only from the foreground: a vmrsim in the
// background must not change the settings of the job in front. Async-signal-safe.
void restore_terminal();

}  // namespace vmrsim
