#include "platform/char_handshake.hpp"

#include "platform/board_memory.hpp"
#include "platform/board_window.hpp"
#include "platform/trace.hpp"

namespace platform {

bool place_character(std::uint16_t segment, std::uint8_t c) {
    if (read_board_byte(segment, CHAR_IN) != 0) return false;
    put_character(segment, c);
    return true;
}

void put_character(std::uint16_t segment, std::uint8_t c) {
    write_board_byte(segment, CHAR_IN, c);
    trace(TraceEvent::character, segment, c);
}

std::uint8_t waiting_character(std::uint16_t segment) { return read_board_byte(segment, CHAR_OUT); }

void character_taken(std::uint16_t segment, std::uint8_t c) {
    write_board_byte(segment, CHAR_OUT, 0);
    trace(TraceEvent::out, segment, c);
}

void character_dropped(std::uint16_t segment, std::uint8_t c, const char* why) {
    write_board_byte(segment, CHAR_OUT, 0);
    trace(TraceEvent::out, segment, c, why);
}

bool channel_idle(std::uint16_t segment) {
    return read_board_byte(segment, CHAR_IN) == 0 && (read_board_byte(segment, STATUS) & BUSY) == 0 &&
           read_board_byte(segment, CHAR_OUT) == 0;
}

bool ready_for_data(std::uint16_t segment) { return (read_board_byte(segment, STATUS) & READY_FOR_DATA) != 0; }

}  // namespace platform
