// What the simulated board draws: HP-GL text in, pen strokes and an SVG picture out.

#include "plot/hpgl_plot.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>
#include <memory>
#include <numbers>
#include <sstream>
#include <string>
#include <vector>

#include "platform/hpgl_filter.hpp"
#include "plot/example_drawings.hpp"
#include "plot/picture_elements.hpp"

namespace {

using Drawn = plottest::ExampleStroke;
using plottest::Element;
using Kind = plottest::Element::Kind;
using Points = std::vector<std::pair<double, double>>;

// The whole picture: what the plot still holds of its strokes between head and tail.
std::string picture(const vmrplot::HpglPlot& plot) { return plot.svg_head() + plot.drawn() + plot.svg_tail(); }

std::string plotted(const std::string& hpgl, bool finish = true, std::string* not_drawn = nullptr) {
    vmrplot::HpglPlot plot;
    for (char byte : hpgl) plot.take(static_cast<std::uint8_t>(byte));
    if (finish) plot.finish();
    if (not_drawn != nullptr) *not_drawn = plot.not_drawn();
    return picture(plot);
}

// The strokes as a picture shows them: each path's points, upright again, and its pen.
std::vector<Drawn> strokes_of(const std::string& svg) {
    std::vector<Drawn> drawn;
    for (const Element& element : plottest::picture_elements(svg)) {
        if (element.kind != Kind::stroke) continue;
        Drawn one{{}, element.pen};
        for (const auto& [x, y] : element.points) one.points.emplace_back(std::lround(x), std::lround(y));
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

std::vector<Drawn> draw(const std::string& hpgl, bool finish = true) { return strokes_of(plotted(hpgl, finish)); }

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
        {"PD2.4999999999999999999,0;", {{{{0, 0}, {2, 0}}, 1}}},
        {"PD99999999999999999999,-99999999999;", {{{{0, 0}, {8388607, -8388608}}, 1}}},
        // SP0 puts the pen away; another pen starts a new stroke; pens after 8 take the colours again
        {"SP0;PD10,0;SP2;PD20,0;SP3;PD30,0;SP;PD40,0;", {{{{10, 0}, {20, 0}}, 2}, {{{20, 0}, {30, 0}}, 3}}},
        {"SP10;PD10,0;", {{{{0, 0}, {10, 0}}, 2}}},
        // IN lifts the pen and goes back to the origin and to absolute moves
        {"PR;PU5,5;PD1,1;IN;PD1,1;", {{{{5, 5}, {6, 6}}, 1}, {{{0, 0}, {1, 1}}, 1}}},
        // other commands are taken with their parameters, and quoted strings with them
        {"IN;VS10;PE<=;XX;Z;CO\"PD9,9;\";PD10,0;", {{{{0, 0}, {10, 0}}, 1}}},
        // a label's text is no command, up to its terminator, which DT may change
        {"SP0;LBPD99,99;\x03SP1;PD10,0;", {{{{898, 0}, {10, 0}}, 1}}},  // the pen went along the label
        {"SP0;DT*;LBPA5,5;*DT;LBPA7,7\x03PA1,0;SP1;PD2,0;", {{{{1, 0}, {2, 0}}, 1}}},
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
    EXPECT_EQ(describe(draw("CI10,90", false)), "");
    EXPECT_EQ(describe(draw("CI10,90")), "pen 1: 10,0 0,10 -10,0 0,-10 10,0\n");
    // a label without its terminator is drawn as far as it came
    const std::vector<Element> label = plottest::picture_elements(plotted("LBAB"));
    ASSERT_EQ(label.size(), 1u);
    EXPECT_EQ(label[0].text, "AB");
}

TEST(HpglPlot, TheSvgHasOneUprightPathPerStrokeInsideItsViewBox) {
    // The extent is x -100 to 400 and y 0 to 300; the pens are 0.35 mm wide, 14 units,
    // and the margin one pen's width.
    EXPECT_EQ(plotted("IN;SP1;PU0,0;PD400,0,400,200;PU;SP2;PD-100,300;"),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
              "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"13.200mm\" height=\"8.200mm\" viewBox=\"-114 -314 528 "
              "328\">\n"
              "<g fill=\"none\" stroke-width=\"14\" stroke-linecap=\"round\" stroke-linejoin=\"round\">\n"
              "<path stroke=\"#000000\" d=\"M 0 0 L 400 0 L 400 -200\"/>\n"
              "<path stroke=\"#d00000\" d=\"M 400 -200 L -100 -300\"/>\n"
              "</g>\n</svg>\n");
    // The widest pen's width is the margin.
    EXPECT_NE(plotted("PW2;PD100,0;").find("viewBox=\"-80 -80 260 160\""), std::string::npos);
}

// ---- What each instruction draws, as numbers within a plotter unit.

Element stroke(Points points, int pen = 1) {
    Element element;
    element.points = std::move(points);
    element.pen = pen;
    return element;
}
Element dashed(std::vector<double> dashes, Points points) {
    Element element = stroke(std::move(points));
    element.dashes = std::move(dashes);
    return element;
}
Element dot(double x, double y) { return stroke({{x, y}, {x, y}}); }
Element wide(Element element, double width) {
    element.width = width;
    return element;
}
Element fill(Points points, int pen = 1) {
    Element element = stroke(std::move(points), pen);
    element.kind = Kind::fill;
    return element;
}
// A label; a size of 0 is not compared. With a cell, each character stands that far on
// from the one before it.
Element label(std::string text, double x, double y, double angle = 0, double font_size = 0, double cell = 0,
              double width = 0) {
    Element element;
    element.kind = Kind::label;
    element.pen = 1;
    element.x = x;
    element.y = y;
    element.angle = angle;
    element.font_size = font_size;
    element.width = width;
    const double r = angle * std::numbers::pi / 180;
    for (std::size_t i = 0; cell != 0 && i < text.size(); ++i)
        element.points.emplace_back(x + cell * i * std::cos(r), y + cell * i * std::sin(r));
    element.text = std::move(text);
    return element;
}
Element slanted(Element element, double slant) {
    element.slant = slant;
    return element;
}
Element clipped(Element element) {
    element.clipped = true;
    return element;
}

// The points of an arc as its definition gives them: equal chords from `from` degrees.
Points arc_points(double cx, double cy, double r, double from, double sweep, int chords) {
    Points points;
    for (int i = 0; i <= chords; ++i) {
        const double a = (from + sweep * i / chords) * std::numbers::pi / 180;
        points.emplace_back(cx + r * std::cos(a), cy + r * std::sin(a));
    }
    return points;
}

bool near(double a, double b, double within = 1) { return std::abs(a - b) <= within; }

std::string shown(const Element& e) {
    std::ostringstream text;
    text << (e.kind == Kind::stroke ? "stroke" : e.kind == Kind::fill ? "fill" : "label") << " pen " << e.pen;
    if (e.kind == Kind::label) {
        text << " '" << e.text << "' at " << e.x << "," << e.y << " angle " << e.angle << " size " << e.font_size
             << " width " << e.width << " slant " << e.slant << (e.clipped ? " clipped" : "");
    } else {
        text << " width " << e.width;
    }
    if (!e.dashes.empty()) {
        text << " dashes";
        for (double dash : e.dashes) text << " " << dash;
    }
    for (const auto& [x, y] : e.points) text << " " << x << "," << y;
    return text.str();
}

bool same(const Element& got, const Element& want) {
    const bool some_points = want.kind != Kind::label || !want.points.empty();  // a label's are compared by choice
    if (got.kind != want.kind || got.pen != want.pen || (some_points && got.points.size() != want.points.size()) ||
        got.dashes.size() != want.dashes.size())
        return false;
    for (std::size_t i = 0; some_points && i < got.points.size(); ++i)
        if (!near(got.points[i].first, want.points[i].first) || !near(got.points[i].second, want.points[i].second))
            return false;
    for (std::size_t i = 0; i < got.dashes.size(); ++i)
        if (!near(got.dashes[i], want.dashes[i])) return false;
    if (got.kind != Kind::label) return want.width == 0 || near(got.width, want.width, 0.1);
    return got.text == want.text && near(got.x, want.x) && near(got.y, want.y) && near(got.angle, want.angle, 0.01) &&
           (want.font_size == 0 || near(got.font_size, want.font_size, 0.1)) &&
           (want.width == 0 || near(got.width, want.width)) &&
           near(got.slant, want.slant, 0.001 + std::abs(want.slant) / 100) && got.clipped == want.clipped;
}

void expect_drawn(const std::string& hpgl, const std::vector<Element>& want) {
    const std::vector<Element> got = plottest::picture_elements(plotted(hpgl));
    bool all_same = got.size() == want.size();
    for (std::size_t i = 0; all_same && i < got.size(); ++i) all_same = same(got[i], want[i]);
    if (all_same) return;
    std::string text = "drawn:\n";
    for (const Element& e : got) text += "  " + shown(e) + "\n";
    text += "wanted:\n";
    for (const Element& e : want) text += "  " + shown(e) + "\n";
    ADD_FAILURE() << hpgl << "\n" << text;
}

struct Fixture {
    std::string hpgl;
    std::vector<Element> drawn;
};

TEST(HpglPlot, CirclesAndArcsAreChordsAtTheChordAngle) {
    const Fixture fixtures[] = {
        // from angle 0, counterclockwise, 5 degrees a chord unless the chord angle says otherwise
        {"PA1000,1000;CI500;", {stroke(arc_points(1000, 1000, 500, 0, 360, 72))}},
        {"CI100,90;", {stroke({{100, 0}, {0, 100}, {-100, 0}, {0, -100}, {100, 0}})}},
        {"CI100,7;", {stroke(arc_points(0, 0, 100, 0, 360, 52))}},  // equal chords, none wider than 7
        {"CI100,0.1;", {stroke(arc_points(0, 0, 100, 0, 360, 720))}},  // 0.5 at the least
        {"CI-100,90;", {stroke({{-100, 0}, {0, -100}, {100, 0}, {0, 100}, {-100, 0}})}},
        {"CI100,-90;", {stroke({{100, 0}, {0, 100}, {-100, 0}, {0, -100}, {100, 0}})}},  // the chord angle's size
        // drawn whatever the pen's state, which stays; the pen is back in the centre
        {"PD100,0;CI50,90;PD200,0;",
         {stroke({{0, 0}, {100, 0}}), stroke({{150, 0}, {100, 50}, {50, 0}, {100, -50}, {150, 0}}),
          stroke({{100, 0}, {200, 0}})}},
        {"PU100,0;CI50,90;PR0,10;PD0,10;",
         {stroke({{150, 0}, {100, 50}, {50, 0}, {100, -50}, {150, 0}}), stroke({{100, 10}, {100, 20}})}},
        // an arc from the pen round its centre; the pen ends at the arc's end
        {"PA1000,0;PD;AA0,0,90,30;PD0,2000;", {stroke({{1000, 0}, {866, 500}, {500, 866}, {0, 1000}, {0, 2000}})}},
        {"PA1000,0;AA0,0,-90;PD0,-2000;", {stroke({{0, -1000}, {0, -2000}})}},
        {"PA100,100;PD;AR-100,0,180,90;", {stroke({{100, 100}, {0, 200}, {-100, 100}})}},
        {"PA100,100;PD;AA100,100,90;AA0,0,0;PR0,5;", {stroke({{100, 100}, {100, 105}})}},  // nothing to go round
        // edges and fills of rectangles and wedges; the pen stays where it was
        {"PA100,100;EA300,200;", {stroke({{100, 100}, {300, 100}, {300, 200}, {100, 200}, {100, 100}})}},
        {"PA100,100;ER10,20;PD100,0;",
         {stroke({{100, 100}, {110, 100}, {110, 120}, {100, 120}, {100, 100}}), stroke({{100, 100}, {100, 0}})}},
        {"SP3;PA100,100;RA300,200;", {fill({{100, 100}, {300, 100}, {300, 200}, {100, 200}}, 3)}},
        {"PA100,100;RR-50,-50;RR0,10;", {fill({{100, 100}, {50, 100}, {50, 50}, {100, 50}})}},
        {"EW100,0,90,45;", {stroke({{0, 0}, {100, 0}, {70.7, 70.7}, {0, 100}, {0, 0}})}},
        {"WG100,0,90,45;", {fill({{0, 0}, {100, 0}, {70.7, 70.7}, {0, 100}})}},
        {"EW100,90,400,90;", {stroke({{0, 100}, {-100, 0}, {0, -100}, {100, 0}, {0, 100}})}},
        {"SP0;CI100;EA10,10;RA10,10;EW10,0,90;WG10,0,90;", {}},
    };
    for (const Fixture& f : fixtures) expect_drawn(f.hpgl, f.drawn);
}

TEST(HpglPlot, UserUnitsMapToTheScalingPoints) {
    const Fixture fixtures[] = {
        {"IP0,0,1000,1000;SC0,10,0,10;PD10,10,10,0;", {stroke({{0, 0}, {1000, 1000}, {1000, 0}})}},
        {"SC0,100,0,100;PA0,0;PD100,100;", {stroke({{250, 596}, {10250, 7796}})}},  // P1 and P2 at the start
        {"IP0,0,1000,1000;SC10,0,0,10;PA0,0;PD10,10;", {stroke({{1000, 0}, {0, 1000}})}},
        // user units as written, fractions too; relative moves in user units
        {"IP0,0,1000,1000;SC0,10,0,10;PA0.25,1;PR;PD1,1.004;", {stroke({{25, 100}, {125, 200}})}},
        // the same size in x and y, placed in the middle of the room left over, or as said
        {"IP0,0,2000,1000;SC0,10,0,10,1;PA0,0;PD10,10;", {stroke({{500, 0}, {1500, 1000}})}},
        {"IP0,0,2000,1000;SC0,10,0,10,1,0,0;PA0,0;PD10,10;", {stroke({{0, 0}, {1000, 1000}})}},
        {"IP0,0,1000,2000;SC0,10,0,10,1,50,100;PA0,0;PD10,10;", {stroke({{0, 1000}, {1000, 2000}})}},
        {"IP0,0,2000,1000;SC0,10,0,10,1,25,100;PA0,0;PD10,10;", {stroke({{250, 0}, {1250, 1000}})}},
        // the point form: user xmin and ymin at P1, and plotter units per user unit
        {"IP100,100,200,200;SC0,2,0,-3,2;PA0,0;PD10,10;", {stroke({{100, 100}, {120, 70}})}},
        {"IP100,100,200,200;SC5,2,-10,3,2;PA5,-10;PD10,0;", {stroke({{100, 100}, {110, 130}})}},
        // IP maps the user units again; two parameters move P2 with P1
        {"SC0,10,0,10;IP0,0,100,100;PA10,10;PD0,0;", {stroke({{100, 100}, {0, 0}})}},
        {"IP0,0,100,100;IP50,50;SC0,1,0,1;PA1,1;PD0,0;", {stroke({{150, 150}, {50, 50}})}},
        // SC alone ends the scaling; the pen stays where it was
        {"IP0,0,1000,1000;SC0,10,0,10;PA1,1;SC;PD5,5;", {stroke({{100, 100}, {5, 5}})}},
        // curves and rectangles in user units
        {"IP0,0,1000,1000;SC0,10,0,10;PA5,5;CI2,90;",
         {stroke({{700, 500}, {500, 700}, {300, 500}, {500, 300}, {700, 500}})}},
        {"IP0,0,1000,1000;SC0,10,0,10;PA1,1;PD;AA0,0,90,90;", {stroke({{100, 100}, {-100, 100}})}},
        {"IP0,0,1000,1000;SC0,10,0,10;PA1,1;RR2,3;", {fill({{100, 100}, {300, 100}, {300, 400}, {100, 400}})}},
        // what a plotter refuses changes nothing
        {"IP0,0,1000,1000;SC0,10,0,10;SC0,0,0,10;SC1,2,3;PA1,1;PD0,0;", {stroke({{100, 100}, {0, 0}})}},
    };
    for (const Fixture& f : fixtures) expect_drawn(f.hpgl, f.drawn);
}

TEST(HpglPlot, NothingIsDrawnOutsideTheWindow) {
    const Fixture fixtures[] = {
        {"IW0,0,100,100;PA-50,50;PD150,50;", {stroke({{0, 50}, {100, 50}})}},
        // leaving the window lifts the pen; coming back puts it down at the edge
        {"IW0,0,100,100;PA50,50;PD150,50,150,80,50,80;", {stroke({{50, 50}, {100, 50}}), stroke({{100, 80}, {50, 80}})}},
        {"IW100,100,0,0;PA200,200;PD300,300;", {}},
        {"IW100,0,0,100;PA-50,50;PD150,50;", {stroke({{0, 50}, {100, 50}})}},  // corners in any order
        {"IW0,0,1000,1000;CI100,90;", {stroke({{100, 0}, {0, 100}})}},
        {"IW0,0,50,50;RA100,100;", {fill({{0, 50}, {0, 0}, {50, 0}, {50, 50}})}},
        // IW alone, IN and DF give back the whole range
        {"IW0,0,10,10;IW;PD100,0;", {stroke({{0, 0}, {100, 0}})}},
        {"IW0,0,10,10;IN;PD100,0;", {stroke({{0, 0}, {100, 0}})}},
        {"IW0,0,10,10;DF;PD100,0;", {stroke({{0, 0}, {100, 0}})}},
        // the corners are plotter units, scaled or not
        {"IP0,0,1000,1000;SC0,10,0,10;IW0,0,100,100;PD10,0;", {stroke({{0, 0}, {100, 0}})}},
        // a label partly in the window is cut by it; one wholly outside is not drawn
        {"IW0,0,100,100;PA50,50;LBABC\x03PA500,500;LBABC\x03", {clipped(label("ABC", 50, 50))}},
    };
    for (const Fixture& f : fixtures) expect_drawn(f.hpgl, f.drawn);
}

TEST(HpglPlot, LineTypesAreDashesOfThePatternLength) {
    const Fixture fixtures[] = {
        // per cent of the distance from P1 to P2 (here 5000), down and up in turn
        {"IP0,0,3000,4000;LT2,10;PD1000,0;", {dashed({250, 250}, {{0, 0}, {1000, 0}})}},
        {"LT2;PD10,0;", {dashed({246.4, 246.4}, {{0, 0}, {10, 0}})}},  // 4 per cent of the start's P1 to P2
        {"LT3,10,1;PD10,0;", {dashed({280, 120}, {{0, 0}, {10, 0}})}},  // in mm
        {"IP0,0,3000,4000;LT4,10;PD10,0;", {dashed({400, 50, 0, 50}, {{0, 0}, {10, 0}})}},
        {"IP0,0,3000,4000;LT6,10;PD10,0;", {dashed({250, 50, 50, 50, 50, 50}, {{0, 0}, {10, 0}})}},
        // a new line type starts a new stroke; LT alone and DF are solid again
        {"IP0,0,3000,4000;LT2,10;PD10,0;LT;PD20,0;LT1;DF;PD30,0;",
         {dashed({250, 250}, {{0, 0}, {10, 0}}), stroke({{10, 0}, {20, 0}, {30, 0}})}},
        // dots at the points the pen goes to, and nothing between
        {"LT0;PD100,0,200,0;PU300,0;PD400,0;", {dot(0, 0), dot(100, 0), dot(200, 0), dot(300, 0), dot(400, 0)}},
        // adaptive: each line holds whole patterns
        {"IP0,0,3000,4000;LT-2,10;PD1100,0,1100,100;",
         {dashed({275, 275}, {{0, 0}, {1100, 0}}), dashed({50, 50}, {{1100, 0}, {1100, 100}})}},
        // a line type a plotter does not have changes nothing
        {"LT7;LT2,-5;PD10,0;", {stroke({{0, 0}, {10, 0}})}},
        // a length without a mode is in per cent again
        {"IP0,0,3000,4000;LT3,10,1;LT2,10;PD10,0;", {dashed({250, 250}, {{0, 0}, {10, 0}})}},
    };
    for (const Fixture& f : fixtures) expect_drawn(f.hpgl, f.drawn);
}

TEST(HpglPlot, PensAreTheirWidth) {
    const Fixture fixtures[] = {
        // 0.35 mm unless PW says otherwise, for all pens or for one; 40 units a millimetre
        {"PD10,0;", {wide(stroke({{0, 0}, {10, 0}}), 14)}},
        {"PW0.5;PD10,0;LT0;PD20,0;", {wide(stroke({{0, 0}, {10, 0}}), 20), wide(dot(10, 0), 20), wide(dot(20, 0), 20)}},
        {"PW1,2;PD10,0;SP2;PD20,0;SP3;PD30,0;",
         {wide(stroke({{0, 0}, {10, 0}}), 14), wide(stroke({{10, 0}, {20, 0}}, 2), 40),
          wide(stroke({{20, 0}, {30, 0}}, 3), 14)}},
        // another width starts another stroke; PW alone is the usual width again
        {"PW0.5;PD10,0;PW;PD20,0;", {wide(stroke({{0, 0}, {10, 0}}), 20), wide(stroke({{10, 0}, {20, 0}}), 14)}},
        // PW0 is the thinnest line; with WU1, per cent of the distance from P1 to P2
        {"PW0;PD10,0;", {wide(stroke({{0, 0}, {10, 0}}), 1)}},
        {"IP0,0,3000,4000;WU1;PW1;PD10,0;", {wide(stroke({{0, 0}, {10, 0}}), 50)}},
        {"WU1;DF;PW1;PD10,0;PW2;IN;PD10,0;",
         {wide(stroke({{0, 0}, {10, 0}}), 40), wide(stroke({{0, 0}, {10, 0}}), 14)}},
        // what a plotter refuses changes nothing
        {"PW-1;PW1,256;PW1,2,3;WU2;PW0.5;PD10,0;", {wide(stroke({{0, 0}, {10, 0}}), 20)}},
    };
    for (const Fixture& f : fixtures) expect_drawn(f.hpgl, f.drawn);
    std::string not_drawn;
    plotted("PW-1;PW1,256;PW1,2,3;WU2;PW0.5;WU1;WU;", true, &not_drawn);
    EXPECT_EQ(not_drawn, "3 x PW, 1 x WU");
}

TEST(HpglPlot, LabelsAreTextAtThePensPlaceSizeAndDirection) {
    // The default characters: 0.187 cm wide (74.8 units, a cell of 112.2), 0.269 cm tall
    // (107.6 units, a font size of 153.7).
    const Fixture fixtures[] = {
        {"PA100,200;LBHello\x03PD;PR0,100;",
         {label("Hello", 100, 200, 0, 153.7, 112.2, 74.8), stroke({{661, 200}, {661, 300}})}},
        {"DT#;PA0,0;LBx#PD;PR0,10;", {label("x", 0, 0), stroke({{112.2, 0}, {112.2, 10}})}},
        {"LB<&> \xe9\x03", {label("<&> \xc3\xa9", 0, 0)}},  // the markup escaped, the upper half as Latin-1
        {"SP2;LBA\x03SP0;LBB\x03", {[] { Element e = label("A", 0, 0); e.pen = 2; return e; }()}},
        // direction: absolute, or in per cent of P2 - P1; the pen goes along it
        {"DI0,1;LBAB\x03PD;PR100,0;", {label("AB", 0, 0, 90), stroke({{0, 224.4}, {100, 224.4}})}},
        {"DI-1,0;LBA\x03", {label("A", 0, 0, 180)}},
        {"IP0,0,1000,2000;DR1,1;LBA\x03", {label("A", 0, 0, 63.435)}},
        // size: in cm, or in per cent of P2 - P1
        {"SI1,1;LBAB\x03PD;PR0,10;", {label("AB", 0, 0, 0, 571.4, 600, 400), stroke({{1200, 0}, {1200, 10}})}},
        {"IP0,0,1000,2000;SR10,5;LBAB\x03PD;PR0,10;",
         {label("AB", 0, 0, 0, 142.9, 150, 100), stroke({{300, 0}, {300, 10}})}},
        // each character at its cell, as wide as the size says, along any direction
        {"SI0.5,2;DI0,1;PA100,100;LBA B\x03", {label("A B", 100, 100, 90, 1142.9, 300, 200)}},
        {"SI1,0.5;DI-1,-1;LBAB\x03", {label("AB", 0, 0, -135, 285.7, 600, 400)}},
        {"SI1,0;LBAB\x03SI0,1;LBAB\x03", {}},  // characters of no size
        // slant: the characters lean by its tangent, along the label's direction too
        {"SL0.2;LBA\x03SL-0.3;LBB\x03SL;LBC\x03SL1;DF;LBD\x03",
         {slanted(label("A", 0, 0), 0.2), slanted(label("B", 112.2, 0), -0.3), label("C", 224.4, 0),
          label("D", 336.6, 0)}},
        {"SL0.5;DI0,1;LBAB\x03", {slanted(label("AB", 0, 0, 90, 0, 112.2), 0.5)}},
        {"SL5000;LBA\x03", {slanted(label("A", 0, 0), 1000)}},
        // carriage return, line feed and backspace move the pen as on paper
        {"SI1,1;PA0,0;LBAB\r\nC\x03", {label("AB", 0, 0), label("C", 0, -800)}},
        {"SI1,1;PA0,0;LBAB\nC\x03", {label("AB", 0, 0), label("C", 1200, -800)}},
        {"SI1,1;PA0,0;LBA\bB\x01" "C\x03", {label("A", 0, 0), label("BC", 0, 0)}},
        {"SI1,1;DI0,1;PA0,0;LBA\r\nB\x03", {label("A", 0, 0, 90), label("B", 800, 0, 90)}},
        // CP moves by characters and lines; CP alone is a carriage return and a line feed
        {"SI1,1;PA0,0;CP2,1;LBA\x03" "CP;LBB\x03", {label("A", 1200, 800), label("B", 0, -800)}},
        // the label origin: where the label stands against the pen (2 to 9), half a
        // character further off (11 to 19); the pen then goes back to where it was
        {"SI1,1;LO5;PA1000,1000;LBAB\x03PD;PR0,10;",
         {label("AB", 500, 800), stroke({{1000, 1000}, {1000, 1010}})}},
        {"SI1,1;LO3;LBA\x03LO7;LBA\x03LO17;LBA\x03LO11;LBA\x03LO15;LBA\x03LO10;LBA\x03",
         {label("A", 0, -400), label("A", -400, 0), label("A", -600, 200), label("A", 200, 200),
          label("A", -200, -200), label("A", -200, -200)}},
        {"SI1,1;DI0,1;LO6;LBAB\x03", {label("AB", 400, -500, 90)}},
        // half a character off is half its width along and half its height across
        {"SI1,2;LO11;LBA\x03LO19;LBA\x03LO17;LBA\x03",
         {label("A", 200, 400), label("A", -600, -1200), label("A", -600, 400)}},
    };
    for (const Fixture& f : fixtures) expect_drawn(f.hpgl, f.drawn);

    // A line of any length: runs of 256 characters, one after the other.
    const std::vector<Element> long_line = plottest::picture_elements(plotted("LB" + std::string(300, 'A') + "\x03"));
    ASSERT_EQ(long_line.size(), 2u);
    EXPECT_EQ(long_line[0].text, std::string(256, 'A'));
    EXPECT_TRUE(same(long_line[1], label(std::string(44, 'A'), 256 * 112.2, 0, 0, 0, 112.2)));
}

TEST(HpglPlot, WhatIsNotDrawnIsCountedByName) {
    std::string not_drawn;
    plotted("PE;FT3;pe;XX1,2;XX;PE;LO10;SC1;", true, &not_drawn);
    EXPECT_EQ(not_drawn, "3 x PE, 2 x XX, 1 x FT, 1 x LO, 1 x SC");
    // nothing to draw in them, or what is already so
    plotted("IN;VS10;FS2;PG;CO\"FT3\";FT1;FT;CS0;SS;RO0;SL;SM;OI;", true, &not_drawn);
    EXPECT_EQ(not_drawn, "");
    plotted("SL2000;SM*;CS1;FT3;SL0.2;SL-0.3;SL1;SL;", true, &not_drawn);
    EXPECT_EQ(not_drawn, "1 x SL, 1 x SM, 1 x CS, 1 x FT");  // a slant steeper than tan 1000 is said
    // the cutter, and an alternate set that no label shifts to
    plotted("EC;EC0;CA5;LBAB\x03" "CA;LB\x0e" "AB\x03", true, &not_drawn);
    EXPECT_EQ(not_drawn, "");
    // each label that draws characters of a set other than 0 counts once
    plotted("CA5;LB\x0e" "AB\x0f" "C\x03LB\x0e\x03LBD\x03" "DF;LBE\x03" "CA7;LB\x0e" "F\x03", true, &not_drawn);
    EXPECT_EQ(not_drawn, "3 x CA");
}

// An example file as the board receives it from loader: through the load-file filter.
std::vector<Drawn> load_example(const std::string& name, std::string* svg) {
    auto file = std::make_unique<platform::TextFile>();
    EXPECT_TRUE(platform::open_text_file(*file, (std::string(EXAMPLES_DIR) + "/" + name).c_str())) << name;
    platform::HpglFilter filter;
    vmrplot::HpglPlot plot;
    for (;;) {
        const platform::LoadItem item = platform::next_load_item(filter, *file);
        EXPECT_TRUE(item.step == platform::FilterStep::send || item.step == platform::FilterStep::nothing ||
                    item.step == platform::FilterStep::end_of_file);
        if (item.character != 0) plot.take(item.character);
        if (item.step != platform::FilterStep::send && item.step != platform::FilterStep::nothing) break;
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

// The pictures in examples/ (the README shows them) are what their files give, byte for byte.
TEST(HpglPlot, TheExamplesPicturesAreWhatTheirFilesGive) {
    for (const char* name : {"house", "bicycle"}) {
        std::string svg;
        load_example(std::string(name) + ".hpgl", &svg);
        std::ifstream picture(std::string(EXAMPLES_DIR) + "/" + name + ".svg", std::ios::binary);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(picture), {}), svg) << name;
    }
}

// The bicycle draws its wheels, arcs and labels where its user units put them: P1 and
// P2 at (1000, 1000) and (9000, 6000) for 0 to 80 and 0 to 50, 100 units each.
TEST(HpglPlot, TheBicycleHasItsWheelsAndWords) {
    std::string svg;
    load_example("bicycle.hpgl", &svg);
    const std::vector<Element> drawn = plottest::picture_elements(svg);
    ASSERT_GE(drawn.size(), 4u);
    EXPECT_TRUE(same(drawn[0], stroke(arc_points(3000, 2500, 1200, 0, 360, 72))));  // the rear wheel, CI12 at 20,15
    std::vector<std::string> words;
    for (const Element& e : drawn)
        if (e.kind == Kind::label) words.push_back(e.text);
    EXPECT_EQ(words, (std::vector<std::string>{"A bicycle", "CI 12, CI 1.5", "AA 60,15,-110", "down tube"}));
    std::ifstream file(std::string(EXAMPLES_DIR) + "/bicycle.hpgl", std::ios::binary);
    std::string not_drawn;
    plotted(std::string(std::istreambuf_iterator<char>(file), {}), true, &not_drawn);
    EXPECT_EQ(not_drawn, "");
}

}  // namespace
