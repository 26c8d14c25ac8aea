// What the simulated board draws, for any bytes a download may bring: no crash, no hang,
// and a picture that holds together when its strokes are taken piece by piece as vmrsim
// takes them: every path has two points or more, within the plotter's range and inside
// the viewBox, drawn by one of the pens' colours, each path ended before the next, and
// the picture closed.

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "sim/hpgl_plot.hpp"

namespace {

[[noreturn]] void fault(const char* what) {
    std::fprintf(stderr, "%s\n", what);
    std::abort();
}

bool in_range(std::int64_t value) { return value >= -8388608 && value <= 8388608; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    vmrsim::HpglPlot plot;
    std::string drawn;
    for (std::size_t i = 0; i < size; ++i) {
        plot.take(data[i]);
        if (data[i] % 3 == 0) {  // taken now and then, as after a step
            drawn += plot.drawn();
            plot.clear_drawn();
        }
    }
    plot.finish();
    drawn += plot.drawn();
    const std::string head = plot.svg_head();
    const std::string svg = head + drawn + plot.svg_tail();

    std::int64_t view_x = 0, view_y = 0, view_width = 0, view_height = 0;
    const std::size_t view_at = head.find("viewBox=\"");
    if (view_at == std::string::npos ||
        std::sscanf(head.c_str() + view_at, "viewBox=\"%" SCNd64 " %" SCNd64 " %" SCNd64 " %" SCNd64, &view_x, &view_y,
                    &view_width, &view_height) != 4)
        fault("the picture has no viewBox");

    const std::size_t body_end = svg.size() - std::strlen("</g>\n</svg>\n");
    if (svg.size() < head.size() + 12 || svg.compare(body_end, std::string::npos, "</g>\n</svg>\n") != 0)
        fault("the picture is not closed");
    for (std::size_t at = head.size(); at < body_end;) {
        static const char colour_start[] = "<path stroke=\"#";
        if (svg.compare(at, std::strlen(colour_start), colour_start) != 0) fault("text between the paths");
        const std::string colour = svg.substr(at + std::strlen(colour_start) - 1, 7);
        if (std::string(" #000000 #d00000 #008000 #c0a000 #0000d0 #c000c0 #00a0a0 #804000 ").find(" " + colour + " ") ==
            std::string::npos)
            fault("a stroke in no pen's colour");
        const std::size_t d_at = svg.find("\" d=\"", at);
        const std::size_t end = svg.find("\"/>\n", at);
        if (d_at == std::string::npos || end == std::string::npos || end > body_end) fault("a path not ended");
        std::size_t points = 0;
        const char* p = svg.c_str() + d_at + 5;
        while (p < svg.c_str() + end) {
            std::int64_t x = 0, y = 0;
            int used = 0;
            if (std::sscanf(p, points == 0 ? "M %" SCNd64 " %" SCNd64 "%n" : " L %" SCNd64 " %" SCNd64 "%n", &x, &y,
                            &used) != 2)
                fault("a path that is not M x y L x y ...");
            if (!in_range(x) || !in_range(y)) fault("a point outside the plotter's range");
            if (x < view_x || x > view_x + view_width || y < view_y || y > view_y + view_height)
                fault("a point outside the viewBox");
            p += used;
            ++points;
        }
        if (points < 2) fault("a stroke of fewer than two points");
        at = end + 4;
    }
    return 0;
}
