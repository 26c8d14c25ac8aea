#include "support/board_pace.hpp"

#include "platform/spin_policy.hpp"

namespace vmrtest {

void BoardPace::before_pass() {
    watching_ = pace_.sleeping;
    if (watching_) watch_ = platform::watch_word(doorbell_);
}

void BoardPace::after_pass(bool moved) {
    if (moved) {
        if (watching_ || platform::handing_over()) platform::ring_word(doorbell_);
        pace_ = {.woken_by_ring = true};
        return;
    }
    const std::int64_t sleep_ns = platform::pace_sleep_ns(pace_, longest_sleep_ns);
    // The first pass past the spin has watched nothing: the next one watches first.
    if (sleep_ns <= 0 || !watching_) return;
    platform::sleep_at_doorbell(watch_, pace_.handing_over ? longest_sleep_ns : sleep_ns);
}

}  // namespace vmrtest
