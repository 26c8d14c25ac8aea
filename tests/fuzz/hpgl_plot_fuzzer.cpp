// What the simulated board draws, for any bytes a download may bring: no crash, no hang,
// and a drawing that holds together: every stroke has two points or more, drawn by a
// pen 1 or higher, within the plotter's range, and the picture has a path per stroke.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "sim/hpgl_plot.hpp"

namespace {

[[noreturn]] void fault(const char* what) {
    std::fprintf(stderr, "%s\n", what);
    std::abort();
}

bool in_range(double value) {
    return value >= -8388608.0 && value <= 8388607.0 && value == static_cast<std::int64_t>(value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    vmrsim::HpglPlot plot;
    for (std::size_t i = 0; i < size; ++i) plot.take(data[i]);
    plot.finish();
    for (const vmrsim::PlotStroke& stroke : plot.strokes()) {
        if (stroke.points.size() < 2) fault("a stroke of fewer than two points");
        if (stroke.pen < 1) fault("a stroke drawn by no pen");
        for (const vmrsim::PlotPoint& point : stroke.points)
            if (!in_range(point.x) || !in_range(point.y)) fault("a point outside the plotter's range");
    }
    const std::string svg = plot.svg();
    std::size_t paths = 0;
    for (std::size_t at = svg.find("<path "); at != std::string::npos; at = svg.find("<path ", at + 1)) ++paths;
    if (paths != plot.strokes().size()) fault("the picture's paths are not the strokes");
    if (svg.size() < 7 || svg.compare(svg.size() - 7, 7, "</svg>\n") != 0) fault("the picture is not closed");
    return 0;
}
