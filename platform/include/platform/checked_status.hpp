// What a checked call reports, and the one wait limit of the process.
//
// Installed with the libraries: cmdlib::Status, cmdunit::Status and boardtext::Status
// are this type, and the checked calls of all three share the limit.
#pragma once

#include <chrono>
#include <cstdint>

namespace platform {

enum class Status : std::uint8_t {
    ok,           // done, with the whole value
    timed_out,    // a wait went past the limit: a send wrote nothing, a report's value is 0
    no_board,     // the same, while the window reads as an empty bus
    short_reply,  // the reply holds fewer bytes than the value needs
    overflow,     // the board sent more than the reply buffer holds
    in_use,       // another process owns the mailbox
    not_mapped,   // the board memory cannot be mapped
    refused,      // a count, a unit number or a text that does not fit, or a board or axis
                  // out of range: nothing was sent
    unreadable,   // a file that cannot be opened or read
};

// One line of English for `status`, without a line end.
const char* status_text(Status status);

// The status's name as the code spells it ("timed_out"), for logs and messages that
// another program reads.
const char* status_name(Status status);

// How long each wait of a checked call may last: 5000 ms unless set; 0: no wait at all
// (a mailbox that is not free at once is timed_out); below 0: no limit.
void set_wait_limit(std::chrono::milliseconds limit);
std::chrono::milliseconds wait_limit();

}  // namespace platform
