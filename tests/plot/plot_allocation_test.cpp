// A download of any length plots in bounded memory: once the plot has drawn each kind of
// element once, and its reader empties drawn() after each byte as vmrsim does, it
// allocates nothing more. A program of its own, since the counting allocator replaces the
// allocator of the whole binary.

#include <gtest/gtest.h>

#include <string>

#include "plot/hpgl_plot.hpp"
#include "support/counting_allocator.hpp"

namespace {

// Every kind of element: strokes solid and dashed, curves, fills, a new window, labels
// long and short, and instructions not drawn.
const std::string round_of_instructions =
    "IN;SP2;IP0,0,4000,4000;SC0,100,0,100;PA10,10;PD20,20,30,10;PU;CI5;CI3,0.5;PA50,50;PD;AA40,40,-270,1;"
    "AR5,5,90;PU;EA60,60;RA70,70;ER-5,5;RR5,-5;EW10,0,90;WG10,90,270,2;LT2,3;PD90,90;LT-4;PR-20,0;LT0;PD1,1;"
    "LT;IW100,100,3000,3000;PD0,0;IW;SI0.2,0.3;DI1,1;LO5;LBA label <&> to search\x03"
    "DT*;SR1,2;DR0,1;LO13;LBtwo\r\nlines\b!*CP2,1;LB" +
    std::string(300, 'L') + "*PE;FT3;XX1,2;SM*;PD5,5;SM;PU;\r\n";

TEST(PlotAllocation, ALongDownloadAllocatesNothingOnceEachElementWasDrawn) {
    vmrplot::HpglPlot plot;
    std::size_t text = 0;
    auto take_round = [&] {
        for (const char byte : round_of_instructions) {
            plot.take(static_cast<std::uint8_t>(byte));
            text += plot.drawn().size();
            plot.clear_drawn();
        }
    };
    take_round();
    take_round();
    const long before = vmrtest::allocations_so_far();
    for (int round = 0; round < 500; ++round) take_round();
    plot.finish();
    EXPECT_EQ(vmrtest::allocations_so_far() - before, 0);
    EXPECT_GT(text, 500 * round_of_instructions.size());  // the rounds drew
    EXPECT_EQ(plot.not_drawn(), "502 x PE, 502 x FT, 502 x XX, 502 x SM");
}

}  // namespace
