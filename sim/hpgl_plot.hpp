// What the simulated board draws: the HP-GL that reaches it in download mode, turned
// into pen strokes of an SVG picture.
//
// Understood: IN, SP, PU, PD, PA, PR, with parameters separated by commas or blanks and
// a command ended by ';' or by the next command's letters. LB skips its text up to the
// label terminator, which DT sets, so that a label's letters are not read as commands.
// Every other command is taken with its parameters and ignored; line ends between
// commands are ignored. A parameter is a decimal number, rounded to the nearest whole
// plotter unit as a plotter does, and every position is kept within the HP-GL range
// -2^23 to 2^23 - 1, so coordinates are whole numbers, held exactly. Pen 1 is in hand
// from the start; SP0 puts it away, and nothing is drawn until another is selected.
//
// The plot keeps nothing of what it has drawn but the drawing's extent: each stroke is
// handed out as SVG text while it is drawn (drawn(), emptied by its reader), so that a
// download of any length plots in bounded memory. The picture is svg_head(), then all
// the text drawn, then svg_tail(); the head, which holds the extent, is known at the end.
#pragma once

#include <cstdint>
#include <string>

namespace vmrsim {

class HpglPlot {
public:
    // One byte of the download, in the order the board took it. The end-of-file mark
    // 26 ends the download as finish() does.
    void take(std::uint8_t byte);
    // The download has ended: a command still open is carried out.
    void finish();

    // The picture's strokes drawn since clear_drawn(): one <path> per stroke with
    // whole-number coordinates, "M x y L x y ...", y negated so the drawing stands
    // upright. A stroke still being drawn has no end yet ("/>" comes with its end).
    const std::string& drawn() const { return drawn_; }
    // Empties drawn() and keeps its room, so that a reader that empties it after each
    // step makes the plot allocate nothing more once it has grown to one step's text.
    void clear_drawn() { drawn_.clear(); }

    // The picture's beginning: its size in millimetres (1 unit = 0.025 mm) and a viewBox
    // that is the extent of what was drawn plus a margin of one stroke width.
    std::string svg_head() const;
    // Its end: the end of a stroke still open, and of the picture.
    std::string svg_tail() const;

private:
    enum class Reading : std::uint8_t { between, mnemonic, parameters, label, label_terminator };

    void start_command();
    void end_number();
    void end_command();
    void take_parameter(std::int64_t value);
    void move(std::int64_t x, std::int64_t y);
    void initialize();
    void draw_point(std::int64_t x, std::int64_t y, bool first);
    void end_stroke();

    std::string drawn_;

    // The extent of every point drawn.
    bool drew_ = false;
    std::int64_t left_ = 0, right_ = 0, bottom_ = 0, top_ = 0;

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
