// What the gateway knows of one board between calls: each point's last value, laid out in
// its registers, and the board's state. The owner thread writes it after each call; the
// servers read it and never wait on the board, only on this lock, which no one holds
// across a call.
#pragma once

#include <cmath>
#include <cstdint>
#include <mutex>
#include <vector>

#include "cmdlib/checked.hpp"
#include "gateway/core/clock.hpp"
#include "gateway/core/config.hpp"

namespace vmrgw {

struct PointValue {
    double value = 0;               // a read point's last good value; a write point's last written
    std::uint16_t registers[4] = {};  // that value as the point lays it out
    // A read point: its last poll gave a value that fits its layout, and no call on the
    // board has failed since, nor a command been handed over that the polls wait out.
    bool good = false;
    std::int64_t taken_ns = -1;     // when that value came (clock_ns); -1: never
    std::int64_t changed_ns = -1;   // when it last came other than before, or after none was good
};

inline constexpr int no_state = -1;  // no call made yet: register 1 reads 0xFFFF

struct BoardValues {
    mutable std::mutex lock;
    std::vector<PointValue> points;  // as the board's points in the configuration
    int state = no_state;            // the last call's cmdlib::Status
};

// A read point's value is fresh while its last poll gave one, no older than three of its
// periods plus the wait limit: a client never gets a stale value as if it were fresh.
inline bool fresh(const PointValue& value, const PointConfig& point, std::int64_t wait_limit_ns, std::int64_t now_ns) {
    return value.good && now_ns - value.taken_ns <= 3 * point.every_ms * ns_per_ms + wait_limit_ns;
}

// A settled point is ON while both its read points are fresh, within its tolerance of each
// other, and neither has changed for settle_ms; OFF otherwise, and never without a value.
inline bool settled_now(const std::vector<PointValue>& values, const BoardConfig& board, const PointConfig& point,
                        std::int64_t wait_limit_ns, std::int64_t now_ns) {
    const Settled& settled = point.settled;
    const PointValue& commanded = values[settled.commanded_point];
    const PointValue& measured = values[settled.measured_point];
    const std::int64_t rest_ns = settled.settle_ms * ns_per_ms;
    return fresh(commanded, board.points[settled.commanded_point], wait_limit_ns, now_ns) &&
           fresh(measured, board.points[settled.measured_point], wait_limit_ns, now_ns) &&
           std::fabs(commanded.value - measured.value) <= settled.tolerance &&
           now_ns - commanded.changed_ns >= rest_ns && now_ns - measured.changed_ns >= rest_ns;
}

}  // namespace vmrgw
