// The character channel from the board's side, for tests of the console tools: a board
// played by another process (see BoardProcess) that takes characters from CHAR_IN,
// records each one in the shared log, and sends characters back through CHAR_OUT.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>

#include "support/board_process.hpp"

namespace vmrtest {

inline constexpr std::uint32_t char_in_offset = 0x800;
inline constexpr std::uint32_t char_out_offset = 0x804;
inline constexpr std::uint32_t status_offset = 0x808;
inline constexpr std::uint8_t busy_bit = 0x10;
inline constexpr std::uint8_t ready_for_data_bit = 0x80;

// What the board is doing; a behaviour's hooks change it.
struct CharBoardState {
    std::uint8_t status = 0;                             // written to STATUS whenever it changes
    std::deque<std::uint8_t> output;                     // sent through CHAR_OUT, one at a time
    std::chrono::steady_clock::time_point busy_until{};  // BUSY is cleared after this
    bool stop_taking = false;                            // leave CHAR_IN full from now on
};

struct CharBoardBehaviour {
    std::uint8_t initial_status = 0;
    std::deque<std::uint8_t> initial_output;
    bool echo = false;                                 // send back every character taken
    std::chrono::microseconds busy_after_return{0};    // BUSY for this long after a CR
    std::chrono::microseconds pause_per_character{0};  // slow intake
    // Called for every character taken, after the built-in reactions above.
    std::function<void(std::uint8_t character, CharBoardState& state)> on_character;
    // Called in every pass, to change the state over time.
    std::function<void(CharBoardState& state)> on_pass;
};

// Plays the board of window `board` until killed. Each character taken is appended
// to `log`. BUSY is set (while busy_after_return runs) before CHAR_IN is emptied.
[[noreturn]] void serve_characters(volatile std::uint8_t* region, int board, SharedLog& log,
                                   CharBoardBehaviour behaviour);

}  // namespace vmrtest
