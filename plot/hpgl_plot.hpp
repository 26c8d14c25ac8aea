// HP-GL drawn as a pen plotter draws it: what the simulated board draws of a download, and
// the gateway's preview of a plot file, into an SVG picture (plot/plot_picture.hpp).
//
// Understood, with parameters separated by commas or blanks and an instruction ended by
// ';' or by the next instruction's letters:
//   IN, DF            initialize; the defaults (below)
//   IP, SC            the scaling points P1 and P2; user units: SC xmin,xmax,ymin,ymax
//                     with type 0 (to P1 and P2), 1 (the same size in x and y, placed at
//                     left and bottom per cent of the room left over) or 2 (the point form:
//                     xmin,xfactor,ymin,yfactor, plotter units per user unit); SC alone
//                     ends the scaling
//   IW                the window, in plotter units: nothing outside it is drawn
//   PU, PD, PA, PR    pen up, down, absolute, relative, each with a list of points
//   CI, AA, AR        circle, arcs; curves are chords, 5 degrees apart unless the chord
//                     angle says otherwise (0.5 to 180)
//   EA, ER, RA, RR    rectangles: edges, and solid fills
//   EW, WG            wedges: edges, and solid fills
//   SP                the pen, one colour each; SP0 puts it away
//   PW, WU            the pens' width, of all or of one: in mm, or with WU1 in per cent of
//                     the distance from P1 to P2 when PW comes; PW0 is the thinnest line
//   LT                line types 0 (dots at the points), 1 to 6 (dashes), -1 to -6 (the
//                     same, stretched to whole patterns per line); the pattern's length
//                     in per cent of the distance from P1 to P2, or in mm with mode 1
//   LB, DT            labels, ended by the terminator DT sets (ETX by default, not drawn);
//                     carriage return, line feed and backspace move the pen as on paper
//   SI, SR            the characters' size in cm, or in per cent of P2 - P1
//   SL                the characters' slant: the tangent of their lean from upright
//   DI, DR            the labels' direction, absolute or in per cent of P2 - P1
//   LO                where the label stands against the pen: 1 to 9, 11 to 19
//   CP                the pen moved by characters and lines
// Labels are SVG text that holds their characters, at the pen's place, size, slant and
// direction, each character in its cell (1.5 widths wide, lines 2 heights apart).
//
// Taken and not counted, as there is nothing in them to draw: the pen's speed, force and
// acceleration (VS, VA, VN, FS, AS), the plotter's answers and inputs (the O and D
// instructions, IM, NR), PG, PS, PT, BP, CO, EC (the cutter), CA (counted only when a
// label shifts to a set other than 0, as its characters are drawn from the standard
// set), and instructions that set what is already so (FT 1 or 2, CS0, SS, RO0, CT0, SM;).
// Every other
// instruction, and one whose parameters a plotter refuses, is taken and counted:
// not_drawn() names them.
//
// A parameter is a decimal number. In plotter units it is rounded to the nearest whole
// unit, half away from zero, as a plotter does; in user units it is taken as written.
// Every position is kept within the HP-GL range -2^23 to 2^23 - 1. Pen 1 is in hand from
// the start. P1 and P2 start at (250, 596) and (10250, 7796), where a desktop plotter puts
// them on a letter-size sheet, and the window is the whole range: there is no sheet.
//
// The defaults that IN and DF set: absolute moves, solid lines with a pattern length of
// 4 per cent, no scaling, the whole range as the window, ETX as the terminator,
// characters 0.187 cm wide and 0.269 cm tall, upright, direction 1,0, label origin 1, pens
// 0.35 mm wide with widths in mm. IN also
// lifts the pen, moves it to 0,0 and sets P1 and P2 again.
//
// The plot keeps nothing of what it has drawn but the extent, the label characters of
// the current line (a run of at most 256, drawn as a piece of its own when longer) and
// a count per instruction name: each element is handed out as SVG text while it is
// drawn (drawn(), emptied by its reader), so that a download of any length plots in
// bounded memory. The picture is svg_head(), then all the text drawn, then svg_tail();
// the head, which holds the extent, is known at the end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "plot/plot_picture.hpp"

namespace vmrplot {

class HpglPlot {
public:
    HpglPlot();

    // One byte of the download, in the order the board took it. The end-of-file mark
    // 26 ends the download as finish() does.
    void take(std::uint8_t byte);
    // The download has ended: an instruction or a label still open is carried out.
    void finish();

    // The picture's elements drawn since clear_drawn(). A stroke still being drawn has
    // no end yet.
    const std::string& drawn() const { return picture_.drawn(); }
    // Empties drawn() and keeps its room, so that a reader that empties it after each
    // step makes the plot allocate nothing more once it has grown to one step's text.
    void clear_drawn() { picture_.clear_drawn(); }

