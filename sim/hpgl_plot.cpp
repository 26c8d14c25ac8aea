/*
 * Reads HP-GL plotter instructions one byte at a time and turns them into lines, fills and label
 * runs on a picture. A small state machine finds the two-letter name and gathers its numbers.
 * Names that must act at once do so when their second letter arrives, point lists are drawn pair
 * by pair, and the other instructions are carried out when a semicolon, the next name or the end
 * of the input closes them. Positions are kept in plotter units; under user scaling, parameters
 * are converted through a mapping that is worked out again whenever the scaling or P1 and P2
 * change. Instructions that cannot be drawn are counted by name for a summary.
 */
#include "sim/hpgl_plot.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace vmrsim {
namespace {

constexpr std::uint8_t end_of_file_mark = 26;
constexpr std::uint8_t default_label_terminator = 3;  // ETX
constexpr std::uint8_t carriage_return = 13, line_feed_byte = 10, backspace = 8, delete_byte = 127;
constexpr double lowest_coordinate = -8388608.0;  // -2^23
constexpr double highest_coordinate = 8388607.0;
// Digits stop adding up here, so a number of any length cannot overflow: ten times this value plus
// a digit still fits easily in 64 bits.
constexpr std::int64_t number_ceiling = std::int64_t{1} << 40;  // far past any coordinate
constexpr int highest_pen = 255;

// Where a desktop plotter puts P1 and P2 on a letter-size sheet.
constexpr std::int64_t default_p1x = 250, default_p1y = 596, default_p2x = 10250, default_p2y = 7796;

constexpr double units_per_cm = 400;  // a plotter unit is 0.025 mm
constexpr double units_per_mm = 40;
constexpr double default_character_width = 0.187, default_character_height = 0.269;  // cm
constexpr double default_relative_width = 0.75, default_relative_height = 1.5;      // per cent of P2 - P1
constexpr double cell_widths = 1.5, cell_heights = 2;  // a character's cell, in characters
constexpr double default_chord = 5, smallest_chord = 0.5, largest_chord = 180;
constexpr double default_pattern_length = 4;  // per cent of the distance from P1 to P2

// The dash patterns of line types 1 to 6: down and up in turn, in per cent of the pattern.
struct Pattern {
    // How many of the parts are in use; style() copies just these.
    int count;
    double parts[6];
};
// Indexed by the line type without its sign, less one. The parts of a row add up to 100, so one
// run through them is one whole pattern length.
constexpr Pattern patterns[] = {
    {2, {0, 100}},                  // 1: a dot at the start of each pattern
    {2, {50, 50}},                  // 2
    {2, {70, 30}},                  // 3
    {4, {80, 10, 0, 10}},           // 4: dash and dot
    {4, {70, 10, 10, 10}},          // 5: long and short dash
    {6, {50, 10, 10, 10, 10, 10}},  // 6: long and two short dashes
};

// Packs a two-letter name into an integer that can be a case label, the same way start_command()
// packs the letters read: "IN" is 0x494E.
constexpr int named(const char (&name)[3]) { return (name[0] << 8) | name[1]; }

bool is_letter(std::uint8_t byte) { return (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z'); }
char upper(std::uint8_t byte) { return static_cast<char>(byte >= 'a' && byte <= 'z' ? byte - 'a' + 'A' : byte); }

PlotPoint within_range(PlotPoint point) {
    return {std::clamp(point.x, lowest_coordinate, highest_coordinate),
            std::clamp(point.y, lowest_coordinate, highest_coordinate)};
}
// The same range for whole plotter units, -2^23 to 2^23 - 1, used for scaling points and windows.
std::int64_t within_range(std::int64_t value) {
    return std::clamp<std::int64_t>(value, -(std::int64_t{1} << 23), (std::int64_t{1} << 23) - 1);
}

PlotPoint plus(PlotPoint a, PlotPoint b) { return {a.x + b.x, a.y + b.y}; }
PlotPoint times(PlotPoint a, double factor) { return {a.x * factor, a.y * factor}; }

double radians(double degrees) { return degrees * std::numbers::pi / 180; }

// The chords of a curve of `sweep` degrees: as many equal chords as keep each within
// the chord angle.
int chords_for(double sweep, double chord) {
    // The small subtraction keeps a quotient that rounding left just above a whole number from
    // adding a chord. A full circle at 5 degrees gives 360 / 5 = 72 chords.
    const double chords = std::ceil(std::abs(sweep) / chord - 1e-9);
    // At least one chord, as the callers divide by this number.
    return std::max(1, static_cast<int>(chords));
}

// The sign of the angle is ignored and the result lies between 0.5 and 180 degrees, so
// chords_for() has no zero to divide by. An angle of -10 counts as 10, and 0 as the finest.
double chord_angle(double given) {
    return given == 0 ? smallest_chord : std::clamp(std::abs(given), smallest_chord, largest_chord);
}

}  // namespace

HpglPlot::HpglPlot() { initialize(); }

void HpglPlot::take(std::uint8_t byte) {
    // Looked at before the state, so this byte ends the input even inside a label or where DT or
    // SM expects its character.
    if (byte == end_of_file_mark) {
        finish();
        return;
    }
    switch (reading_) {
    case Reading::between:
        // Anything but a letter is skipped here, such as the semicolon left after a DT or SM
        // argument.
        if (is_letter(byte)) {
            mnemonic_[0] = upper(byte);
            reading_ = Reading::mnemonic;
        }
        return;
    case Reading::mnemonic:
        if (!is_letter(byte)) {
            reading_ = Reading::between;  // not an instruction: dropped
            return;
        }
        mnemonic_[1] = upper(byte);
        // Chooses the next state too, since LB, DT and SM do not read ordinary parameters.
        start_command();
        return;
    case Reading::label: take_label_byte(byte); return;
    case Reading::label_terminator:
        // A semicolon means that DT came without a character, so it restores the default and
        // cannot become the terminator itself.
        label_terminator_ = byte == ';' ? default_label_terminator : byte;
        reading_ = Reading::between;
        return;
    case Reading::symbol_mode:
        // SM and a character draws that character at every point; SM; ends it.
        if (byte != ';') count_not_drawn();
        reading_ = Reading::between;
        return;
    case Reading::quoted:
        // Letters and semicolons between the quotes do not end the instruction; reading goes on
        // with its parameters after the closing quote.
        if (byte == '"') reading_ = Reading::parameters;
        return;
    case Reading::parameters: break;
    }

    if (byte >= '0' && byte <= '9') {
        const int digit = byte - '0';
        if (!number_in_fraction_) {
            number_whole_ = std::min(number_whole_ * 10 + digit, number_ceiling);
        } else {
            // Halves round away from zero, because the sign is applied later: 12.5 gives 13, 12.49
            // gives 12 and -12.5 gives -13. The exact value is gathered beside it for scaled
            // coordinates.
            if (!number_fraction_seen_) number_rounds_up_ = digit >= 5;  // the first decimal decides the rounding
            number_fraction_seen_ = true;
            // After about a dozen decimals further digits are read but add nothing.
            if (number_place_ > 1e-12) {
                number_place_ /= 10;
                number_fraction_ += digit * number_place_;
            }
        }
        number_has_digit_ = true;
    } else if (byte == '+' || byte == '-') {
        end_number();  // a sign begins the next number
        // Set after end_number(), which clears the sign. "10-5" is read as 10 and -5 without a
        // comma between them.
        number_negative_ = byte == '-';
    } else if (byte == '.') {
        // A second point begins another number: "1.5.25" is 1.5 and 0.25.
        if (number_in_fraction_) end_number();
        number_in_fraction_ = true;
    } else if (byte == ';') {
        // The last number has to become a parameter before the instruction is carried out.
        end_number();
        end_command();
    } else if (is_letter(byte)) {
        end_number();
        // A name may follow without a semicolon, as in "PU100,200PD". The old instruction ends
        // before its letters are overwritten, because count_not_drawn() reads them, and before the
        // state is set, because end_command() resets it.
        end_command();
        mnemonic_[0] = upper(byte);
        reading_ = Reading::mnemonic;
    } else if (byte == '"') {
        end_number();  // a quoted string (CO, BP) is no parameter
        reading_ = Reading::quoted;
    } else {
        end_number();  // a comma, a blank, a line end, or a byte that means nothing here
    }
}

// Carries out an instruction that is still open and draws an unfinished label as if its terminator
// had come. A single letter of a name is dropped.
void HpglPlot::finish() {
    if (reading_ == Reading::parameters || reading_ == Reading::quoted) {
        end_number();
        end_command();
    } else if (reading_ == Reading::label) {
        end_label();
    }
    reading_ = Reading::between;
}

// Runs at the second letter, before any parameter is read. The pen state and the choice of
// absolute or relative have to be in force by then, since the points are drawn as they arrive: in
// "PD100,200" the pen is down before the move.
void HpglPlot::start_command() {
    reading_ = Reading::parameters;
    // Both letters were made upper case, so "pd" and "PD" are the same instruction.
    command_ = (mnemonic_[0] << 8) | mnemonic_[1];
    parameter_count_ = 0;
    have_x_ = false;
    switch (command_) {
    case named("IN"): initialize(); break;
    case named("PU"):
        pen_down_ = false;
        picture_.end_stroke();
        break;
    case named("PD"): pen_down_ = true; break;
    case named("PA"): relative_ = false; break;
    case named("PR"): relative_ = true; break;
    // LB, DT and SM replace the state set at the top of the method, so their bytes are not taken
    // for numbers.
    case named("LB"): begin_label(); break;
    case named("DT"): reading_ = Reading::label_terminator; break;
    case named("SM"): reading_ = Reading::symbol_mode; break;
    default: break;
    }
}

void HpglPlot::end_number() {
    // Without a digit there is no parameter: "5,,6" gives two numbers, and a sign or a point alone
    // gives none.
    if (number_has_digit_) {
        const std::int64_t rounded = number_whole_ + (number_rounds_up_ ? 1 : 0);
        const double value = static_cast<double>(number_whole_) + number_fraction_;
        // The exact value and the rounded one travel together; whether scaling is on decides later
        // which is used.
        take_parameter({number_negative_ ? -value : value, number_negative_ ? -rounded : rounded});
    }
    // Cleared even when no number was made, so that a stray sign does not pass to the next one:
    // "-,5" is 5.
    number_has_digit_ = number_negative_ = false;
    number_in_fraction_ = number_fraction_seen_ = number_rounds_up_ = false;
    number_whole_ = 0;
    number_fraction_ = 0;
    number_place_ = 1;
}

void HpglPlot::take_parameter(Parameter parameter) {
    switch (command_) {
    case named("PU"):
    case named("PD"):
    case named("PA"):
    case named("PR"):
        // A list of points of any length, drawn as it comes.
        if (!have_x_) {
            x_parameter_ = parameter;
            have_x_ = true;
        } else {
            have_x_ = false;
            // Called once a pair is complete, so "PA100,200,300,400" makes two moves and needs no
            // room for the list.
            move(x_parameter_, parameter);
        }
        return;
    default:
        if (parameter_count_ < most_parameters) parameters_[parameter_count_] = parameter;
        // The count stops there, so an endless list cannot overflow it, and the handlers that
        // check the count can refuse the instruction.
        if (parameter_count_ <= most_parameters) ++parameter_count_;  // one more than kept: too many
        return;
    }
}

// The handlers read parameters_ and parameter_count_, which are cleared only after the switch.
void HpglPlot::end_command() {
    const int count = parameter_count_;
    // True when there is no parameter, or a single one equal to the value: "CS" and "CS0" pass the
    // check below, while "CS5" and "CS0,1" are counted.
    auto first_is = [&](std::int64_t value) { return count == 0 || (count == 1 && parameters_[0].whole == value); };
    switch (command_) {
    case named("IN"):
    case named("PU"):
    case named("PD"):
    case named("PA"):
    case named("PR"):
    case named("LB"):
    case named("DT"):
    case named("SM"): break;  // carried out as they came; a lone x at the end has no y
    case named("DF"): set_defaults(); break;
    case named("SP"): select_pen(); break;
    case named("IP"): set_scaling_points(); break;
    case named("SC"): set_scaling(); break;
    case named("IW"): set_window(); break;
    case named("LT"): set_line_type(); break;
    case named("CI"): circle(); break;
    case named("AA"): arc(false); break;
    case named("AR"): arc(true); break;
    case named("EA"): rectangle(false, false); break;
    case named("ER"): rectangle(true, false); break;
    case named("RA"): rectangle(false, true); break;
    case named("RR"): rectangle(true, true); break;
    case named("EW"): wedge(false); break;
    case named("WG"): wedge(true); break;
    case named("SI"): set_size(false); break;
    case named("SR"): set_size(true); break;
    case named("DI"): set_direction(false); break;
    case named("DR"): set_direction(true); break;
    case named("LO"): set_label_origin(); break;
    case named("CP"): character_plot(); break;
    // Nothing to draw.
    case named("VS"):
    case named("VA"):
    case named("VN"):
    case named("FS"):
    case named("AS"):
    case named("OA"):
    case named("OC"):
    case named("OD"):
    case named("OE"):
    case named("OF"):
    case named("OG"):
    case named("OH"):
    case named("OI"):
    case named("OK"):
    case named("OL"):
    case named("OO"):
    case named("OP"):
    case named("OS"):
    case named("OT"):
    case named("OW"):
    case named("DC"):
    case named("DP"):
    case named("IM"):
    case named("NR"):
    case named("PG"):
    case named("PS"):
    case named("PT"):
    case named("BP"):
    case named("CO"):
    case named("WU"):
    case named("SS"): break;
    // Nothing to draw when they set what is already so.
    case named("FT"):
        // Fill types 1 and 2 are accepted, whatever parameters follow the type; another type is
        // counted.
        if (!(count == 0 || (count >= 1 && (parameters_[0].whole == 1 || parameters_[0].whole == 2))))
            count_not_drawn();
        break;
    case named("CS"):
    case named("CA"):
    case named("SL"):
    case named("RO"):
    case named("CT"):
        if (!first_is(0)) count_not_drawn();
        break;
    default: count_not_drawn(); break;
    }
    have_x_ = false;
    parameter_count_ = 0;
    reading_ = Reading::between;
}

// Counts the instruction whose letters are in mnemonic_, so it has to run before the next name is
// read into them. An instruction may be counted here and still be drawn in part, as a negative SI
// is.
void HpglPlot::count_not_drawn() {
    if (!is_letter(static_cast<std::uint8_t>(mnemonic_[0])) || !is_letter(static_cast<std::uint8_t>(mnemonic_[1])))
        return;
    // The two letters read as a number in base 26: "SM" is 18 * 26 + 12 = 480.
    const int index = (mnemonic_[0] - 'A') * 26 + (mnemonic_[1] - 'A');
    if (not_drawn_[index] == 0) first_seen_[index] = names_seen_++;
    // Stops at the highest count: wrapping round to zero would drop the name from the list and
    // give it a new first place.
    if (not_drawn_[index] < UINT32_MAX) ++not_drawn_[index];
}

// Gives a text such as "3 x SM, 1 x CS", or an empty one when nothing was counted.
std::string HpglPlot::not_drawn() const {
    int order[names];
    int found = 0;
    for (int index = 0; index < names; ++index)
        if (not_drawn_[index] != 0) order[found++] = index;
    // The most frequent come first, and equal counts stand in the order in which their names first
    // appeared. No two names share that place, so the order is fully determined.
    std::sort(order, order + found, [&](int a, int b) {
        return not_drawn_[a] != not_drawn_[b] ? not_drawn_[a] > not_drawn_[b] : first_seen_[a] < first_seen_[b];
    });
    std::string text;
    for (int i = 0; i < found; ++i) {
        if (i > 0) text += ", ";
        text += std::to_string(not_drawn_[order[i]]);
        text += " x ";
        // Undoes the index: 480 / 26 is 18, an S, and the remainder 12 is an M.
        text += static_cast<char>('A' + order[i] / 26);
        text += static_cast<char>('A' + order[i] % 26);
    }
    return text;
}

// ---- The instructions.

void HpglPlot::initialize() {
    // The stroke ends before the pen is moved, so nothing joins it to what follows. The selected
    // pen number stays as it was.
    picture_.end_stroke();
    pen_at_ = carriage_ = {};
    pen_down_ = false;
    p1x_ = default_p1x;
    p1y_ = default_p1y;
    p2x_ = default_p2x;
    p2y_ = default_p2y;
    set_defaults();
}

// DF calls this alone, so P1 and P2, the selected pen, its position and whether it is down survive
// it; IN resets these too, except for the selected pen.
void HpglPlot::set_defaults() {
    relative_ = false;
    solid_ = true;
    line_type_ = 0;
    pattern_length_ = default_pattern_length;
    pattern_in_mm_ = false;
    scaled_ = false;
    picture_.reset_window();
    label_terminator_ = default_label_terminator;
    size_relative_ = false;
    size_width_ = default_character_width;
    size_height_ = default_character_height;
    direction_relative_ = false;
    direction_run_ = 1;
    direction_rise_ = 0;
    label_origin_ = 1;
}

void HpglPlot::select_pen() {
    // No parameter or a negative one selects pen 0, which draws nothing; numbers above 255 become
    // 255.
    pen_ = parameter_count_ > 0 ? static_cast<int>(std::clamp<std::int64_t>(parameters_[0].whole, 0, highest_pen)) : 0;
    picture_.end_stroke();  // a new pen starts a new stroke
}

void HpglPlot::set_scaling_points() {
    const Parameter* p = parameters_;
    if (parameter_count_ == 0) {
        p1x_ = default_p1x;
        p1y_ = default_p1y;
        p2x_ = default_p2x;
        p2y_ = default_p2y;
    } else if (parameter_count_ == 2 || parameter_count_ == 4) {
        const std::int64_t x = within_range(p[0].whole), y = within_range(p[1].whole);
        // P2 is moved while P1 still has its old value, so P1 is stored last. From the defaults,
        // "IP1000,1000" puts P2 at 10250 + 1000 - 250 = 11000 and 7796 + 1000 - 596 = 8200.
        if (parameter_count_ == 2) {  // P2 keeps its place against P1
            p2x_ = within_range(p2x_ + x - p1x_);
            p2y_ = within_range(p2y_ + y - p1y_);
        } else {
            p2x_ = within_range(p[2].whole);
            p2y_ = within_range(p[3].whole);
        }
        p1x_ = x;
        p1y_ = y;
    } else {
        count_not_drawn();
        return;
    }
    // P1 and P2 never coincide in a direction: a plotter moves P2 on by a unit.
    if (p2x_ == p1x_) p2x_ = p1x_ + 1;
    // A width or height of zero would give rescale() a zero scale, by which to_user() divides.
    if (p2y_ == p1y_) p2y_ = p1y_ + 1;
    // User units that are in force follow the new points, with the ranges that SC gave.
    rescale();
}

void HpglPlot::set_scaling() {
    const Parameter* p = parameters_;
    const int count = parameter_count_;
    if (count == 0) {
        scaled_ = false;
        return;
    }
    const int type = count >= 5 ? static_cast<int>(p[4].whole) : 0;
    // Four parameters give the ranges, a fifth the type, and type 1 may add one or two
    // percentages. Types 0 and 1 need ranges that are not empty and type 2 needs factors other
    // than zero, because these become divisors.
    const bool valid = (count == 4 || count == 5 || count == 7 || (count == 6 && type == 1)) &&
                       (type == 0 || type == 1 || type == 2) && (count <= 5 || type == 1) &&
                       (type == 2 ? p[1].value != 0 && p[3].value != 0
                                  : p[0].value != p[1].value && p[2].value != p[3].value);
    // A refused SC leaves the earlier scaling in force.
    if (!valid) {
        count_not_drawn();
        return;
    }
    scaled_ = true;
    scaling_type_ = type;
    // Kept as given, not as a finished mapping, so that a later IP can work the mapping out again.
    for (int i = 0; i < 4; ++i) scaling_[i] = p[i].value;
    // Where the spare room goes under type 1, in per cent; without the parameter it is shared
    // equally.
    scaling_left_ = count >= 6 ? std::clamp(p[5].value, 0.0, 100.0) : 50;
    scaling_bottom_ = count >= 7 ? std::clamp(p[6].value, 0.0, 100.0) : 50;
    rescale();
}

// The user units' mapping from the SC parameters and the scaling points.
void HpglPlot::rescale() {
    if (!scaled_) return;
    const double width = static_cast<double>(p2x_ - p1x_), height = static_cast<double>(p2y_ - p1y_);
    const double x_min = scaling_[0], y_min = scaling_[2];
    // Here the second and fourth parameters are plotter units per user unit, not upper limits.
    // With P1 at x = 250, "SC0,40,0,40,2" puts a user x of 10 at 250 + 400 = 650.
    if (scaling_type_ == 2) {
        scale_x_ = scaling_[1];
        scale_y_ = scaling_[3];
        offset_x_ = static_cast<double>(p1x_) - x_min * scale_x_;
        offset_y_ = static_cast<double>(p1y_) - y_min * scale_y_;
        return;
    }
    const double x_span = scaling_[1] - x_min, y_span = scaling_[3] - y_min;
    // With the default points and an x range of 0 to 100 this is 10000 / 100 = 100, so a user x of
    // 50 lands at 250 + 5000 = 5250.
    scale_x_ = width / x_span;
    scale_y_ = height / y_span;
    double spare_x = 0, spare_y = 0;
    if (scaling_type_ == 1) {
        // Both axes take the smaller scale, and each keeps its own sign so that a reversed axis
        // stays reversed. With the default points and ranges of 0 to 100, scales of 100 and 72
        // both become 72; the width left over is 2800, and half of it, 1400, goes to the left.
        const double size = std::min(std::abs(scale_x_), std::abs(scale_y_));
        scale_x_ = std::copysign(size, scale_x_);
        scale_y_ = std::copysign(size, scale_y_);
        spare_x = (width - scale_x_ * x_span) * scaling_left_ / 100;
        spare_y = (height - scale_y_ * y_span) * scaling_bottom_ / 100;
    }
    offset_x_ = static_cast<double>(p1x_) + spare_x - x_min * scale_x_;
    offset_y_ = static_cast<double>(p1y_) + spare_y - y_min * scale_y_;
}

void HpglPlot::set_window() {
    const Parameter* p = parameters_;
    if (parameter_count_ == 0) {
        picture_.reset_window();
    } else if (parameter_count_ == 4) {
        picture_.end_stroke();
        // The window is read in plotter units even while user units are in force.
        picture_.set_window(within_range(p[0].whole), within_range(p[1].whole), within_range(p[2].whole),
                            within_range(p[3].whole));
    } else {
        count_not_drawn();
    }
}

void HpglPlot::set_line_type() {
    const Parameter* p = parameters_;
    const int count = parameter_count_;
    if (count == 0) {
        solid_ = true;
        return;
    }
    const std::int64_t type = p[0].whole;
    const bool mode_valid = count < 3 || p[2].whole == 0 || p[2].whole == 1;
    // Everything is checked before anything is stored, so a refused LT leaves the line type as it
    // was. A pattern needs a length above zero.
    if (type < -6 || type > 6 || count > 3 || !mode_valid || (count >= 2 && p[1].value <= 0)) {
        count_not_drawn();
        return;
    }
    solid_ = false;
    line_type_ = static_cast<int>(type);
    // A type given alone keeps the last pattern length and its unit; a length without a mode is in
    // per cent.
    if (count >= 2) {
        pattern_length_ = p[1].value;
        pattern_in_mm_ = count == 3 && p[2].whole == 1;
    }
}

void HpglPlot::move(Parameter x, Parameter y) {
    PlotPoint to;
    if (scaled_) {
        // A relative move is scaled without the offset, since it is a distance: at a scale of 100,
        // 5 units are 500 plotter units from the pen, wherever user zero lies.
        to = relative_ ? plus(pen_at_, {x.value * scale_x_, y.value * scale_y_}) : to_plotter({x.value, y.value});
    } else {
        const PlotPoint given{static_cast<double>(x.whole), static_cast<double>(y.whole)};
        to = relative_ ? plus(pen_at_, given) : given;
    }
    // Limited before the line is drawn, so that the line ends exactly where the pen is then said
    // to be.
    to = within_range(to);
    if (pen_down_) draw_line(pen_at_, to);
    // A move also sets the place to which a carriage return in a label goes back.
    pen_at_ = carriage_ = to;
}

void HpglPlot::circle() {
    const Parameter* p = parameters_;
    if (parameter_count_ < 1 || parameter_count_ > 2) {
        count_not_drawn();
        return;
    }
    // The pen goes up to the circle, draws it whatever its state, and comes back.
    const double radius = current(p[0]);
    const double chord = chord_angle(parameter_count_ == 2 ? p[1].value : default_chord);
    // The circle is worked out in user units, so unequal scales of x and y turn it into an ellipse
    // on the sheet.
    const PlotPoint centre = to_user(pen_at_);
    const int chords = chords_for(360, chord);
    picture_.end_stroke();
    PlotPoint from = on_circle(centre, radius, 0);
    for (int i = 1; i <= chords; ++i) {
        // Worked out from the centre, not from the point before, so that rounding does not build
        // up along the curve.
        const PlotPoint to = on_circle(centre, radius, 360.0 * i / chords);
        draw_line(from, to);
        from = to;
    }
    picture_.end_stroke();
}

void HpglPlot::arc(bool relative) {
    const Parameter* p = parameters_;
    if (parameter_count_ < 3 || parameter_count_ > 4) {
        count_not_drawn();
        return;
    }
    const PlotPoint start = to_user(pen_at_);
    const PlotPoint given{current(p[0]), current(p[1])};
    const PlotPoint centre = relative ? plus(start, given) : given;
    // Beyond a turn the pen goes round again: once round, and on to the arc's end.
    const double sweep =
        std::abs(p[2].value) <= 360 ? p[2].value : std::copysign(360 + std::fmod(std::abs(p[2].value), 360), p[2].value);
    const double chord = chord_angle(parameter_count_ == 4 ? p[3].value : default_chord);
    const double radius = std::hypot(start.x - centre.x, start.y - centre.y);
    if (radius == 0 || sweep == 0) return;  // no arc to go along
    // The pen stands on the arc already, so its direction from the centre is the starting angle. A
    // sweep of 90 degrees at the default chord then takes 18 chords.
    const double first = std::atan2(start.y - centre.y, start.x - centre.x) * 180 / std::numbers::pi;
    const int chords = chords_for(sweep, chord);
    // Starts at the pen itself, not at a recomputed point, so that the arc joins the line before
    // it without a gap.
    PlotPoint from = pen_at_;
    for (int i = 1; i <= chords; ++i) {
        const PlotPoint to = on_circle(centre, radius, first + sweep * i / chords);
        if (pen_down_) draw_line(from, to);
        from = to;
    }
    // The pen goes to the end of the arc even when it is up and nothing was drawn.
    pen_at_ = carriage_ = from;
}

void HpglPlot::rectangle(bool relative, bool filled) {
    const Parameter* p = parameters_;
    if (parameter_count_ != 2) {
        count_not_drawn();
        return;
    }
    const PlotPoint start = to_user(pen_at_);
    const PlotPoint given{current(p[0]), current(p[1])};
    const PlotPoint end = relative ? plus(start, given) : given;
    // The first corner is the pen's own place, and the others are built in user units so that the
    // sides follow the axes. The pen is not moved, and whether it is up or down plays no part.
    const PlotPoint corners[] = {pen_at_, within_range(to_plotter({end.x, start.y})), within_range(to_plotter(end)),
                                 within_range(to_plotter({start.x, end.y}))};
    if (pen_ == 0) return;
    if (filled) {
        picture_.fill(corners, 4, pen_);
        return;
    }
    picture_.end_stroke();
    for (int i = 0; i < 4; ++i) draw_line(corners[i], corners[(i + 1) % 4]);
    picture_.end_stroke();
}

void HpglPlot::wedge(bool filled) {
    const Parameter* p = parameters_;
    if (parameter_count_ < 3 || parameter_count_ > 4) {
        count_not_drawn();
        return;
    }
    const double radius = current(p[0]), first = p[1].value, sweep = std::clamp(p[2].value, -360.0, 360.0);
    const double chord = chord_angle(parameter_count_ == 4 ? p[3].value : default_chord);
    if (pen_ == 0 || sweep == 0) return;
    const PlotPoint centre = to_user(pen_at_);
    const bool whole_circle = std::abs(sweep) >= 360;  // a circle, without its radii
    const int chords = chords_for(sweep, chord);
    // At most 720 chords at the smallest chord angle, with the centre and the first point.
    PlotPoint outline[2 + 720];
    std::size_t count = 0;
    if (!whole_circle) outline[count++] = pen_at_;
    // One more point than chords: 60 degrees at 5 degrees a chord is 12 chords and 13 points, 14
    // with the centre.
    for (int i = 0; i <= chords; ++i) outline[count++] = on_circle(centre, radius, first + sweep * i / chords);
    if (filled) {
        picture_.fill(outline, count, pen_);
        return;
    }
    picture_.end_stroke();
    for (std::size_t i = 1; i < count; ++i) draw_line(outline[i - 1], outline[i]);
    // Draws the second radius back to the centre; a whole circle closes by itself.
    if (!whole_circle) draw_line(outline[count - 1], outline[0]);
    picture_.end_stroke();
}

void HpglPlot::set_size(bool relative) {
    const Parameter* p = parameters_;
    if (parameter_count_ != 0 && parameter_count_ != 2) {
        count_not_drawn();
        return;
    }
    size_relative_ = relative;
    if (parameter_count_ == 0) {
        size_width_ = relative ? default_relative_width : default_character_width;
        size_height_ = relative ? default_relative_height : default_character_height;
        return;
    }
    // A negative size mirrors the characters, which the picture does not: it draws them
    // the right way round and says so.
    if (p[0].value < 0 || p[1].value < 0) count_not_drawn();
    size_width_ = std::abs(p[0].value);
    size_height_ = std::abs(p[1].value);
}

void HpglPlot::set_direction(bool relative) {
    const Parameter* p = parameters_;
    if (parameter_count_ == 0) {
        direction_relative_ = relative;
        direction_run_ = 1;
        direction_rise_ = 0;
    } else if (parameter_count_ == 2 && (p[0].value != 0 || p[1].value != 0)) {
        // Run and rise are stored as given. With DR they are weighed against P1 and P2 when a
        // label is placed, so a later IP turns the text too. Both being zero gives no direction
        // and is refused above.
        direction_relative_ = relative;
        direction_run_ = p[0].value;
        direction_rise_ = p[1].value;
    } else {
        count_not_drawn();
    }
}

void HpglPlot::set_label_origin() {
    const std::int64_t origin = parameter_count_ == 0 ? 1 : parameters_[0].whole;
    if (parameter_count_ > 1 || origin < 1 || origin > 19 || origin == 10) {
        count_not_drawn();
        return;
    }
    label_origin_ = static_cast<int>(origin);
}

void HpglPlot::character_plot() {
    const Parameter* p = parameters_;
    if (parameter_count_ == 0) {  // a carriage return and a line feed
        carriage_ = within_range(plus(carriage_, line_feed()));
        pen_at_ = carriage_;
    } else if (parameter_count_ == 2) {
        // The second number is negated because line_feed() points down the page while positive
        // lines go up: "CP2,-1" moves two cells along and one line down. The carriage stays where
        // it was.
        pen_at_ = within_range(plus(pen_at_, plus(times(advance(), p[0].value), times(line_feed(), -p[1].value))));
    } else {
        count_not_drawn();
    }
    picture_.end_stroke();
}

// ---- Labels.

void HpglPlot::begin_label() {
    reading_ = Reading::label;
    // Kept for end_label(), which may put the pen back here.
    label_start_ = pen_at_;
    run_count_ = 0;
}

void HpglPlot::take_label_byte(std::uint8_t byte) {
    // Compared before the control characters, so DT may choose even a carriage return as the
    // terminator.
    if (byte == label_terminator_) {
        end_label();
        reading_ = Reading::between;
        return;
    }
    switch (byte) {
    case carriage_return:
        // The characters gathered so far are drawn before the pen jumps, as a run is one unbroken
        // row of cells.
        draw_run();
        pen_at_ = carriage_;
        return;
    case line_feed_byte:
        draw_run();
        // The carriage goes down with the pen, so that a later carriage return reaches the start
        // of the new line, not of the old one.
        carriage_ = within_range(plus(carriage_, line_feed()));
        pen_at_ = within_range(plus(pen_at_, line_feed()));
        return;
    case backspace:
        draw_run();
        pen_at_ = within_range(plus(pen_at_, times(advance(), -1)));
        return;
    default: break;
    }
    if (byte < 32 || byte == delete_byte) return;  // no character to draw
    // The run remembers where its first character stands, because the pen moves on a cell with
    // each one.
    if (run_count_ == 0) run_at_ = pen_at_;
    run_text_[run_count_++] = byte;
    pen_at_ = within_range(plus(pen_at_, advance()));
    // A full buffer is drawn at once, which leaves room for the next character to begin a new run.
    if (run_count_ == longest_run) draw_run();
}

// The characters since the last move of the carriage, placed by the label origin.
void HpglPlot::draw_run() {
    if (run_count_ == 0) return;
    if (pen_ != 0) {
        const double width = cell_width(), height = cell_height();
        // Origins count up each column from the bottom, columns from left to right. Origin 15
        // becomes 5, which is column 1 and row 1, the middle of the text both ways.
        const int origin = label_origin_ % 10, column = (origin - 1) / 3, row = (origin - 1) % 3;
        const bool offset = label_origin_ > 10;  // 11 to 19 keep half a character away
        // The run's characters and the spaces between them, not the space after the last.
        const double length = static_cast<double>(run_count_) * cell_widths * width - (cell_widths - 1) * width;
        // The shift along the text: none, half its length or its whole length back. Four
        // characters 75 wide measure 4 * 112.5 - 37.5 = 412.5, so a centred run starts 206.25
        // before the pen.
        double along = column == 0 ? 0 : column == 1 ? -length / 2 : -length;
        double across = row == 0 ? 0 : row == 1 ? -height / 2 : -height;
        if (offset) {
            along += column == 0 ? width / 2 : column == 2 ? -width / 2 : 0;
            across += row == 0 ? height / 2 : row == 2 ? -height / 2 : 0;
        }
        const double angle = label_angle(), r = radians(angle);
        // The shift was measured along and across the text, so it is turned by the label's angle
        // to fit the sheet.
        const PlotPoint shift{along * std::cos(r) - across * std::sin(r), along * std::sin(r) + across * std::cos(r)};
        LabelRun run;
        run.at = within_range(plus(run_at_, shift));
        run.angle = angle;
        run.cell = cell_widths * width;
        run.height = height;
        run.text = run_text_;
        run.count = run_count_;
        run.pen = pen_;
        picture_.label(run);
    }
    // Emptied for pen 0 as well, whose text is dropped although it moved the pen.
    run_count_ = 0;
}

void HpglPlot::end_label() {
    draw_run();
    // After a label that stands elsewhere than to the right of the pen, the pen goes back.
    if (label_origin_ != 1) pen_at_ = label_start_;
}

// ---- Geometry.

double HpglPlot::current(Parameter parameter) const {
    // Plotter units are whole, so without scaling the rounded number is used; user units keep
    // their decimals.
    return scaled_ ? parameter.value : static_cast<double>(parameter.whole);
}

PlotPoint HpglPlot::to_plotter(PlotPoint user) const {
    if (!scaled_) return user;
    return {user.x * scale_x_ + offset_x_, user.y * scale_y_ + offset_y_};
}

PlotPoint HpglPlot::to_user(PlotPoint plotter) const {
    if (!scaled_) return plotter;
    // The inverse of to_plotter(). The scales are not zero, since set_scaling() refuses empty
    // ranges and zero factors and set_scaling_points() keeps P1 and P2 apart.
    return {(plotter.x - offset_x_) / scale_x_, (plotter.y - offset_y_) / scale_y_};
}

PlotPoint HpglPlot::on_circle(PlotPoint centre, double radius, double degrees) const {
    const double r = radians(degrees);
    return within_range(to_plotter({centre.x + radius * std::cos(r), centre.y + radius * std::sin(r)}));
}

void HpglPlot::draw_line(PlotPoint from, PlotPoint to) {
    // Lines pass through this check, so the curves and moves need none of their own for pen 0;
    // fills and labels test the pen themselves.
    if (pen_ != 0) picture_.line(from, to, style());
}

StrokeStyle HpglPlot::style() const {
    StrokeStyle style;
    style.pen = pen_;
    if (solid_) return style;
    if (line_type_ == 0) {
        style.dots = true;
        return style;
    }
    // In millimetres, or in per cent of the diagonal from P1 to P2: with the default points that
    // is about 12322 units, so 4 per cent is about 493, and line type 2 draws some 246 and skips
    // as many.
    const double length =
        pattern_in_mm_
            ? pattern_length_ * units_per_mm
            : pattern_length_ / 100 * std::hypot(static_cast<double>(p2x_ - p1x_), static_cast<double>(p2y_ - p1y_));
    // Type 0 has returned above and set_line_type() admits -6 to 6, so the index stays within the
    // table.
    const Pattern& pattern = patterns[std::abs(line_type_) - 1];
    style.dash_count = pattern.count;
    for (int i = 0; i < pattern.count; ++i) style.dashes[i] = pattern.parts[i] / 100 * length;
    style.adaptive = line_type_ < 0;
    return style;
}

double HpglPlot::cell_width() const {
    // SR sizes are a share of the width between P1 and P2: 0.75 per cent of 10000 is 75 units. SI
    // sizes are in centimetres: 0.187 is 74.8 units.
    return size_relative_ ? size_width_ / 100 * std::abs(static_cast<double>(p2x_ - p1x_)) : size_width_ * units_per_cm;
}

double HpglPlot::cell_height() const {
    return size_relative_ ? size_height_ / 100 * std::abs(static_cast<double>(p2y_ - p1y_))
                          : size_height_ * units_per_cm;
}

double HpglPlot::label_angle() const {
    // With the default points, "DR1,1" follows the diagonal, 7200 up for 10000 along, or about
    // 35.8 degrees, where "DI1,1" is 45.
    const double run = direction_relative_ ? direction_run_ * static_cast<double>(p2x_ - p1x_) : direction_run_;
    const double rise = direction_relative_ ? direction_rise_ * static_cast<double>(p2y_ - p1y_) : direction_rise_;
    return std::atan2(rise, run) * 180 / std::numbers::pi;
}

PlotPoint HpglPlot::advance() const {
    // One cell along the text, which is one and a half character widths and so includes the space
    // after the character.
    const double r = radians(label_angle());
    return times({std::cos(r), std::sin(r)}, cell_widths * cell_width());
}

PlotPoint HpglPlot::line_feed() const {
    const double r = radians(label_angle());
    // A quarter turn clockwise from the text's direction: for level text this is straight down by
    // two character heights, 215.2 units at the default size.
    return times({std::sin(r), -std::cos(r)}, cell_heights * cell_height());
}

}  // namespace vmrsim
