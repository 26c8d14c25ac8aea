// What the simulated board draws: HP-GL text in, pen strokes and an SVG picture out.

#include "sim/hpgl_plot.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "tools/hpgl_filter.hpp"
#include "sim_plot/example_drawings.hpp"

namespace {

using Drawn = plottest::ExampleStroke;

// The whole picture: what the plot still holds of its strokes between head and tail.
std::string picture(const vmrsim::HpglPlot& plot) { return plot.svg_head() + plot.drawn() + plot.svg_tail(); }

// The strokes as a picture shows them: each path's points, upright again, and the pen
// its colour stands for (pens 1 to 8 have colours of their own).
std::vector<Drawn> strokes_of(const std::string& svg) {
    static const std::string colours[] = {"#000000", "#d00000", "#008000", "#c0a000",
                                          "#0000d0", "#c000c0", "#00a0a0", "#804000"};
    std::vector<Drawn> drawn;
    const std::vector<plottest::Points> paths = plottest::svg_paths(svg);
    std::size_t at = 0;
    for (const plottest::Points& path : paths) {
        at = svg.find("<path stroke=\"", at) + 14;
        const std::string colour = svg.substr(at, 7);
        const int pen = static_cast<int>(std::find(std::begin(colours), std::end(colours), colour) - colours) + 1;
        Drawn one{{}, pen};
        for (const auto& [x, y] : path) one.points.emplace_back(x, -y);
        drawn.push_back(one);
    }
    return drawn;
}

std::string describe(const std::vector<Drawn>& drawn) {
    std::string text;
    for (const Drawn& stroke : drawn) {
        text += "pen " + std::to_string(stroke.pen) + ":";
        for (const auto& [x, y] : stroke.points) text += " " + std::to_string(x) + "," + std::to_string(y);
        text += "\n";
    }
    return text;
}

std::vector<Drawn> draw(const std::string& hpgl, bool finish = true) {
    vmrsim::HpglPlot plot;
    for (char byte : hpgl) plot.take(static_cast<std::uint8_t>(byte));
    if (finish) plot.finish();
    return strokes_of(picture(plot));
}

TEST(HpglPlot, DrawsThePenDownStrokes) {
    const struct {
        std::string hpgl;
        std::vector<Drawn> strokes;
    } cases[] = {
        {"IN;SP1;PU0,0;PD100,0,100,100,0,100,0,0;PU;", {{{{0, 0}, {100, 0}, {100, 100}, {0, 100}, {0, 0}}, 1}}},
        // blanks as separators, and commands ended by the next command's letters
        {"PA0,0PD 10 0 10 , 10PU", {{{{0, 0}, {10, 0}, {10, 10}}, 1}}},
        {"PU10,10;PR;PD5,0,0,5;", {{{{10, 10}, {15, 10}, {15, 15}}, 1}}},
        {"PD10,0;PU20,0;PD30,0;", {{{{0, 0}, {10, 0}}, 1}, {{{20, 0}, {30, 0}}, 1}}},
        // PA and PR keep the pen as it is; a lone x at the end of a command is ignored
        {"PD10,0,20;PA30,0;PR0,5;", {{{{0, 0}, {10, 0}, {30, 0}, {30, 5}}, 1}}},
        {"pd\r\n10,0;\r\n  pu;\r\n", {{{{0, 0}, {10, 0}}, 1}}},
        // decimals round to whole plotter units, half away from zero; a sign starts a number
        {"PD1.5,-2.5,0.49,7.5,3-4;", {{{{0, 0}, {2, -3}, {0, 8}, {3, -4}}, 1}}},
        {"PD99999999999999999999,-99999999999;", {{{{0, 0}, {8388607, -8388608}}, 1}}},
        // SP0 puts the pen away; another pen starts a new stroke
        {"SP0;PD10,0;SP2;PD20,0;SP3;PD30,0;SP;PD40,0;", {{{{10, 0}, {20, 0}}, 2}, {{{20, 0}, {30, 0}}, 3}}},
        // IN lifts the pen and goes back to the origin and to absolute moves
        {"PR;PU5,5;PD1,1;IN;PD1,1;", {{{{5, 5}, {6, 6}}, 1}, {{{0, 0}, {1, 1}}, 1}}},
        // other commands are taken with their parameters and ignored
        {"IN;VS10;CI50;XX;Z;PD10,0;", {{{{0, 0}, {10, 0}}, 1}}},
        // a label's text is skipped up to its terminator, which DT may change
        {"PD;LBPD99,99;\x03PA10,0;", {{{{0, 0}, {10, 0}}, 1}}},
        {"DT*;PD;LBPA5,5;*PA3,0;DT;LBPA7,7\x03PA4,0;", {{{{0, 0}, {3, 0}, {4, 0}}, 1}}},
        // a bare PD;PU; moves nothing and leaves no stroke
        {"PD;PU;", {}},
        {"", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(describe(draw(c.hpgl)), describe(c.strokes)) << c.hpgl;
}

TEST(HpglPlot, TheEndOfTheDownloadCarriesOutTheOpenCommand) {
    EXPECT_EQ(describe(draw("PD10,20", false)), "");
    EXPECT_EQ(describe(draw("PD10,20")), "pen 1: 0,0 10,20\n");
    EXPECT_EQ(describe(draw("PD10,20\x1A", false)), "pen 1: 0,0 10,20\n");  // the end-of-file mark
    EXPECT_EQ(describe(draw("PD10,20\x1APR5,5;")), "pen 1: 0,0 10,20 15,25\n");
}

TEST(HpglPlot, TheSvgHasOneUprightPathPerStrokeInsideItsViewBox) {
    vmrsim::HpglPlot plot;
    for (char byte : std::string("IN;SP1;PU0,0;PD400,0,400,200;PU;SP2;PD-100,300;"))
        plot.take(static_cast<std::uint8_t>(byte));
    plot.finish();
    // The extent is x -100 to 400 and y 0 to 300; the stroke width is 500/200 rounded, 3,
    // and the margin one stroke width.
    EXPECT_EQ(picture(plot),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
              "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"12.650mm\" height=\"7.650mm\" viewBox=\"-103 -303 506 "
              "306\">\n"
              "<g fill=\"none\" stroke-width=\"3\" stroke-linecap=\"round\" stroke-linejoin=\"round\">\n"
              "<path stroke=\"#000000\" d=\"M 0 0 L 400 0 L 400 -200\"/>\n"
              "<path stroke=\"#d00000\" d=\"M 400 -200 L -100 -300\"/>\n"
              "</g>\n</svg>\n");
}

// An example file as the board receives it from loader: through the load-file filter.
std::vector<Drawn> load_example(const std::string& name, std::string* svg) {
    auto file = std::make_unique<platform::TextFile>();
    EXPECT_TRUE(platform::open_text_file(*file, (std::string(EXAMPLES_DIR) + "/" + name).c_str())) << name;
    tools::HpglFilter filter;
    vmrsim::HpglPlot plot;
    for (;;) {
        const tools::LoadItem item = tools::next_load_item(filter, *file);
        EXPECT_TRUE(item.step == tools::FilterStep::send || item.step == tools::FilterStep::nothing ||
                    item.step == tools::FilterStep::end_of_file);
        if (item.character != 0) plot.take(item.character);
        if (item.step != tools::FilterStep::send && item.step != tools::FilterStep::nothing) break;
    }
    platform::close_text_file(*file);
    plot.finish();
    *svg = picture(plot);
    return strokes_of(*svg);
}

TEST(HpglPlot, TheExamplesDrawWhatTheySay) {
    for (const plottest::ExampleDrawing& example : plottest::example_drawings()) {
        std::string svg;
        const std::vector<Drawn> strokes = load_example(example.file, &svg);
        EXPECT_EQ(describe(strokes), describe(example.strokes)) << example.file;
        EXPECT_EQ(plottest::svg_paths(svg), plottest::picture_paths(example.strokes)) << example.file;
    }
}

TEST(HpglPlot, TheReadmePictureIsWhatTheHouseGives) {
    std::string svg;
    load_example("house.hpgl", &svg);
    std::ifstream picture(std::string(EXAMPLES_DIR) + "/house.svg", std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(picture), {}), svg);
}

}  // namespace