    std::string svg_head() const { return picture_.head(); }
    std::string svg_tail() const { return picture_.tail(); }

    // The instructions taken and not drawn, each name with how often it came, the most
    // frequent first: "3 x PE, 1 x FT"; empty when everything was drawn.
    std::string not_drawn() const;

private:
    enum class Reading : std::uint8_t { between, mnemonic, parameters, quoted, label, label_terminator, symbol_mode };

    // A number as written, and rounded to a whole plotter unit.
    struct Parameter {
        double value = 0;
        std::int64_t whole = 0;
    };
    static constexpr int most_parameters = 8;
    static constexpr std::size_t longest_run = 256;
    static constexpr int names = 26 * 26;
    static constexpr int pens = 256;  // 0 to 255

    // Reading.
    void start_command();
    void end_number();
    void end_command();
    void take_parameter(Parameter parameter);
    void count_not_drawn();
    void count_not_drawn(char first, char second);

    // The instructions.
    void initialize();
    void set_defaults();
    void select_pen();
    void set_pen_width();
    void set_width_unit();
    void set_scaling_points();
    void set_scaling();
    void rescale();
    void set_window();
    void set_line_type();
    void move(Parameter x, Parameter y);
    void circle();
    void arc(bool relative);
    void rectangle(bool relative, bool filled);
    void wedge(bool filled);
    void set_size(bool relative);
    void set_direction(bool relative);
    void set_label_origin();
    void set_alternate_set();
    void set_slant();
    void character_plot();

    // Labels.
    void begin_label();
    void take_label_byte(std::uint8_t byte);
    void draw_run();
    void end_label();

    // Geometry.
    double current(Parameter parameter) const;
    PlotPoint to_plotter(PlotPoint user) const;
    PlotPoint to_user(PlotPoint plotter) const;
    PlotPoint on_circle(PlotPoint centre, double radius, double degrees) const;
    void draw_line(PlotPoint from, PlotPoint to);
    StrokeStyle style() const;
    double cell_width() const;
    double cell_height() const;
    double label_angle() const;
    PlotPoint advance() const;    // one character along the label's line
    PlotPoint line_feed() const;  // one line down

    PlotPicture picture_;

    Reading reading_ = Reading::between;
    char mnemonic_[2] = {0, 0};
    int command_ = 0;

    // The number being read.
    bool number_has_digit_ = false;
    bool number_negative_ = false;
    bool number_in_fraction_ = false;
    bool number_fraction_seen_ = false;
    bool number_rounds_up_ = false;
    std::int64_t number_whole_ = 0;
    double number_fraction_ = 0;
    double number_place_ = 1;

    // The instruction's parameters so far (beyond most_parameters they are dropped).
    Parameter parameters_[most_parameters];
    int parameter_count_ = 0;
    bool have_x_ = false;
    Parameter x_parameter_;

    // The plotter.
    PlotPoint pen_at_;
    PlotPoint carriage_;  // where a carriage return in a label goes
    bool pen_down_ = false;
    bool relative_ = false;
    int pen_ = 1;
    double pen_widths_[pens] = {};  // plotter units
    bool widths_relative_ = false;  // PW in per cent of the distance from P1 to P2, not mm
    std::int64_t p1x_ = 0, p1y_ = 0, p2x_ = 0, p2y_ = 0;

    // User units: the SC parameters, kept so that IP scales them again.
    bool scaled_ = false;
    int scaling_type_ = 0;
    double scaling_[4] = {};
    double scaling_left_ = 50, scaling_bottom_ = 50;
    double scale_x_ = 1, offset_x_ = 0, scale_y_ = 1, offset_y_ = 0;

    // Lines: 0 to 6 and -1 to -6, solid_ when none is set.
    bool solid_ = true;
    int line_type_ = 0;
    double pattern_length_ = 4;
    bool pattern_in_mm_ = false;

    // Labels.
    std::uint8_t label_terminator_ = 3;
    bool size_relative_ = false;
    double size_width_ = 0, size_height_ = 0;
    bool direction_relative_ = false;
    double direction_run_ = 1, direction_rise_ = 0;
    int label_origin_ = 1;
    double slant_ = 0;  // the tangent of the characters' lean, to the right
    std::int64_t alternate_set_ = 0;  // CA's set, drawn as the standard one
    bool shifted_ = false;            // SO in a label: the alternate set is in use
    bool alternate_counted_ = false;  // this label's use of it is counted
    PlotPoint label_start_;
    PlotPoint run_at_;
    std::uint8_t run_text_[longest_run] = {};
    std::size_t run_count_ = 0;

    // What was not drawn: a count per name, and the order in which the names came first.
    std::uint32_t not_drawn_[names] = {};
    std::uint16_t first_seen_[names] = {};
    std::uint16_t names_seen_ = 0;
};

}  // namespace vmrplot
