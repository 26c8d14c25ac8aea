// boardtext: the board's own text command language as calls, through the character
// mailbox, for programs that want the board's answer rather than a console.
//
//     char answer[256];
//     std::size_t length = 0;
//     if (boardtext::command(0, "version", answer, sizeof answer, length) == boardtext::Status::ok)
//         std::fwrite(answer, 1, length, stdout);  // "version\nvmrsim ... board 0\n"
//
// `command` sends the characters of a line and a carriage return through CHAR_IN, one
// at a time as the board takes them, and collects every character the board sends back
// (its echo included) until everything sent has been taken, BUSY is clear and CHAR_OUT
// is empty. `download` sends what `loader /Ccommand path` sends, in the same order and at
// the same pace: the command and its carriage return, then the file, one byte each time
// STATUS shows READY_FOR_DATA, with the HP-GL plotter's device-control sequences taken
// out and Ctrl-Z (26) as the end mark; it collects the board's characters the same way.
//
// Each wait, a stretch in which no character moves either way, lasts at most the wait
// limit of cmdlib::checked (5 s unless set). A call that timed out may have left the
// board running (a line that starts a download, a wait) or input unfinished, and may
// still be answered late, so the next call on that board first ends it with Ctrl-X (also
// a download that a file that cannot be read cut short), then takes and drops whatever
// the board still sends (traced as dropped) until the channel is idle: a late answer is
// never taken for the answer to a later call. That
// first wait is bounded too; past it the later call is timed_out, with nothing sent. The calls allocate nothing and
// throw nothing. A process owns a board's character mailbox from its first call on it (as control and loader do), so
// two programs cannot mix their characters.
//
// Threads: the calls keep no lock, so the calls on one board are for one thread at a
// time: two threads in calls on one board mix their characters and each collects part of
// the other's answer, with the status ok. A program with several threads gives each
// board to one thread, or holds a lock of its own for the board around each call. Calls
// on different boards run side by side, and so does a call of cmdlib or cmdunit on the
// same board (its command mailbox).
//
//   ok          done: `length` characters are in `reply`
//   overflow    more came than `capacity`: the rest was taken and dropped, and the
//               channel was left idle
//   timed_out   a wait went past the limit; no_board: the same on an empty bus
//   in_use      another program owns the board's character mailbox
//   not_mapped  the board memory cannot be mapped
//   refused     a board number outside 0 to 15, or a download command of more than 254
//               characters: nothing was sent
//   unreadable  the file cannot be opened (nothing was sent), cannot be read, or holds a
//               device-control sequence that is not whole: nothing more was sent after
//               the failure, and no end mark
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "platform/checked_status.hpp"

namespace boardtext {

using platform::set_wait_limit;
using platform::Status;
using platform::status_name;
using platform::status_text;
using platform::wait_limit;

Status command(std::int16_t board, const char* line, char* reply, std::size_t capacity, std::size_t& length);

// For a program that takes a board's character mailbox over from one that may have
// ended in the middle of a call: Ctrl-X ends whatever the board runs or was typed, and
// every character it still sends is dropped until the channel is idle. The wait is
// bounded as a call's; after a time-out the next call tries again first.
Status end_what_was_left(std::int16_t board);

// `command` may be empty (or null): nothing then goes before the file.
Status download(std::int16_t board, const char* command, const char* path, char* reply, std::size_t capacity,
                std::size_t& length);
// The same, cut short once `stop` is set (looked at before each byte of the file, by a
// program that must end before a long download would): the rest of the file is not
// sent, nor the end mark, and Ctrl-X ends the board's download; refused, or the
// time-out of that Ctrl-X.
Status download(std::int16_t board, const char* command, const char* path, char* reply, std::size_t capacity,
                std::size_t& length, const std::atomic<bool>* stop);

}  // namespace boardtext
