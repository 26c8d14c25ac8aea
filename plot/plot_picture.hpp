// The picture that the plot draws into: pen strokes, fills and labels as SVG elements, cut
// at the plotter's window, and the extent of what shows.
//
// Points are plotter units (1 unit = 0.025 mm) as reals; the picture writes them rounded
// to whole units, y negated so that the drawing stands upright. Elements are handed out
// as text while they are drawn (drawn(), emptied by its reader); the picture keeps only
// the extent, the open stroke's last point and style, the window, and room for one fill.
//
//   stroke  <path stroke="#rrggbb"[ stroke-width="w"][ stroke-dasharray="a b ..."] d="M x y L x y ..."/>
//           the width only when it is not the usual pen's, which the group round all sets
//   fill    <path fill="#rrggbb" stroke="none" d="M x y L x y ... Z"/>
//   label   <text fill="#rrggbb" font-size="s" transform="translate(x y) [rotate(-a)] [skewX(-s)] scale(w 1)"
//                 x="0 c 2c ..." ...>text</text>
//           one x per character, at its cell: every renderer puts each glyph where the
//           plotter draws its character, and the scale makes it the character's width
//
// A stroke still being drawn has no end yet ("/>" comes with its end); every element but
// a stroke ends the open stroke first, so elements never nest.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vmrplot {

// A plotter's usual pen: 0.35 mm, in plotter units.
inline constexpr double usual_pen_width = 14;

struct PlotPoint {
    double x = 0;
    double y = 0;
};

// How a line is drawn: its pen, its width and its dashes.
struct StrokeStyle {
    int pen = 1;  // 1 to 255; pens after the eighth take the colours again
    double width = usual_pen_width;  // plotter units
    // Down and up lengths in turn, in plotter units; dash_count 0 is a solid line.
    double dashes[6] = {};
    int dash_count = 0;
    bool adaptive = false;  // each line is stretched to hold whole patterns
    bool dots = false;      // a dot at each point the pen reaches, nothing between
    bool operator==(const StrokeStyle&) const = default;
};

// One run of a label's characters on one line, as the plotter lays them out.
struct LabelRun {
    PlotPoint at;       // the first character's cell, on the baseline
    double angle = 0;   // the direction of the line, degrees counterclockwise
    double cell = 0;    // the advance from one character to the next
    double width = 0;   // a character's width
    double height = 0;  // the capital letters' height
    double slant = 0;   // the tangent of the characters' lean, to the right
    const std::uint8_t* text = nullptr;
    std::size_t count = 0;
    int pen = 1;
};

class PlotPicture {
public:
    // Nothing outside the window shows; the window starts as the whole plotter range.
    void set_window(std::int64_t left, std::int64_t bottom, std::int64_t right, std::int64_t top);
    void reset_window();

    // A line from `from` to `to`, drawn on from the open stroke when it ends at `from` in
    // the same style, else as a new stroke.
    void line(PlotPoint from, PlotPoint to, const StrokeStyle& style);
    // The pen lifts: the next line starts a new stroke.
    void end_stroke();
    // A solid area in the pen's colour.
    void fill(const PlotPoint* points, std::size_t count, int pen);
    void label(const LabelRun& run);

    const std::string& drawn() const { return drawn_; }
    // Empties drawn() and keeps its room.
    void clear_drawn() { drawn_.clear(); }

    // The picture's beginning: its size in millimetres and a viewBox that is the extent of
    // what was drawn plus a margin of the widest pen's width.
    std::string head() const;
    // Its end: the end of a stroke still open, and of the picture.
    std::string tail() const;

private:
    struct Whole {
        std::int64_t x = 0;
        std::int64_t y = 0;
        bool operator==(const Whole&) const = default;
    };

    void open_stroke(const StrokeStyle& style, double dash_scale);
    void add_point(Whole point, bool first);
    void dot(Whole point, const StrokeStyle& style);
    void append_width(double width);
    void take_extent(std::int64_t x, std::int64_t y);

    std::string drawn_;

    bool drew_ = false;
    std::int64_t left_ = 0, right_ = 0, bottom_ = 0, top_ = 0;
    double widest_ = usual_pen_width;

    bool stroke_open_ = false;
    StrokeStyle stroke_style_;
    Whole last_;
    bool dotted_ = false;  // a dot stands at last_
    Whole last_dot_;

    bool windowed_ = false;
    std::int64_t window_left_ = 0, window_bottom_ = 0, window_right_ = 0, window_top_ = 0;
    int clips_ = 0;             // clip paths written so far
    bool window_clip_ = false;  // the current window has one (clips_ numbers it)

    // Room for a fill's corners while it is cut and rounded, kept from one fill to the
    // next: as large as the largest fill (a wedge's 722 points, and 4 more from the cut).
    std::vector<PlotPoint> fill_area_, fill_kept_;
    std::vector<Whole> fill_corners_;
};

}  // namespace vmrplot
