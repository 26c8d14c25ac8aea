// Standard input as the keyboard of a console program, as DOS gives it: a test whether
// a key is waiting that never blocks, and single keys read without echo.
//
// From a terminal, keys come one at a time as typed, not echoed, with Enter as a carriage
// return (13). Ctrl-C is the only key the terminal acts on (an interrupt): Ctrl-Z, Ctrl-S,
// Ctrl-Q, Ctrl-\ and every other key are keys. Output processing is left alone. The
// terminal's own settings come back on every way out: a normal end, an exit after an
// error, Ctrl-C, SIGTERM, SIGHUP and SIGQUIT. Job control from outside still works: on
// SIGTSTP the terminal gets its settings back before the program stops, and on SIGCONT
// key mode is set again; what was typed while the program was stopped is dropped.
//
// From a pipe or a file, its bytes are the keys, in order; at the end of the input no key
// ever waits again. A byte 3 read as a key ends the program as Ctrl-C does.
#pragma once

#include <cstdint>

namespace platform {

// Takes standard input as the keyboard, and from now on Ctrl-C ends the program with
// exit code 255. Call once, first thing.
void open_keyboard();

// Whether a key can be read without waiting. From a terminal one system call, from a
// pipe one poll with no wait; none once the input has ended.
bool key_waiting();

// The key that key_waiting() found (0 if there is none). A byte 3 ends the program as
// Ctrl-C does, and is never returned.
std::uint8_t read_key();

// Whether the key that key_waiting() found is a Ctrl-C (a byte 3 of piped input), which
// read_key() ends the program on: a program may finish what went before it first.
bool ctrl_c_waiting();

// Whether the input has ended (a pipe or a file read to its end, every key taken): no
// key will ever wait again.
bool keys_ended();

// Gives the terminal its own settings back; nothing if it was never changed. Safe in a
// signal handler.
void restore_keyboard();

}  // namespace platform
