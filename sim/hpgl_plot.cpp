#include "sim/hpgl_plot.hpp"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <string_view>

namespace vmrsim {
namespace {

constexpr std::uint8_t end_of_file_mark = 26;
constexpr std::uint8_t default_label_terminator = 3;  // ETX
constexpr std::int64_t lowest_coordinate = -(std::int64_t{1} << 23);
constexpr std::int64_t highest_coordinate = (std::int64_t{1} << 23) - 1;
constexpr std::int64_t number_ceiling = std::int64_t{1} << 40;  // far past any coordinate
constexpr int highest_pen = 255;

bool is_letter(std::uint8_t byte) { return (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z'); }
char upper(std::uint8_t byte) { return static_cast<char>(byte >= 'a' && byte <= 'z' ? byte - 'a' + 'A' : byte); }
std::int64_t coordinate(std::int64_t value) { return std::clamp(value, lowest_coordinate, highest_coordinate); }

// Pens as a plotter's carousel holds them, from pen 1 on.
const char* const pen_colours[] = {"#000000", "#d00000", "#008000", "#c0a000",
                                   "#0000d0", "#c000c0", "#00a0a0", "#804000"};

}  // namespace

void HpglPlot::take(std::uint8_t byte) {
    if (byte == end_of_file_mark) {
        finish();
        return;
    }
    switch (reading_) {
    case Reading::between:
        if (is_letter(byte)) {
            mnemonic_[0] = upper(byte);
            reading_ = Reading::mnemonic;
        }
        return;
    case Reading::mnemonic:
        if (!is_letter(byte)) {
            reading_ = Reading::between;  // not a command: dropped
            return;
        }
        mnemonic_[1] = upper(byte);
        start_command();
        return;
    case Reading::label:
        if (byte == label_terminator_) reading_ = Reading::between;
        return;
    case Reading::label_terminator:
        label_terminator_ = byte == ';' ? default_label_terminator : byte;
        reading_ = Reading::between;
        return;
    case Reading::parameters: break;
    }

    if (byte >= '0' && byte <= '9') {
        const int digit = byte - '0';
        if (!number_in_fraction_) {
            number_whole_ = std::min(number_whole_ * 10 + digit, number_ceiling);
        } else if (!number_fraction_seen_) {
            number_rounds_up_ = digit >= 5;  // the first decimal alone decides the rounding
            number_fraction_seen_ = true;
        }
        number_has_digit_ = true;
    } else if (byte == '+' || byte == '-') {
        end_number();  // a sign begins the next number
        number_negative_ = byte == '-';
    } else if (byte == '.') {
        if (number_in_fraction_) end_number();
        number_in_fraction_ = true;
    } else if (byte == ';') {
        end_number();
        end_command();
    } else if (is_letter(byte)) {
        end_number();
        end_command();
        mnemonic_[0] = upper(byte);
        reading_ = Reading::mnemonic;
    } else {
        end_number();  // a comma, a blank, a line end, or a byte that means nothing here
    }
}

void HpglPlot::finish() {
    if (reading_ == Reading::parameters) {
        end_number();
        end_command();
    }
    reading_ = Reading::between;
}

void HpglPlot::start_command() {
    reading_ = Reading::parameters;
    const std::string_view name(mnemonic_, 2);
    if (name == "IN") {
        initialize();
    } else if (name == "PU") {
        pen_down_ = false;
        end_stroke();
    } else if (name == "PD") {
        pen_down_ = true;
    } else if (name == "PA") {
        relative_ = false;
    } else if (name == "PR") {
        relative_ = true;
    } else if (name == "LB") {
        reading_ = Reading::label;
    } else if (name == "DT") {
        reading_ = Reading::label_terminator;
    }
}

void HpglPlot::end_number() {
    if (number_has_digit_) {
        const std::int64_t magnitude = number_whole_ + (number_rounds_up_ ? 1 : 0);
        take_parameter(number_negative_ ? -magnitude : magnitude);
    }
    number_has_digit_ = number_negative_ = false;
    number_in_fraction_ = number_fraction_seen_ = number_rounds_up_ = false;
    number_whole_ = 0;
}

void HpglPlot::take_parameter(std::int64_t value) {
    const std::string_view name(mnemonic_, 2);
    if (name == "PU" || name == "PD" || name == "PA" || name == "PR") {
        if (!have_x_) {
            x_parameter_ = value;
            have_x_ = true;
        } else {
            have_x_ = false;
            move(x_parameter_, value);
        }
    } else if (name == "SP" && !have_pen_parameter_) {
        pen_parameter_ = value;
        have_pen_parameter_ = true;
    }
}

void HpglPlot::end_command() {
    if (std::string_view(mnemonic_, 2) == "SP") {
        pen_ = have_pen_parameter_ ? static_cast<int>(std::clamp<std::int64_t>(pen_parameter_, 0, highest_pen)) : 0;
        end_stroke();  // a new pen starts a new stroke
    }
    have_x_ = false;  // a lone x at the end has no y: ignored
    have_pen_parameter_ = false;
    reading_ = Reading::between;
}

void HpglPlot::move(std::int64_t x, std::int64_t y) {
    const std::int64_t to_x = coordinate(relative_ ? x_ + x : x);
    const std::int64_t to_y = coordinate(relative_ ? y_ + y : y);
    if (pen_down_ && pen_ != 0) {
        if (!stroke_open_) {
            drawn_ += "<path stroke=\"";
            drawn_ += pen_colours[(pen_ - 1) % 8];
            drawn_ += "\" d=\"";
            draw_point(x_, y_, true);
            stroke_open_ = true;
        }
        draw_point(to_x, to_y, false);
    }
    x_ = to_x;
    y_ = to_y;
}

void HpglPlot::draw_point(std::int64_t x, std::int64_t y, bool first) {
    char piece[48];
    std::snprintf(piece, sizeof piece, "%s%" PRId64 " %" PRId64, first ? "M " : " L ", x, -y);
    drawn_ += piece;
    left_ = drew_ ? std::min(left_, x) : x;
    right_ = drew_ ? std::max(right_, x) : x;
    bottom_ = drew_ ? std::min(bottom_, y) : y;
    top_ = drew_ ? std::max(top_, y) : y;
    drew_ = true;
}

void HpglPlot::end_stroke() {
    if (stroke_open_) drawn_ += "\"/>\n";
    stroke_open_ = false;
}

void HpglPlot::initialize() {
    x_ = y_ = 0;
    pen_down_ = relative_ = false;
    end_stroke();
    label_terminator_ = default_label_terminator;
}

std::string HpglPlot::svg_head() const {
    const std::int64_t stroke_width = std::max<std::int64_t>(1, (std::max(right_ - left_, top_ - bottom_) + 100) / 200);
    const std::int64_t view_x = left_ - stroke_width, view_y = -top_ - stroke_width;
    const std::int64_t view_width = right_ - left_ + 2 * stroke_width, view_height = top_ - bottom_ + 2 * stroke_width;

    std::string out;
    char piece[256];
    // Sizes in millimetres, exactly: a plotter unit is 0.025 mm.
    std::snprintf(piece, sizeof piece,
                  "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                  "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%" PRId64 ".%03" PRId64 "mm\" height=\"%" PRId64
                  ".%03" PRId64 "mm\" viewBox=\"%" PRId64 " %" PRId64 " %" PRId64 " %" PRId64 "\">\n",
                  view_width * 25 / 1000, view_width * 25 % 1000, view_height * 25 / 1000, view_height * 25 % 1000,
                  view_x, view_y, view_width, view_height);
    out += piece;
    std::snprintf(piece, sizeof piece,
                  "<g fill=\"none\" stroke-width=\"%" PRId64 "\" stroke-linecap=\"round\" stroke-linejoin=\"round\">\n",
                  stroke_width);
    out += piece;
    return out;
}

std::string HpglPlot::svg_tail() const { return std::string(stroke_open_ ? "\"/>\n" : "") + "</g>\n</svg>\n"; }

}  // namespace vmrsim
