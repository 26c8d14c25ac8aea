#include "plot/plot_picture.hpp"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <numbers>
#include <string_view>
#include <vector>

namespace vmrplot {
namespace {

constexpr std::int64_t lowest_coordinate = -(std::int64_t{1} << 23);
constexpr std::int64_t highest_coordinate = (std::int64_t{1} << 23) - 1;

// Pens as a plotter's carousel holds them, from pen 1 on.
const char* const pen_colours[] = {"#000000", "#d00000", "#008000", "#c0a000",
                                   "#0000d0", "#c000c0", "#00a0a0", "#804000"};

const char* colour_of(int pen) { return pen_colours[(std::max(pen, 1) - 1) % 8]; }

// A label's capitals are this share of its font size in a usual monospaced face, and
// each character's advance this share.
constexpr double capital_share = 0.7;
constexpr double advance_share = 0.6;
// How far below the baseline a label's letters reach, as a share of its capitals' height.
constexpr double descent_share = 0.25;

std::int64_t whole_of(double value) {
    return std::clamp<std::int64_t>(std::llround(value), lowest_coordinate, highest_coordinate);
}

// A number as short as it can be written with at most `decimals` decimals.
void append_number(std::string& out, double value, int decimals) {
    char text[48];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    std::string_view shown(text);
    if (shown.find('.') != std::string_view::npos) {
        while (shown.back() == '0') shown.remove_suffix(1);
        if (shown.back() == '.') shown.remove_suffix(1);
    }
    if (shown == "-0") shown = "0";
    out += shown;
}

void append_whole(std::string& out, std::int64_t value) {
    char text[24];
    std::snprintf(text, sizeof text, "%" PRId64, value);
    out += text;
}

// A label's byte as XML text: the markup characters escaped, the upper half of the
// character set as the Latin-1 letters it stands for.
void append_label_byte(std::string& out, std::uint8_t byte) {
    if (byte == '&') {
        out += "&amp;";
    } else if (byte == '<') {
        out += "&lt;";
    } else if (byte == '>') {
        out += "&gt;";
    } else if (byte < 0x80) {
        out += static_cast<char>(byte);
    } else {
        out += static_cast<char>(0xC0 | (byte >> 6));
        out += static_cast<char>(0x80 | (byte & 0x3F));
    }
}

struct Box {
    double left, bottom, right, top;
};

// The part of the line from a to b inside the box (Liang and Barsky): false if none is.
// `start_cut` and `end_cut` tell whether an end was moved to the box's edge.
bool clip_line(const Box& box, PlotPoint& a, PlotPoint& b, bool& start_cut, bool& end_cut) {
    const double dx = b.x - a.x, dy = b.y - a.y;
    double enter = 0, leave = 1;
    const double p[] = {-dx, dx, -dy, dy};
    const double q[] = {a.x - box.left, box.right - a.x, a.y - box.bottom, box.top - a.y};
    for (int i = 0; i < 4; ++i) {
        if (p[i] == 0) {
            if (q[i] < 0) return false;
            continue;
        }
        const double t = q[i] / p[i];
        if (p[i] < 0) {
            enter = std::max(enter, t);
        } else {
            leave = std::min(leave, t);
        }
    }
    start_cut = enter > 0;
    end_cut = leave < 1;
    // A line that only touches the box leaves nothing in it; a dot inside it stays.
    if (enter > leave || (enter == leave && (start_cut || end_cut))) return false;
    const PlotPoint from = a;
    if (start_cut) a = {from.x + enter * dx, from.y + enter * dy};
    if (end_cut) b = {from.x + leave * dx, from.y + leave * dy};
    return true;
}

// The polygon cut to the box (Sutherland and Hodgman), one edge of the box at a time;
// `kept` is room for the work.
void clip_polygon(const Box& box, std::vector<PlotPoint>& points, std::vector<PlotPoint>& kept) {
    for (int edge = 0; edge < 4 && !points.empty(); ++edge) {
        auto inside = [&](PlotPoint p) {
            switch (edge) {
            case 0: return p.x >= box.left;
            case 1: return p.x <= box.right;
            case 2: return p.y >= box.bottom;
            default: return p.y <= box.top;
            }
        };
        auto crossing = [&](PlotPoint a, PlotPoint b) {
            const bool vertical_edge = edge < 2;
            const double at = edge == 0 ? box.left : edge == 1 ? box.right : edge == 2 ? box.bottom : box.top;
            const double t = vertical_edge ? (at - a.x) / (b.x - a.x) : (at - a.y) / (b.y - a.y);
            return vertical_edge ? PlotPoint{at, a.y + t * (b.y - a.y)} : PlotPoint{a.x + t * (b.x - a.x), at};
        };
        kept.clear();
        for (std::size_t i = 0; i < points.size(); ++i) {
            const PlotPoint current = points[i], previous = points[(i + points.size() - 1) % points.size()];
            if (inside(current)) {
                if (!inside(previous)) kept.push_back(crossing(previous, current));
                kept.push_back(current);
            } else if (inside(previous)) {
                kept.push_back(crossing(previous, current));
            }
        }
        points.swap(kept);
    }
}

}  // namespace

void PlotPicture::set_window(std::int64_t left, std::int64_t bottom, std::int64_t right, std::int64_t top) {
    windowed_ = true;
    window_left_ = std::min(left, right);
    window_right_ = std::max(left, right);
    window_bottom_ = std::min(bottom, top);
    window_top_ = std::max(bottom, top);
    window_clip_ = false;
}

void PlotPicture::reset_window() {
    windowed_ = false;
    window_clip_ = false;
}

void PlotPicture::line(PlotPoint from, PlotPoint to, const StrokeStyle& style) {
    bool start_cut = false, end_cut = false;
    if (windowed_) {
        const Box box{static_cast<double>(window_left_), static_cast<double>(window_bottom_),
                      static_cast<double>(window_right_), static_cast<double>(window_top_)};
        if (!clip_line(box, from, to, start_cut, end_cut)) {
            end_stroke();
            return;
        }
    }
    const Whole a{whole_of(from.x), whole_of(from.y)}, b{whole_of(to.x), whole_of(to.y)};
    // What the window leaves of a line may be a point only, where the stroke already is.
    if ((start_cut || end_cut) && a == b && stroke_open_ && last_ == a) {
        end_stroke();
        return;
    }

    if (style.dots) {
        if (stroke_open_) end_stroke();
        if (!start_cut && !(dotted_ && last_dot_ == a)) dot(a, style);
        if (!end_cut) dot(b, style);
        return;
    }
    dotted_ = false;
    if (style.adaptive && style.dash_count > 0) {
        // The line holds a whole number of patterns, each stretched or shrunk to fit.
        double pattern = 0;
        for (int i = 0; i < style.dash_count; ++i) pattern += style.dashes[i];
        const double length = std::hypot(to.x - from.x, to.y - from.y);
        const double patterns = pattern > 0 ? std::max(1.0, std::round(length / pattern)) : 1.0;
        end_stroke();
        open_stroke(style, pattern > 0 && length > 0 ? length / (patterns * pattern) : 1.0);
        add_point(a, true);
        add_point(b, false);
        end_stroke();
        return;
    }
    if (!(stroke_open_ && stroke_style_ == style && last_ == a)) {
        end_stroke();
        open_stroke(style, 1.0);
        add_point(a, true);
    }
    add_point(b, false);
    last_ = b;
    if (end_cut) end_stroke();  // the pen left the window
}

void PlotPicture::end_stroke() {
    if (stroke_open_) drawn_ += "\"/>\n";
    stroke_open_ = false;
    dotted_ = false;
}

void PlotPicture::append_width(double width) {
    widest_ = std::max(widest_, width);
    if (width == usual_pen_width) return;
    drawn_ += "\" stroke-width=\"";
    append_number(drawn_, width, 1);
}

void PlotPicture::open_stroke(const StrokeStyle& style, double dash_scale) {
    drawn_ += "<path stroke=\"";
    drawn_ += colour_of(style.pen);
    append_width(style.width);
    if (style.dash_count > 0) {
        drawn_ += "\" stroke-dasharray=\"";
        for (int i = 0; i < style.dash_count; ++i) {
            if (i > 0) drawn_ += ' ';
            append_number(drawn_, style.dashes[i] * dash_scale, 1);
        }
    }
    drawn_ += "\" d=\"";
    stroke_open_ = true;
    stroke_style_ = style;
}

void PlotPicture::add_point(Whole point, bool first) {
    drawn_ += first ? "M " : " L ";
    append_whole(drawn_, point.x);
    drawn_ += ' ';
    append_whole(drawn_, -point.y);
    take_extent(point.x, point.y);
}

// A dot is a line of no length: its round ends make it a dot of the pen's width.
void PlotPicture::dot(Whole point, const StrokeStyle& style) {
    drawn_ += "<path stroke=\"";
    drawn_ += colour_of(style.pen);
    append_width(style.width);
    drawn_ += "\" d=\"";
    add_point(point, true);
    add_point(point, false);
    drawn_ += "\"/>\n";
    dotted_ = true;
    last_dot_ = point;
}

void PlotPicture::fill(const PlotPoint* points, std::size_t count, int pen) {
    end_stroke();
    std::vector<PlotPoint>& area = fill_area_;
    area.assign(points, points + count);
    if (windowed_)
        clip_polygon({static_cast<double>(window_left_), static_cast<double>(window_bottom_),
                      static_cast<double>(window_right_), static_cast<double>(window_top_)},
                     area, fill_kept_);
    std::vector<Whole>& corners = fill_corners_;
    corners.clear();
    for (const PlotPoint& point : area) {
        const Whole corner{whole_of(point.x), whole_of(point.y)};
        if (corners.empty() || !(corners.back() == corner)) corners.push_back(corner);
    }
    while (corners.size() > 1 && corners.back() == corners.front()) corners.pop_back();
    if (corners.size() < 3) return;
    drawn_ += "<path fill=\"";
    drawn_ += colour_of(pen);
    drawn_ += "\" stroke=\"none\" d=\"";
    for (std::size_t i = 0; i < corners.size(); ++i) add_point(corners[i], i == 0);
    drawn_ += " Z\"/>\n";
}

void PlotPicture::label(const LabelRun& run) {
    if (run.count == 0 || !(run.height > 0) || !(run.width > 0)) return;  // characters of no size show nothing
    end_stroke();
    const double radians = run.angle * std::numbers::pi / 180;
    const double along_x = std::cos(radians), along_y = std::sin(radians);
    const double length = run.cell * static_cast<double>(run.count);

    // The run's box: its cells, from a little below the baseline to the capitals' top,
    // leaning with the characters.
    Box box{run.at.x, run.at.y, run.at.x, run.at.y};
    for (const double start : {0.0, length}) {
        for (const double across : {-descent_share * run.height, run.height}) {
            const double along = start + run.slant * across;
            const double x = run.at.x + along * along_x - across * along_y;
            const double y = run.at.y + along * along_y + across * along_x;
            box = {std::min(box.left, x), std::min(box.bottom, y), std::max(box.right, x), std::max(box.top, y)};
        }
    }
    bool clipped = false;
    if (windowed_) {
        const Box shown{std::max(box.left, static_cast<double>(window_left_)),
                        std::max(box.bottom, static_cast<double>(window_bottom_)),
                        std::min(box.right, static_cast<double>(window_right_)),
                        std::min(box.top, static_cast<double>(window_top_))};
        if (shown.left > shown.right || shown.bottom > shown.top) return;  // wholly outside
        clipped = shown.left > box.left || shown.bottom > box.bottom || shown.right < box.right || shown.top < box.top;
        box = shown;
    }
    take_extent(whole_of(box.left), whole_of(box.bottom));
    take_extent(whole_of(box.right), whole_of(box.top));

    if (clipped && !window_clip_) {
        ++clips_;
        window_clip_ = true;
        drawn_ += "<clipPath id=\"window";
        append_whole(drawn_, clips_);
        drawn_ += "\"><rect x=\"";
        append_whole(drawn_, window_left_);
        drawn_ += "\" y=\"";
        append_whole(drawn_, -window_top_);
        drawn_ += "\" width=\"";
        append_whole(drawn_, window_right_ - window_left_);
        drawn_ += "\" height=\"";
        append_whole(drawn_, window_top_ - window_bottom_);
        drawn_ += "\"/></clipPath>\n";
    }
    // A clip path is taken in the coordinates of the element that names it, so it goes on
    // a group round the text, which the text's rotation does not turn.
    if (clipped) {
        drawn_ += "<g clip-path=\"url(#window";
        append_whole(drawn_, clips_);
        drawn_ += ")\">";
    }
    // The text in the run's own frame: the first cell at 0,0, the baseline along x, the
    // glyphs narrowed or widened from the face's advance to the character's width.
    const double font_size = run.height / capital_share;
    const double x_scale = run.width / (advance_share * font_size);
    drawn_ += "<text fill=\"";
    drawn_ += colour_of(run.pen);
    drawn_ += "\" font-size=\"";
    append_number(drawn_, font_size, 1);
    drawn_ += "\" transform=\"translate(";
    append_whole(drawn_, whole_of(run.at.x));
    drawn_ += ' ';
    append_whole(drawn_, -whole_of(run.at.y));
    drawn_ += ')';
    if (run.angle != 0) {
        drawn_ += " rotate(";
        append_number(drawn_, -run.angle, 3);
        drawn_ += ')';
    }
    if (run.slant != 0) {
        drawn_ += " skewX(";
        append_number(drawn_, -std::atan(run.slant) * 180 / std::numbers::pi, 3);
        drawn_ += ')';
    }
    drawn_ += " scale(";
    append_number(drawn_, x_scale, 4);
    drawn_ += " 1)\" x=\"";
    for (std::size_t i = 0; i < run.count; ++i) {
        if (i > 0) drawn_ += ' ';
        append_number(drawn_, static_cast<double>(i) * run.cell / x_scale, 1);
    }
    drawn_ += "\" font-family=\"monospace\" xml:space=\"preserve\">";
    for (std::size_t i = 0; i < run.count; ++i) append_label_byte(drawn_, run.text[i]);
    drawn_ += "</text>";
    if (clipped) drawn_ += "</g>";
    drawn_ += '\n';
}

void PlotPicture::take_extent(std::int64_t x, std::int64_t y) {
    left_ = drew_ ? std::min(left_, x) : x;
    right_ = drew_ ? std::max(right_, x) : x;
    bottom_ = drew_ ? std::min(bottom_, y) : y;
    top_ = drew_ ? std::max(top_, y) : y;
    drew_ = true;
}

std::string PlotPicture::head() const {
    const auto margin = static_cast<std::int64_t>(std::ceil(widest_));
    const std::int64_t view_x = left_ - margin, view_y = -top_ - margin;
    const std::int64_t view_width = right_ - left_ + 2 * margin, view_height = top_ - bottom_ + 2 * margin;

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
                  "<g fill=\"none\" stroke-width=\"%g\" stroke-linecap=\"round\" stroke-linejoin=\"round\">\n",
                  usual_pen_width);
    out += piece;
    return out;
}

std::string PlotPicture::tail() const { return std::string(stroke_open_ ? "\"/>\n" : "") + "</g>\n</svg>\n"; }

}  // namespace vmrplot
