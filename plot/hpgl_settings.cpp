// The pen state: the pen in hand, P1 and P2, user units, the window, line types and pen
// moves, and the way from user units to plotter units.
#include "plot/hpgl_plot.hpp"

#include <algorithm>
#include <cmath>
#include <iterator>

#include "plot/hpgl_parts.hpp"

namespace vmrplot {
namespace {

using hpgl::default_character_height;
using hpgl::default_character_width;
using hpgl::default_label_terminator;
using hpgl::plus;
using hpgl::within_range;

// Bounds both the pen number from select_pen() and the pen index in set_pen_width(), so
// pen_widths_ needs a place for each number from 0 to 255.
constexpr int highest_pen = 255;
// Comes to 0.35 * 40 = 14 plotter units, the width that PlotPicture leaves out of a stroke's
// attributes.
constexpr double usual_pen_mm = 0.35;

// Where a desktop plotter puts P1 and P2 on a letter-size sheet.
constexpr std::int64_t default_p1x = 250, default_p1y = 596, default_p2x = 10250, default_p2y = 7796;

constexpr double units_per_mm = 40;           // a plotter unit is 0.025 mm
constexpr double default_pattern_length = 4;  // per cent of the distance from P1 to P2

// The dash patterns of line types 1 to 6: down and up in turn, in per cent of the pattern.
struct Pattern {
    int count;
    // Places past count stay zero and are not read; six is also the room in StrokeStyle::dashes,
    // which style() fills from here.
    double parts[6];
};
constexpr Pattern patterns[] = {
    {2, {0, 100}},                  // 1: a dot at the start of each pattern
    {2, {50, 50}},                  // 2
    {2, {70, 30}},                  // 3
    {4, {80, 10, 0, 10}},           // 4: dash and dot
    {4, {70, 10, 10, 10}},          // 5: long and short dash
    {6, {50, 10, 10, 10, 10, 10}},  // 6: long and two short dashes
};

}  // namespace

// The pen in hand stays as it was. The user units need no rescale() after P1 and P2 change, since
// set_defaults() turns scaling off.
void HpglPlot::initialize() {
    picture_.end_stroke();
    pen_at_ = carriage_ = {};
    pen_down_ = false;
    p1x_ = default_p1x;
    p1y_ = default_p1y;
    p2x_ = default_p2x;
    p2y_ = default_p2y;
    set_defaults();
}

// P1, P2, the pen in hand and its position are left alone; initialize() resets the points and the
// position itself.
void HpglPlot::set_defaults() {
    relative_ = false;
    solid_ = true;
    // Type 0 means dots only while solid_ is false, so this zero has no effect until a line type
    // is set.
    line_type_ = 0;
    pattern_length_ = default_pattern_length;
    pattern_in_mm_ = false;
    scaled_ = false;
    picture_.reset_window();
    label_terminator_ = default_label_terminator;
    size_relative_ = false;
    size_width_ = default_character_width;
    size_height_ = default_character_height;
    direction_relative_ = false;
    direction_run_ = 1;
    direction_rise_ = 0;
    label_origin_ = 1;
    slant_ = 0;
    widths_relative_ = false;
    std::fill(std::begin(pen_widths_), std::end(pen_widths_), usual_pen_mm * units_per_mm);
    alternate_set_ = 0;
    shifted_ = false;
}

void HpglPlot::select_pen() {
    // Without a parameter the pen is put away as pen 0, with which draw_line() draws nothing. The
    // clamp keeps pen_ a valid index for style(): 300 becomes 255.
    pen_ = parameter_count_ > 0 ? static_cast<int>(std::clamp<std::int64_t>(parameters_[0].whole, 0, highest_pen)) : 0;
    picture_.end_stroke();  // a new pen starts a new stroke
}

void HpglPlot::set_pen_width() {
    const Parameter* p = parameters_;
    const int count = parameter_count_;
    // A bad width or pen number is counted and leaves the widths as they were; a lone width is
    // meant for all pens.
    if (count > 2 || (count >= 1 && p[0].value < 0) || (count == 2 && (p[1].whole < 0 || p[1].whole > highest_pen))) {
        count_not_drawn();
        return;
    }
    const double diagonal = std::hypot(static_cast<double>(p2x_ - p1x_), static_cast<double>(p2y_ - p1y_));
    double width = usual_pen_mm * units_per_mm;
    // A relative width is turned into plotter units here, once, so moving P1 or P2 later does not
    // change it. With the default points the diagonal is about 12322 units, and 1 per cent gives
    // about 123; an absolute 0.5 mm gives 20.
    if (count >= 1) width = widths_relative_ ? p[0].value / 100 * diagonal : p[0].value * units_per_mm;
    // PW0 is the thinnest line a plotter draws; none is wider than the plotter's range.
    width = std::clamp(width, 1.0, static_cast<double>(hpgl::highest_coordinate));
    if (count == 2) {
        pen_widths_[p[1].whole] = width;
    } else {
        std::fill(std::begin(pen_widths_), std::end(pen_widths_), width);
    }
    picture_.end_stroke();
}

void HpglPlot::set_width_unit() {
    const std::int64_t unit = parameter_count_ == 0 ? 0 : parameters_[0].whole;
    if (parameter_count_ > 1 || (unit != 0 && unit != 1)) {
        count_not_drawn();
        return;
    }
    // Governs only how later widths are read; those already in pen_widths_ are plotter units and
    // stay.
    widths_relative_ = unit == 1;
}

void HpglPlot::set_scaling_points() {
    const Parameter* p = parameters_;
    if (parameter_count_ == 0) {
        p1x_ = default_p1x;
        p1y_ = default_p1y;
        p2x_ = default_p2x;
        p2y_ = default_p2y;
    } else if (parameter_count_ == 2 || parameter_count_ == 4) {
        const std::int64_t x = within_range(p[0].whole), y = within_range(p[1].whole);
        // P2 must be worked out while p1x_ and p1y_ still hold the old P1. From the default
        // points, a new P1 of 1000,1000 puts P2 at 11000,8200.
        if (parameter_count_ == 2) {  // P2 keeps its place against P1
            p2x_ = within_range(p2x_ + x - p1x_);
            p2y_ = within_range(p2y_ + y - p1y_);
        } else {
            p2x_ = within_range(p[2].whole);
            p2y_ = within_range(p[3].whole);
        }
        p1x_ = x;
        p1y_ = y;
    } else {
        count_not_drawn();
        return;
    }
    // P1 and P2 never coincide in a direction: a plotter moves P2 on by a unit.
    if (p2x_ == p1x_) p2x_ = p1x_ + 1;
    // With a width and height other than zero, the scales that rescale() derives from them are not
    // zero either, and to_user() can divide by them.
    if (p2y_ == p1y_) p2y_ = p1y_ + 1;
    rescale();
}

void HpglPlot::set_scaling() {
    const Parameter* p = parameters_;
    const int count = parameter_count_;
    if (count == 0) {
        scaled_ = false;
        return;
    }
    const int type = count >= 5 ? static_cast<int>(p[4].whole) : 0;
    // Six or seven parameters go only with type 1, whose last two place the spare room. Types 0
    // and 1 need two different ends on each axis, because rescale() divides by the span; type 2
    // needs factors other than zero, because to_user() divides by them.
    const bool valid =
        (count == 4 || count == 5 || count == 7 || (count == 6 && type == 1)) &&
        (type == 0 || type == 1 || type == 2) && (count <= 5 || type == 1) &&
        (type == 2 ? p[1].value != 0 && p[3].value != 0 : p[0].value != p[1].value && p[2].value != p[3].value);
    if (!valid) {
        count_not_drawn();
        return;
    }
    scaled_ = true;
    scaling_type_ = type;
    // The parameters are kept as given, so that set_scaling_points() can have the mapping rebuilt
    // when P1 or P2 moves.
    for (int i = 0; i < 4; ++i) scaling_[i] = p[i].value;
    scaling_left_ = count >= 6 ? std::clamp(p[5].value, 0.0, 100.0) : 50;
    scaling_bottom_ = count >= 7 ? std::clamp(p[6].value, 0.0, 100.0) : 50;
    rescale();
}

// The user units' mapping from the SC parameters and the scaling points.
void HpglPlot::rescale() {
    if (!scaled_) return;
    const double width = static_cast<double>(p2x_ - p1x_), height = static_cast<double>(p2y_ - p1y_);
    const double x_min = scaling_[0], y_min = scaling_[2];
    // Here the second and fourth parameters are plotter units per user unit: the first and third
    // land on P1, and P2 plays no part.
    if (scaling_type_ == 2) {
        scale_x_ = scaling_[1];
        scale_y_ = scaling_[3];
        offset_x_ = static_cast<double>(p1x_) - x_min * scale_x_;
        offset_y_ = static_cast<double>(p1y_) - y_min * scale_y_;
        return;
    }
    const double x_span = scaling_[1] - x_min, y_span = scaling_[3] - y_min;
    scale_x_ = width / x_span;
    scale_y_ = height / y_span;
    double spare_x = 0, spare_y = 0;
    if (scaling_type_ == 1) {
        // The smaller scale serves both axes, each keeping its own sign so that a mirrored axis
        // stays mirrored. With 0 to 100 on both axes and the default points, the scales 100 and 72
        // both become 72; x then leaves 2800 units spare, and at 50 per cent user 0 falls at 250 +
        // 1400 = 1650.
        const double size = std::min(std::abs(scale_x_), std::abs(scale_y_));
        scale_x_ = std::copysign(size, scale_x_);
        scale_y_ = std::copysign(size, scale_y_);
        spare_x = (width - scale_x_ * x_span) * scaling_left_ / 100;
        spare_y = (height - scale_y_ * y_span) * scaling_bottom_ / 100;
    }
    offset_x_ = static_cast<double>(p1x_) + spare_x - x_min * scale_x_;
    offset_y_ = static_cast<double>(p1y_) + spare_y - y_min * scale_y_;
}

void HpglPlot::set_window() {
    const Parameter* p = parameters_;
    if (parameter_count_ == 0) {
        picture_.reset_window();
    } else if (parameter_count_ == 4) {
        // PlotPicture::set_window() does not end the open stroke itself. It does sort the edges,
        // so the corners may come in either order.
        picture_.end_stroke();
        picture_.set_window(within_range(p[0].whole), within_range(p[1].whole), within_range(p[2].whole),
                            within_range(p[3].whole));
    } else {
        count_not_drawn();
    }
}

void HpglPlot::set_line_type() {
    const Parameter* p = parameters_;
    const int count = parameter_count_;
    if (count == 0) {
        // The line type and pattern length are kept, but style() does not look at them while
        // solid_ is set.
        solid_ = true;
        return;
    }
    const std::int64_t type = p[0].whole;
    const bool mode_valid = count < 3 || p[2].whole == 0 || p[2].whole == 1;
    if (type < -6 || type > 6 || count > 3 || !mode_valid || (count >= 2 && p[1].value <= 0)) {
        count_not_drawn();
        return;
    }
    solid_ = false;
    line_type_ = static_cast<int>(type);
    // A type given alone keeps the earlier length and its unit; a length without a mode is in per
    // cent again.
    if (count >= 2) {
        pattern_length_ = p[1].value;
        pattern_in_mm_ = count == 3 && p[2].whole == 1;
    }
}

void HpglPlot::move(Parameter x, Parameter y) {
    PlotPoint to;
    if (scaled_) {
        // A relative move is a distance, so it takes the scale without the offset; an absolute one
        // goes through to_plotter() and takes both.
        to = relative_ ? plus(pen_at_, {x.value * scale_x_, y.value * scale_y_}) : to_plotter({x.value, y.value});
    } else {
        const PlotPoint given{static_cast<double>(x.whole), static_cast<double>(y.whole)};
        to = relative_ ? plus(pen_at_, given) : given;
    }
    to = within_range(to);
    // The line must be drawn before pen_at_ is overwritten, as it starts there.
    if (pen_down_) draw_line(pen_at_, to);
    pen_at_ = carriage_ = to;
}

double HpglPlot::current(Parameter parameter) const {
    return scaled_ ? parameter.value : static_cast<double>(parameter.whole);
}

PlotPoint HpglPlot::to_plotter(PlotPoint user) const {
    if (!scaled_) return user;
    return {user.x * scale_x_ + offset_x_, user.y * scale_y_ + offset_y_};
}

// The inverse of to_plotter(); the checks in set_scaling() and set_scaling_points() keep the
// divisors from being zero.
PlotPoint HpglPlot::to_user(PlotPoint plotter) const {
    if (!scaled_) return plotter;
    return {(plotter.x - offset_x_) / scale_x_, (plotter.y - offset_y_) / scale_y_};
}

void HpglPlot::draw_line(PlotPoint from, PlotPoint to) {
    if (pen_ != 0) picture_.line(from, to, style());
}

StrokeStyle HpglPlot::style() const {
    StrokeStyle style;
    style.pen = pen_;
    style.width = pen_widths_[pen_];
    if (solid_) return style;
    if (line_type_ == 0) {
        style.dots = true;
        return style;
    }
    // Worked out anew for each line, so a pattern in per cent follows P1 and P2. By default it is
    // 4 per cent of about 12322, or 493 units, and type 2 then has dashes and gaps of about 246
    // each.
    const double length =
        pattern_in_mm_
            ? pattern_length_ * units_per_mm
            : pattern_length_ / 100 * std::hypot(static_cast<double>(p2x_ - p1x_), static_cast<double>(p2y_ - p1y_));
    const Pattern& pattern = patterns[std::abs(line_type_) - 1];
    style.dash_count = pattern.count;
    for (int i = 0; i < pattern.count; ++i) style.dashes[i] = pattern.parts[i] / 100 * length;
    // A negative type shares the pattern of its positive twin, but PlotPicture::line() fits a
    // whole number of patterns into each line.
    style.adaptive = line_type_ < 0;
    return style;
}

}  // namespace vmrplot
