/*
 * Plans a relative move as up to four phases of constant acceleration and evaluates them at a
 * given time. move_axis and stop_axis first ask set_point where the axis is, since replacing the
 * phases loses that answer; axis_state reports from the same function. The Axis record is the
 * shared state: its phases lie end to end in time, add_phase starting each one where the one
 * before it ended.
 */
#include "sim/motion.hpp"

#include <algorithm>
#include <cmath>

namespace vmrsim {
namespace {

struct Point {
    double position;
    double velocity;
};

Point point_in(const MotionPhase& phase, double time) {
    const double t = std::clamp(time - phase.start_time, 0.0, phase.duration);
    return {phase.start_position + phase.start_velocity * t + 0.5 * phase.acceleration * t * t,
            phase.start_velocity + phase.acceleration * t};
}

Point set_point(const Axis& axis, double now) {
    for (std::size_t i = 0; i < axis.phase_count; ++i) {
        const MotionPhase& phase = axis.phases[i];
        if (now < phase.start_time + phase.duration) return point_in(phase, now);
    }
    // Past the last phase: exactly on target, whatever rounding the phases carry.
    return {axis.target, 0.0};
}

void add_phase(Axis& axis, double& time, double& position, double& velocity, double acceleration, double duration) {
    // Phases without length are left out: a short move has no cruise, and an axis at rest needs no
    // first brake. A full plan of brake, accelerate, cruise and brake fills the array's four
    // places.
    if (duration <= 0.0) return;
    axis.phases[axis.phase_count++] = {time, position, velocity, acceleration, duration};
    position += velocity * duration + 0.5 * acceleration * duration * duration;
    velocity += acceleration * duration;
    time += duration;
}

}  // namespace

AxisState axis_state(const Axis& axis, const MotionLimits& limits, double now) {
    const Point point = set_point(axis, now);
    // After a move, end_time lies limits.settle past the last phase. For that stretch the velocity
    // is already 0 and the position the target, yet the axis does not count as stopped.
    const bool stopped = now >= axis.end_time;
    return {point.position, stopped ? point.position : point.position - point.velocity * limits.following_lag,
            point.velocity, stopped};
}

void zero_axis(Axis& axis) { axis = Axis{}; }

void stop_axis(Axis& axis, const MotionLimits&, double now) {
    const Point point = set_point(axis, now);
    axis.target = point.position;
    axis.phase_count = 0;
    axis.end_time = now;
}

bool move_axis(Axis& axis, const MotionLimits& limits, double distance, double now) {
    const double target = axis.target + distance;
    // Written so that a NaN target is refused as well: the test holds only within the travel.
    if (!(std::fabs(target) <= axis_travel)) return false;
    const Point from = set_point(axis, now);
    const double a = limits.acceleration;
    double time = now;
    double position = from.position;
    double velocity = from.velocity;
    axis.phase_count = 0;

    // Moving away from the target, or too fast to stop before it: brake to rest first.
    const double to_go = target - position;
    if (velocity != 0.0 &&
        (std::signbit(velocity) != std::signbit(to_go) || velocity * velocity / (2.0 * a) > std::fabs(to_go))) {
        add_phase(axis, time, position, velocity, velocity > 0.0 ? -a : a, std::fabs(velocity) / a);
        velocity = 0.0;
    }

    // Accelerate to the peak speed, cruise, and brake to rest on the target.
    const double left = std::fabs(target - position);
    const double direction = target >= position ? 1.0 : -1.0;
    const double speed = std::fabs(velocity);
    // Solves (peak^2 - speed^2) / 2a + peak^2 / 2a = left for the peak. With the default limits,
    // 10000 units from rest would allow 44721, so the cap of 40000 holds: 4000 units to speed up,
    // 2000 of cruise, 4000 to brake.
    const double peak = std::min(limits.velocity, std::sqrt(a * left + 0.5 * speed * speed));
    const double accelerate_distance = std::max(0.0, (peak * peak - speed * speed) / (2.0 * a));
    const double brake_distance = peak * peak / (2.0 * a);
    const double cruise_distance = std::max(0.0, left - accelerate_distance - brake_distance);
    if (peak > 0.0) {
        add_phase(axis, time, position, velocity, direction * a, (peak - speed) / a);
        add_phase(axis, time, position, velocity, 0.0, cruise_distance / peak);
        add_phase(axis, time, position, velocity, -direction * a, peak / a);
    }
    axis.target = target;
    axis.end_time = time + (axis.phase_count > 0 ? limits.settle : 0.0);
    return true;
}

}  // namespace vmrsim
