// What each file in examples/ draws, and how to read the paths back out of an SVG
// picture, for any test that plots an example: the plot unit here, or a run of
// `vmrsim --plot` with loader sending the file. Include it as
// "sim_plot/example_drawings.hpp"; the examples' folder is PROJECT_SOURCE_DIR/examples.
//
// A stroke is a run of points in plotter units, drawn with the pen down, in drawing
// order. The picture shows each stroke as one <path> with d="M x y L x y ...", y negated
// so the drawing stands upright: svg_paths(svg) == picture_paths(drawing.strokes).
#pragma once

#include <regex>
#include <string>
#include <utility>
#include <vector>

namespace plottest {

using Points = std::vector<std::pair<long, long>>;

struct ExampleStroke {
    Points points;
    int pen;
    bool operator==(const ExampleStroke&) const = default;
};

struct ExampleDrawing {
    const char* file;  // in examples/
    std::vector<ExampleStroke> strokes;
};

inline const std::vector<ExampleDrawing>& example_drawings() {
    static const std::vector<ExampleDrawing> drawings = {
        {"square.hpgl", {{{{1000, 1000}, {3000, 1000}, {3000, 3000}, {1000, 3000}, {1000, 1000}}, 1}}},
        {"house.hpgl",
         {{{{1000, 1000}, {3000, 1000}, {3000, 2500}, {1000, 2500}, {1000, 1000}}, 1},  // walls
          {{{900, 2400}, {2000, 3400}, {3100, 2400}}, 1},                                // roof
          {{{1800, 1000}, {1800, 1800}, {2200, 1800}, {2200, 1000}}, 1},                // door, relative moves
          {{{1300, 1900}, {1600, 1900}, {1600, 2200}, {1300, 2200}, {1300, 1900}}, 1},  // window, blank separated
          {{{2440, 3000}, {2440, 3300}, {2660, 3300}, {2660, 2800}}, 2}}},              // chimney on the roof, pen 2
        // The star carries device-control sequences, which loader keeps from the board.
        {"star.hpgl",
         {{{{2000, 3500}, {1118, 786}, {3427, 2464}, {573, 2464}, {2882, 786}, {2000, 3500}}, 1}}},
    };
    return drawings;
}

// The coordinates of every <path> in an SVG picture, as written, in order.
inline std::vector<Points> svg_paths(const std::string& svg) {
    std::vector<Points> paths;
    const std::regex path("<path [^>]*d=\"([^\"]*)\"");
    const std::regex point("[ML] (-?[0-9]+) (-?[0-9]+)");
    for (auto p = std::sregex_iterator(svg.begin(), svg.end(), path); p != std::sregex_iterator(); ++p) {
        const std::string d = (*p)[1];
        Points points;
        for (auto q = std::sregex_iterator(d.begin(), d.end(), point); q != std::sregex_iterator(); ++q)
            points.emplace_back(std::stol((*q)[1]), std::stol((*q)[2]));
        paths.push_back(points);
    }
    return paths;
}

// The paths that a picture of these strokes holds: the same points, upside up.
inline std::vector<Points> picture_paths(const std::vector<ExampleStroke>& strokes) {
    std::vector<Points> paths;
    for (const ExampleStroke& stroke : strokes) {
        Points flipped;
        for (const auto& [x, y] : stroke.points) flipped.emplace_back(x, -y);
        paths.push_back(flipped);
    }
    return paths;
}

}  // namespace plottest
