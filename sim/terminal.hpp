// The terminal on standard input as vmrsim found it. A program that ends without giving it
// its settings back (a control killed by SIGKILL) would leave the user's shell without echo.
#pragma once

namespace vmrsim {

// Keeps the settings of standard input, if it is a terminal.
void save_terminal();

// Puts the settings back if they differ. Only from the foreground: a vmrsim in the
// background must not change the settings of the job in front. Async-signal-safe.
void restore_terminal();

// The program has stopped: if it left the terminal changed (one stopped by SIGSTOP could
// not give it back), its settings are kept and vmrsim's put back, so that the shell that
// takes the terminal finds it as it was. True when they were.
bool keep_program_terminal();

// vmrsim is continued: the program's kept settings set again, from the foreground only,
// and what was typed while it was stopped dropped (it was not for the board).
void set_program_terminal_again();

}  // namespace vmrsim
