// What the simulated board draws: the HP-GL that reaches it in download mode, turned
// into pen strokes and written out as an SVG picture.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vmrsim {

struct PlotPoint {
    double x;
    double y;
};

// One stretch drawn with the pen down.
struct PlotStroke {
    std::vector<PlotPoint> points;
};

class HpglPlot {
public:
    // One byte of the download, in the order the board took it.
    void take(std::uint8_t byte);
    // The download has ended: a command still open is carried out.
    void finish();

    const std::vector<PlotStroke>& strokes() const { return strokes_; }
    std::string svg() const;

private:
    std::vector<PlotStroke> strokes_;
};

}  // namespace vmrsim
