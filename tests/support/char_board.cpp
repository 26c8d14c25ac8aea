/*
 * Plays a board's end of the character channel as an endless polling loop over one 4096-byte
 * window of the region. Each pass ends a timed BUSY that has run out, runs the on_pass hook,
 * publishes STATUS, takes at most one character from CHAR_IN and puts at most one into CHAR_OUT.
 * The hooks and the built-in reactions share one CharBoardState, so a hook can queue output or
 * change STATUS bits.
 */
#include "support/char_board.hpp"

#include <thread>

#include "support/board_pace.hpp"

namespace vmrtest {

void serve_characters(volatile std::uint8_t* region, int board, SharedLog& log, CharBoardBehaviour behaviour) {
    // Board 2's window starts at 2 * 4096 = 0x2000, which puts its CHAR_IN at 0x2800.
    const std::uint32_t window = static_cast<std::uint32_t>(board) * 4096u;
    CharBoardState state;
    state.status = behaviour.initial_status;
    state.output = behaviour.initial_output;
    bool timed_busy = false;
    store(region, window + status_offset, state.status);
    BoardPace pace(region + window + char_in_offset);
    for (;;) {
        pace.before_pass();
        bool moved = false;
        const auto now = std::chrono::steady_clock::now();
        // A BUSY from initial_status or a hook has no timer; without timed_busy it would be
        // cleared here at once, as busy_until starts at the clock's epoch.
        if (timed_busy && now >= state.busy_until) {
            state.status = static_cast<std::uint8_t>(state.status & ~busy_bit);
            timed_busy = false;
        }
        if (behaviour.on_pass) behaviour.on_pass(state);
        store(region, window + status_offset, state.status);

        const std::uint8_t character = load(region, window + char_in_offset);
        if (character != 0 && !state.stop_taking) {
            if (behaviour.pause_per_character.count() > 0) std::this_thread::sleep_for(behaviour.pause_per_character);
            log.append(character);
            if (behaviour.echo) state.output.push_back(character);
            if (character == '\r' && behaviour.busy_after_return.count() > 0) {
                state.status = static_cast<std::uint8_t>(state.status | busy_bit);
                state.busy_until = std::chrono::steady_clock::now() + behaviour.busy_after_return;
                timed_busy = true;
            }
            if (behaviour.on_character) behaviour.on_character(character, state);
            // The host must never see the character gone before BUSY is up.
            store(region, window + status_offset, state.status);
            store(region, window + char_in_offset, 0);
            moved = true;
        }
        // CHAR_OUT is filled only when it reads 0, so a character still waiting there is not
        // overwritten.
        if (!state.output.empty() && load(region, window + char_out_offset) == 0) {
            store(region, window + char_out_offset, state.output.front());
            state.output.pop_front();
            moved = true;
        }
        pace.after_pass(moved);
    }
}

}  // namespace vmrtest
