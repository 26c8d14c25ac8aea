// What the parts of the plot share, for plot/ alone; the public face is plot/hpgl_plot.hpp.
//
//   hpgl_plot.cpp      bytes into instructions and parameters, each instruction to its
//                      part; the count of what was not drawn
//   hpgl_settings.cpp  the pen state: the pen, P1 and P2, user units, the window, line
//                      types, pen moves, and the way from user to plotter units
//   hpgl_curves.cpp    circles, arcs, rectangles and wedges, as chords
//   hpgl_labels.cpp    labels: their size, direction and origin, and their characters
#pragma once

#include <algorithm>
#include <cstdint>
#include <numbers>

#include "plot/plot_picture.hpp"

namespace vmrplot::hpgl {

inline constexpr std::uint8_t default_label_terminator = 3;                                 // ETX
inline constexpr double default_character_width = 0.187, default_character_height = 0.269;  // cm

// The HP-GL range of a coordinate: -2^23 to 2^23 - 1.
inline constexpr std::int64_t lowest_coordinate = -(std::int64_t{1} << 23);
inline constexpr std::int64_t highest_coordinate = (std::int64_t{1} << 23) - 1;

inline PlotPoint within_range(PlotPoint point) {
    constexpr double lowest = static_cast<double>(lowest_coordinate), highest = static_cast<double>(highest_coordinate);
    return {std::clamp(point.x, lowest, highest), std::clamp(point.y, lowest, highest)};
}
inline std::int64_t within_range(std::int64_t value) {
    return std::clamp(value, lowest_coordinate, highest_coordinate);
}

inline PlotPoint plus(PlotPoint a, PlotPoint b) { return {a.x + b.x, a.y + b.y}; }
inline PlotPoint times(PlotPoint a, double factor) { return {a.x * factor, a.y * factor}; }

inline double radians(double degrees) { return degrees * std::numbers::pi / 180; }

}  // namespace vmrplot::hpgl
