// A recorded session played back: instead of its model, a board answers from a host's
// trace (VMR_TRACE) or a transcript of vmrsim, and tells where the program first does
// otherwise than the recording.
//
// Of a recording only four events count, each for its board: `packet` (handed over by
// the host), `reply` (the reply to the packet before it), `char` (written to CHAR_IN)
// and `out` (sent through CHAR_OUT). A packet is compared with the board's next recorded
// packet and answered with the reply that followed it; a character with the next
// recorded character, after which the characters recorded after it are sent. Timing is
// not compared.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vmrsim {

struct RecordedBoard {
    struct Exchange {
        std::size_t line;  // of the packet
        std::vector<std::uint8_t> packet;
        bool has_reply = false;
        std::vector<std::uint8_t> reply;
    };
    struct Typed {
        std::size_t line;
        std::uint8_t character;
        std::vector<std::uint8_t> sent_after;  // the board's characters before the next one typed
    };
    bool plays = false;  // the recording has an event of this board
    std::vector<Exchange> exchanges;
    std::vector<std::uint8_t> sent_first;  // before any character typed
    std::vector<Typed> typed;
    std::size_t last_line = 0;  // of this board's last event
};

struct Recording {
    std::string path;
    std::array<RecordedBoard, 16> boards;
    std::size_t lines = 0;
    // Set by the board thread at the first difference, read by the main thread.
    std::atomic<bool> differed{false};
};

// Reads the recording at `path`. A line that is neither a comment nor an event of the
// form `SECONDS BOARD EVENT HEX... [; REMARK]` is refused with its line number in `error`.
bool load_recording(Recording& recording, const std::string& path, std::string& error);

// Says the first difference, once for the whole recording, as one line on standard error:
// "vmrsim: TRACE:LINE: expected ..., came ...".
void report_difference(Recording& recording, std::size_t line, const std::string& expected, const std::string& came);

// "packet 15 21 00", "char 0D", "out 41" for the messages.
std::string event_text(const char* event, const std::vector<std::uint8_t>& bytes);

}  // namespace vmrsim
