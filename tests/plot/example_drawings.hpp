// What each file in examples/ draws, and how to read the paths back out of an SVG
// picture, for any test that plots an example: the plot unit here, or a run of
// `vmrsim --plot` with loader sending the file. Include it as
// "plot/example_drawings.hpp"; the examples' folder is PROJECT_SOURCE_DIR/examples.
//
// A stroke is a run of points in plotter units, drawn with the pen down, in drawing
// order. The picture shows each stroke as one <path> with d="M x y L x y ...", y negated
// so the drawing stands upright: svg_paths(svg) == picture_paths(drawing.strokes).
#pragma once

#include <sstream>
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
          {{{900, 2400}, {2000, 3400}, {3100, 2400}}, 1},                               // roof
          {{{1800, 1000}, {1800, 1800}, {2200, 1800}, {2200, 1000}}, 1},                // door, relative moves
          {{{1300, 1900}, {1600, 1900}, {1600, 2200}, {1300, 2200}, {1300, 1900}}, 1},  // window, blank separated
          {{{2440, 3000}, {2440, 3300}, {2660, 3300}, {2660, 2800}}, 2}}},              // chimney on the roof, pen 2
        // The star carries device-control sequences, which loader keeps from the board.
        {"star.hpgl", {{{{2000, 3500}, {1118, 786}, {3427, 2464}, {573, 2464}, {2882, 786}, {2000, 3500}}, 1}}},
    };
    return drawings;
}

// The coordinates of every <path> in an SVG picture, as written, in order. (Read by
// hand: std::regex draws false warnings from GCC under the sanitizers.)
inline std::vector<Points> svg_paths(const std::string& svg) {
    std::vector<Points> paths;
    for (std::size_t at = svg.find("<path "); at != std::string::npos; at = svg.find("<path ", at + 1)) {
        const std::size_t d_at = svg.find(" d=\"", at);
        if (d_at == std::string::npos) break;
        const std::size_t begin = d_at + 4;
        const std::size_t end = svg.find('"', begin);
        std::istringstream d(svg.substr(begin, end - begin));
        Points points;
        std::string command;
        long x = 0, y = 0;
        while (d >> command >> x >> y) points.emplace_back(x, y);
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
