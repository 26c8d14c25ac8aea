// cmdlib::checked: every entry point and transfer routine of cmdlib once more, as a call
// that reports what happened instead of waiting without end.
//
//     cmdlib::checked::set_wait_limit(std::chrono::milliseconds(500));
//     double position = 0;
//     const cmdlib::Status status = cmdlib::checked::get_real_52(board, axis, position);
//     if (status != cmdlib::Status::ok) std::puts(cmdlib::status_text(status));
//
// A checked call has the name and parameters of its unchecked twin; a reporting one
// takes the value's variable as one more, last, parameter. It sends the same bytes in
// the same order, but each of its waits lasts at most the wait limit (5 s unless set; 0:
// do not wait; below 0: no limit). It never ends the program, allocates nothing and
// throws nothing. After any status the next call, of either kind, is safe: a reply that
// comes after its request timed out is never taken for the answer to a later request.
//
// Threads: as for the unchecked calls (cmdlib.hpp), the calls on one board are for one
// thread at a time, and a status does not tell when that was broken: a checked call of
// one thread beside another thread's call on the same board may return ok with the other
// call's value. A program with several threads gives each board to one thread, or holds a
// lock of its own for the board around each call.
//
//   ok           done; a report's value is the board's
//   timed_out    a wait went past the limit: a send wrote nothing, a report's value is 0
//   no_board     the same, while the window reads as an empty bus (no board there)
//   short_reply  the reply holds fewer bytes than the value: the value is what the
//                unchecked twin returns (missing bytes read as 0)
//   in_use       another process owns the board's command mailbox
//   not_mapped   the board memory cannot be mapped (VMR_MEMORY, or /dev/mem)
//   refused      a count above 255, more than 42 units, a board outside 0 to 15 or an
//                axis outside 0 to 31: nothing was written
#pragma once

#include <chrono>
#include <cstdint>

#include "cmdlib/cmdlib.hpp"
#include "platform/checked_status.hpp"

namespace cmdlib {

using platform::Status;
using platform::status_name;
using platform::status_text;

namespace checked {

// One limit for every checked call of the process, cmdunit's and boardtext's too.
using platform::set_wait_limit;
using platform::wait_limit;

Status send_command(std::int16_t board, std::uint16_t count, const std::uint8_t* source);
Status send_command_block(std::int16_t board, std::uint16_t units, const std::uint8_t* source);
// `copied` is the number of bytes copied (0 unless the status is ok).
Status receive_reply(std::int16_t board, std::uint8_t* destination, std::uint16_t capacity, std::int16_t& copied);

// The families of the checked entry points: the parameters of cmdlib::family, and for a
// reporting family the value's variable last.
namespace family {
using ax_real = Status(std::int16_t board, std::int16_t axis, double value);
using ax_none = Status(std::int16_t board, std::int16_t axis);
using ax_int = Status(std::int16_t board, std::int16_t axis, std::int16_t value);
using ax_long = Status(std::int16_t board, std::int16_t axis, std::int32_t value);
using ax_one = Status(std::int16_t board, std::int16_t axis);
using bd_int = Status(std::int16_t board, std::int16_t value);
using bd_long = Status(std::int16_t board, std::int32_t value);
using bd_single = Status(std::int16_t board, float value);
using bd_real = Status(std::int16_t board, double value);
using get_long = Status(std::int16_t board, std::int16_t axis, std::int32_t& value);
using get_single = Status(std::int16_t board, std::int16_t axis, float& value);
using get_real = Status(std::int16_t board, std::int16_t axis, double& value);
}  // namespace family

#define CMDLIB_SEND(family_name, opcode) family::family_name family_name##_##opcode;
#define CMDLIB_REPORT(family_name, opcode, request) family::family_name family_name##_##opcode;
#include "cmdlib/catalogue.def"

}  // namespace checked
}  // namespace cmdlib
