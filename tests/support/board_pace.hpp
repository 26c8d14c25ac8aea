// How a test's board spends its time between passes, as vmrsim does: it polls while its
// host is busy, then sleeps at the doorbell word that the host writes and that a host's
// wait rings, and rings it back after each pass that did something. A board that only
// polled would take a core of its own; where the host has none to spare (two cores, a
// loaded machine), it would take the host's, and each answer would wait for the
// scheduler's next turn.
#pragma once

#include <cstdint>

#include "platform/doorbell.hpp"
#include "platform/poll_pace.hpp"

namespace vmrtest {

class BoardPace {
public:
    // `doorbell` is the first byte of the host's doorbell word in the board's mapping:
    // CMD_COUNT's for the command mailbox, CHAR_IN's for the character mailbox.
    explicit BoardPace(const volatile std::uint8_t* doorbell) : doorbell_(doorbell) {}

    // Called before each pass, which then looks at the window.
    void before_pass();
    // Called after each pass: `moved` when it took or sent something.
    void after_pass(bool moved);

private:
    // Short, so that a board whose behaviour changes with time (a bit that comes and goes)
    // passes often enough while it sleeps.
    static constexpr std::int64_t longest_sleep_ns = 1'000'000;
    const volatile std::uint8_t* doorbell_;
    platform::PollPace pace_{.woken_by_ring = true};
    platform::DoorbellWatch watch_{};
    bool watching_ = false;
};

}  // namespace vmrtest
