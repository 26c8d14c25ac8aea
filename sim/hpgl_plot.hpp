// What the simulated board draws: the HP-GL that reaches it in download mode, turned
// into pen strokes and written out as an SVG picture.
//
// Understood: IN, SP, PU, PD, PA, PR, with parameters separated by commas or blanks and
// a command ended by ';' or by the next command's letters. LB skips its text up to the
// label terminator, which DT sets, so that a label's letters are not read as commands.
// Every other command is taken with its parameters and ignored; line ends between
// commands are ignored. A parameter is a decimal number, rounded to the nearest whole
// plotter unit as a plotter does, and every position is kept within the HP-GL range
// -2^23 to 2^23 - 1, so coordinates are whole numbers, held exactly. Pen 1 is in hand
// from the start; SP0 puts it away, and nothing is drawn until another is selected.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vmrsim {

struct PlotPoint {
    double x;
    double y;
};

// One stretch drawn with the pen down: at least two points.
struct PlotStroke {
    std::vector<PlotPoint> points;
    int pen = 1;  // the pen that drew it, 1 or more
};

class HpglPlot {
public:
    // One byte of the download, in the order the board took it. The end-of-file mark
    // 26 ends the download as finish() does.
    void take(std::uint8_t byte);
    // The download has ended: a command still open is carried out.
    void finish();

    const std::vector<PlotStroke>& strokes() const { return strokes_; }
    // A self-contained picture: one <path> per stroke with whole-number coordinates,
    // "M x y L x y ...", y negated so the drawing stands upright; the viewBox is the
    // extent of what was drawn plus a margin of one stroke width; 1 unit = 0.025 mm.
    std::string svg() const;

private:
    enum class Reading : std::uint8_t { between, mnemonic, parameters, label, label_terminator };

    void start_command();
    void end_number();
    void end_command();
    void take_parameter(std::int64_t value);
    void move(std::int64_t x, std::int64_t y);
    void initialize();

    std::vector<PlotStroke> strokes_;

    Reading reading_ = Reading::between;
    char mnemonic_[2] = {0, 0};

    // The number being read.
    bool number_has_digit_ = false;
    bool number_negative_ = false;
    bool number_in_fraction_ = false;
    bool number_fraction_seen_ = false;
    bool number_rounds_up_ = false;
    std::int64_t number_whole_ = 0;

    // The command's parameters so far.
    bool have_x_ = false;
    std::int64_t x_parameter_ = 0;
    bool have_pen_parameter_ = false;
    std::int64_t pen_parameter_ = 0;

    // The plotter.
    std::int64_t x_ = 0;
    std::int64_t y_ = 0;
    bool pen_down_ = false;
    bool relative_ = false;
    bool stroke_open_ = false;
    int pen_ = 1;
    std::uint8_t label_terminator_ = 3;
};

}  // namespace vmrsim
