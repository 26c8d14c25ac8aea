// cmdunit::checked: the compact unit's transfer routines and seven commands once more,
// as calls that report what happened instead of waiting without end. They send the same
// bytes in the same order as their unchecked twins; each of their waits lasts at most
// the wait limit that cmdlib::checked sets (one limit for the process).
//
//     double position = 0;
//     if (cmdunit::checked::get_real_52(board, axis, position) != cmdunit::Status::ok) ...
//
// The statuses are those of cmdlib::checked (cmdunit::Status is cmdlib::Status). A
// reply that comes after its request timed out is dropped by the next send to that
// board (it clears REPLY_COUNT once the mailbox is free), checked or not, so that it is
// never taken for the answer to a later request.
//
// Threads: as for the unchecked routines (cmdunit.hpp), the calls on one board are for
// one thread at a time, and a status does not tell when that was broken (another
// thread's reply comes back as ok). Give each board to one thread, or hold a lock of
// your own for the board around each call.
#pragma once

#include <chrono>
#include <cstdint>

#include "cmdunit/cmdunit.hpp"
#include "platform/checked_status.hpp"

namespace cmdunit {

using platform::Status;
using platform::status_name;
using platform::status_text;

namespace checked {

using platform::set_wait_limit;
using platform::wait_limit;

// refused: a count outside 1 to 255, or a board outside 0 to 15 (every checked call;
// an axis outside 0 to 31 too), before any access.
Status put_packet(std::int16_t board, std::uint16_t count, const std::uint8_t* packet);
// `taken` is the number of bytes copied (0 unless the status is ok).
Status take_reply(std::int16_t board, std::int16_t maximum, std::uint8_t* buffer, std::int16_t& taken);

namespace family {
using ax_none = Status(std::int16_t board, std::int16_t axis);
using ax_real = Status(std::int16_t board, std::int16_t axis, double value);
using ax_one = Status(std::int16_t board, std::int16_t axis);
using get_real = Status(std::int16_t board, std::int16_t axis, double& value);
}  // namespace family

#define CMDUNIT_SEND(family_name, opcode) family::family_name family_name##_##opcode;
#define CMDUNIT_REPORT(family_name, opcode, request) family::family_name family_name##_##opcode;
#include "cmdunit/commands.def"

}  // namespace checked
}  // namespace cmdunit
