// The handshake on a board's character mailbox. A character is written to CHAR_IN only
// right after a read of CHAR_IN gave 0, and never 0 itself; CHAR_OUT is written only with
// 0, right after its character was taken; STATUS is only read. Every character placed
// and every one taken is traced (platform/trace.hpp). The caller owns the mailbox
// (platform/mailbox_owner.hpp).
#pragma once

#include <cstdint>

namespace platform {

// Writes `c` to CHAR_IN if a read of it gives 0; true when written.
bool place_character(std::uint16_t segment, std::uint8_t c);
// Writes `c` to CHAR_IN, for a caller whose own read of CHAR_IN has just given 0.
void put_character(std::uint16_t segment, std::uint8_t c);

// The character waiting in CHAR_OUT (0: none), which character_taken frees; it is given
// the character it frees, for the trace.
std::uint8_t waiting_character(std::uint16_t segment);
void character_taken(std::uint16_t segment, std::uint8_t c);
// Frees CHAR_OUT of a character that is no answer to the caller's question; the trace
// says why it was dropped.
void character_dropped(std::uint16_t segment, std::uint8_t c, const char* why);

// Every character placed has been taken, BUSY is clear and nothing waits in CHAR_OUT.
bool channel_idle(std::uint16_t segment);
// STATUS says that the board takes more bytes of a download.
bool ready_for_data(std::uint16_t segment);

}  // namespace platform
