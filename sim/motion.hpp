// The motion model of one axis: a move is planned as phases of constant acceleration
// within a velocity and an acceleration limit, and the position is worked out from the
// clock whenever it is asked for, so a move takes real time and ends exactly on its
// target.
#pragma once

#include <array>
#include <cstddef>

namespace vmrsim {

// An axis travels from -axis_travel to +axis_travel, the span of a 32-bit position
// counter. A move whose target lies beyond is refused: a target past it (1.7e308, or the
// infinity two such moves add up to) would make a move that never ends and a wait for
// its stop that holds the mailbox for ever.
inline constexpr double axis_travel = 2147483647.0;

struct MotionLimits {
    double velocity = 40000.0;       // units per second
    double acceleration = 200000.0;  // units per second squared
    double settle = 0.05;            // seconds the servo settles after the profile ends
    double following_lag = 0.002;    // seconds by which the measured position trails
};

// One stretch of constant acceleration.
struct MotionPhase {
    double start_time;
    double start_position;
    double start_velocity;
    double acceleration;
    double duration;
};

struct Axis {
    double target = 0.0;  // where the axis ends once the planned phases are done
    std::array<MotionPhase, 4> phases{};
    std::size_t phase_count = 0;
    double end_time = 0.0;  // the profile is done and the servo settled after this
};

struct AxisState {
    double commanded;  // the profile's set-point now
    double measured;   // what the encoder reads: trails the set-point while moving
    double velocity;
    bool stopped;  // profile done and settled
};

AxisState axis_state(const Axis& axis, const MotionLimits& limits, double now);
// Whether the axis stands on its target, settled, at `time` and at every time after it
// until it is moved: its state is then at_rest(axis) and needs no clock.
inline bool at_rest_from(const Axis& axis, double time) {
    if (time < axis.end_time) return false;
    if (axis.phase_count == 0) return true;
    const MotionPhase& last = axis.phases[axis.phase_count - 1];
    return time >= last.start_time + last.duration;
}
// The state of an axis at rest: what axis_state gives at any time from then on.
inline AxisState at_rest(const Axis& axis) { return {axis.target, axis.target, 0.0, true}; }

// Sets the position where the axis stands to 0 and stops it there.
void zero_axis(Axis& axis);
// A relative move from the current target; a move while moving re-plans from the
// set-point and velocity of the moment, so moves add up. A move whose target
// (axis.target + distance) would leave the travel is refused: it returns false and the
// axis goes on as it was.
bool move_axis(Axis& axis, const MotionLimits& limits, double distance, double now);
// Stops the axis at once where its set-point is now.
void stop_axis(Axis& axis, const MotionLimits& limits, double now);

}  // namespace vmrsim
