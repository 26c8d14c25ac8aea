// Labels: the characters' size, the direction and origin of a label, and its
// characters laid out in cells, as runs of text handed to the picture.
#include "plot/hpgl_plot.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "plot/hpgl_parts.hpp"

namespace vmrplot {
namespace {

using hpgl::default_character_height;
using hpgl::default_character_width;
using hpgl::plus;
using hpgl::radians;
using hpgl::times;
using hpgl::within_range;

constexpr std::uint8_t carriage_return = 13, line_feed_byte = 10, backspace = 8, delete_byte = 127;
constexpr std::uint8_t shift_out = 14, shift_in = 15;  // to the alternate set and back
constexpr double units_per_cm = 400;                                            // a plotter unit is 0.025 mm
constexpr double default_relative_width = 0.75, default_relative_height = 1.5;  // per cent of P2 - P1
constexpr double cell_widths = 1.5, cell_heights = 2;                           // a character's cell, in characters
constexpr double steepest_slant = 1000;  // tan 89.94 degrees: any steeper leans the letters flat

}  // namespace

void HpglPlot::set_size(bool relative) {
    const Parameter* p = parameters_;
    if (parameter_count_ != 0 && parameter_count_ != 2) {
        count_not_drawn();
        return;
    }
    size_relative_ = relative;
    if (parameter_count_ == 0) {
        size_width_ = relative ? default_relative_width : default_character_width;
        size_height_ = relative ? default_relative_height : default_character_height;
        return;
    }
    // A negative size mirrors the characters, which the picture does not: it draws them
    // the right way round and says so.
    if (p[0].value < 0 || p[1].value < 0) count_not_drawn();
    size_width_ = std::abs(p[0].value);
    size_height_ = std::abs(p[1].value);
}

void HpglPlot::set_direction(bool relative) {
    const Parameter* p = parameters_;
    if (parameter_count_ == 0) {
        direction_relative_ = relative;
        direction_run_ = 1;
        direction_rise_ = 0;
    } else if (parameter_count_ == 2 && (p[0].value != 0 || p[1].value != 0)) {
        direction_relative_ = relative;
        direction_run_ = p[0].value;
        direction_rise_ = p[1].value;
    } else {
        count_not_drawn();
    }
}

void HpglPlot::set_label_origin() {
    const std::int64_t origin = parameter_count_ == 0 ? 1 : parameters_[0].whole;
    if (parameter_count_ > 1 || origin < 1 || origin > 19 || origin == 10) {
        count_not_drawn();
        return;
    }
    label_origin_ = static_cast<int>(origin);
}

void HpglPlot::set_alternate_set() {
    if (parameter_count_ > 1) {
        count_not_drawn();
        return;
    }
    alternate_set_ = parameter_count_ == 0 ? 0 : parameters_[0].whole;
}

void HpglPlot::set_slant() {
    if (parameter_count_ > 1) {
        count_not_drawn();
        return;
    }
    const double given = parameter_count_ == 0 ? 0 : parameters_[0].value;
    // A steeper slant is drawn at the steepest, and said.
    if (std::abs(given) > steepest_slant) count_not_drawn();
    slant_ = std::clamp(given, -steepest_slant, steepest_slant);
}

void HpglPlot::character_plot() {
    const Parameter* p = parameters_;
    if (parameter_count_ == 0) {  // a carriage return and a line feed
        carriage_ = within_range(plus(carriage_, line_feed()));
        pen_at_ = carriage_;
    } else if (parameter_count_ == 2) {
        pen_at_ = within_range(plus(pen_at_, plus(times(advance(), p[0].value), times(line_feed(), -p[1].value))));
    } else {
        count_not_drawn();
    }
    picture_.end_stroke();
}

void HpglPlot::begin_label() {
    reading_ = Reading::label;
    label_start_ = pen_at_;
    run_count_ = 0;
    alternate_counted_ = false;
}

void HpglPlot::take_label_byte(std::uint8_t byte) {
    if (byte == label_terminator_) {
        end_label();
        reading_ = Reading::between;
        return;
    }
    switch (byte) {
    case carriage_return:
        draw_run();
        pen_at_ = carriage_;
        return;
    case line_feed_byte:
        draw_run();
        carriage_ = within_range(plus(carriage_, line_feed()));
        pen_at_ = within_range(plus(pen_at_, line_feed()));
        return;
    case backspace:
        draw_run();
        pen_at_ = within_range(plus(pen_at_, times(advance(), -1)));
        return;
    case shift_out: shifted_ = true; return;
    case shift_in: shifted_ = false; return;
    default: break;
    }
    if (byte < 32 || byte == delete_byte) return;  // no character to draw
    if (shifted_ && alternate_set_ != 0 && !alternate_counted_) {
        count_not_drawn('C', 'A');  // drawn from the standard set
        alternate_counted_ = true;
    }
    if (run_count_ == 0) run_at_ = pen_at_;
    run_text_[run_count_++] = byte;
    pen_at_ = within_range(plus(pen_at_, advance()));
    if (run_count_ == longest_run) draw_run();
}

// The characters since the last move of the carriage, placed by the label origin.
void HpglPlot::draw_run() {
    if (run_count_ == 0) return;
    if (pen_ != 0) {
        const double width = cell_width(), height = cell_height();
        const int origin = label_origin_ % 10, column = (origin - 1) / 3, row = (origin - 1) % 3;
        const bool offset = label_origin_ > 10;  // 11 to 19 keep half a character away
        // The run's characters and the spaces between them, not the space after the last.
        const double length = static_cast<double>(run_count_) * cell_widths * width - (cell_widths - 1) * width;
        double along = column == 0 ? 0 : column == 1 ? -length / 2 : -length;
        double across = row == 0 ? 0 : row == 1 ? -height / 2 : -height;
        if (offset) {
            along += column == 0 ? width / 2 : column == 2 ? -width / 2 : 0;
            across += row == 0 ? height / 2 : row == 2 ? -height / 2 : 0;
        }
        const double angle = label_angle(), r = radians(angle);
        const PlotPoint shift{along * std::cos(r) - across * std::sin(r), along * std::sin(r) + across * std::cos(r)};
        LabelRun run;
        run.at = within_range(plus(run_at_, shift));
        run.angle = angle;
        run.cell = cell_widths * width;
        run.width = width;
        run.slant = slant_;
        run.height = height;
        run.text = run_text_;
        run.count = run_count_;
        run.pen = pen_;
        picture_.label(run);
    }
    run_count_ = 0;
}

void HpglPlot::end_label() {
    draw_run();
    // After a label that stands elsewhere than to the right of the pen, the pen goes back.
    if (label_origin_ != 1) pen_at_ = label_start_;
}

double HpglPlot::cell_width() const {
    return size_relative_ ? size_width_ / 100 * std::abs(static_cast<double>(p2x_ - p1x_)) : size_width_ * units_per_cm;
}

double HpglPlot::cell_height() const {
    return size_relative_ ? size_height_ / 100 * std::abs(static_cast<double>(p2y_ - p1y_))
                          : size_height_ * units_per_cm;
}

double HpglPlot::label_angle() const {
    const double run = direction_relative_ ? direction_run_ * static_cast<double>(p2x_ - p1x_) : direction_run_;
    const double rise = direction_relative_ ? direction_rise_ * static_cast<double>(p2y_ - p1y_) : direction_rise_;
    return std::atan2(rise, run) * 180 / std::numbers::pi;
}

PlotPoint HpglPlot::advance() const {
    const double r = radians(label_angle());
    return times({std::cos(r), std::sin(r)}, cell_widths * cell_width());
}

PlotPoint HpglPlot::line_feed() const {
    const double r = radians(label_angle());
    return times({std::sin(r), -std::cos(r)}, cell_heights * cell_height());
}

}  // namespace vmrplot
