// Circles, arcs, rectangles and wedges, drawn as a plotter draws them: curves as equal
// chords no wider than the chord angle.
#include "plot/hpgl_plot.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "plot/hpgl_parts.hpp"

namespace vmrplot {
namespace {

using hpgl::plus;
using hpgl::radians;
using hpgl::within_range;

constexpr double default_chord = 5, smallest_chord = 0.5, largest_chord = 180;

// The chords of a curve of `sweep` degrees: as many equal chords as keep each within
// the chord angle.
int chords_for(double sweep, double chord) {
    const double chords = std::ceil(std::abs(sweep) / chord - 1e-9);
    return std::max(1, static_cast<int>(chords));
}

double chord_angle(double given) {
    return given == 0 ? smallest_chord : std::clamp(std::abs(given), smallest_chord, largest_chord);
}

}  // namespace

void HpglPlot::circle() {
    const Parameter* p = parameters_;
    if (parameter_count_ < 1 || parameter_count_ > 2) {
        count_not_drawn();
        return;
    }
    // The pen goes up to the circle, draws it whatever its state, and comes back.
    const double radius = current(p[0]);
    const double chord = chord_angle(parameter_count_ == 2 ? p[1].value : default_chord);
    const PlotPoint centre = to_user(pen_at_);
    const int chords = chords_for(360, chord);
    picture_.end_stroke();
    PlotPoint from = on_circle(centre, radius, 0);
    for (int i = 1; i <= chords; ++i) {
        const PlotPoint to = on_circle(centre, radius, 360.0 * i / chords);
        draw_line(from, to);
        from = to;
    }
    picture_.end_stroke();
}

void HpglPlot::arc(bool relative) {
    const Parameter* p = parameters_;
    if (parameter_count_ < 3 || parameter_count_ > 4) {
        count_not_drawn();
        return;
    }
    const PlotPoint start = to_user(pen_at_);
    const PlotPoint given{current(p[0]), current(p[1])};
    const PlotPoint centre = relative ? plus(start, given) : given;
    // Beyond a turn the pen goes round again: once round, and on to the arc's end.
    const double sweep = std::abs(p[2].value) <= 360
                             ? p[2].value
                             : std::copysign(360 + std::fmod(std::abs(p[2].value), 360), p[2].value);
    const double chord = chord_angle(parameter_count_ == 4 ? p[3].value : default_chord);
    const double radius = std::hypot(start.x - centre.x, start.y - centre.y);
    if (radius == 0 || sweep == 0) return;  // no arc to go along
    const double first = std::atan2(start.y - centre.y, start.x - centre.x) * 180 / std::numbers::pi;
    const int chords = chords_for(sweep, chord);
    PlotPoint from = pen_at_;
    for (int i = 1; i <= chords; ++i) {
        const PlotPoint to = on_circle(centre, radius, first + sweep * i / chords);
        if (pen_down_) draw_line(from, to);
        from = to;
    }
    pen_at_ = carriage_ = from;
}

void HpglPlot::rectangle(bool relative, bool filled) {
    const Parameter* p = parameters_;
    if (parameter_count_ != 2) {
        count_not_drawn();
        return;
    }
    const PlotPoint start = to_user(pen_at_);
    const PlotPoint given{current(p[0]), current(p[1])};
    const PlotPoint end = relative ? plus(start, given) : given;
    const PlotPoint corners[] = {pen_at_, within_range(to_plotter({end.x, start.y})), within_range(to_plotter(end)),
                                 within_range(to_plotter({start.x, end.y}))};
    if (pen_ == 0) return;
    if (filled) {
        picture_.fill(corners, 4, pen_);
        return;
    }
    picture_.end_stroke();
    for (int i = 0; i < 4; ++i) draw_line(corners[i], corners[(i + 1) % 4]);
    picture_.end_stroke();
}

void HpglPlot::wedge(bool filled) {
    const Parameter* p = parameters_;
    if (parameter_count_ < 3 || parameter_count_ > 4) {
        count_not_drawn();
        return;
    }
    const double radius = current(p[0]), first = p[1].value, sweep = std::clamp(p[2].value, -360.0, 360.0);
    const double chord = chord_angle(parameter_count_ == 4 ? p[3].value : default_chord);
    if (pen_ == 0 || sweep == 0) return;
    const PlotPoint centre = to_user(pen_at_);
    const bool whole_circle = std::abs(sweep) >= 360;  // a circle, without its radii
    const int chords = chords_for(sweep, chord);
    // At most 720 chords at the smallest chord angle, with the centre and the first point.
    PlotPoint outline[2 + 720];
    std::size_t count = 0;
    if (!whole_circle) outline[count++] = pen_at_;
    for (int i = 0; i <= chords; ++i) outline[count++] = on_circle(centre, radius, first + sweep * i / chords);
    if (filled) {
        picture_.fill(outline, count, pen_);
        return;
    }
    picture_.end_stroke();
    for (std::size_t i = 1; i < count; ++i) draw_line(outline[i - 1], outline[i]);
    if (!whole_circle) draw_line(outline[count - 1], outline[0]);
    picture_.end_stroke();
}

PlotPoint HpglPlot::on_circle(PlotPoint centre, double radius, double degrees) const {
    const double r = radians(degrees);
    return within_range(to_plotter({centre.x + radius * std::cos(r), centre.y + radius * std::sin(r)}));
}

}  // namespace vmrplot
