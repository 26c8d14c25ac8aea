// Reading the download: its bytes into instructions and their parameters, each
// instruction to the part that carries it out (sim/hpgl_parts.hpp names them), and the
// count of what was not drawn.
#include "plot/hpgl_plot.hpp"

#include <algorithm>

#include "plot/hpgl_parts.hpp"

namespace vmrplot {
namespace {

using hpgl::default_label_terminator;

constexpr std::uint8_t end_of_file_mark = 26;
// Stopping here keeps number_whole_ * 10 + digit well inside 64 bits, however many digits a number
// has.
constexpr std::int64_t number_ceiling = std::int64_t{1} << 40;  // far past any coordinate

// Packs two letters into one int that can stand as a case label: "IN" is 73 * 256 + 78 = 18766,
// the same sum start_command() makes from mnemonic_.
constexpr int named(const char (&name)[3]) { return (name[0] << 8) | name[1]; }

bool is_letter(std::uint8_t byte) { return (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z'); }
char upper(std::uint8_t byte) { return static_cast<char>(byte >= 'a' && byte <= 'z' ? byte - 'a' + 'A' : byte); }

}  // namespace

HpglPlot::HpglPlot() { initialize(); }

// A state machine on reading_: every byte is used up at once, and nothing is read ahead. The end
// mark is tested before the state, so it ends the download even inside a label or a quoted string,
// or where DT waits for its terminator.
void HpglPlot::take(std::uint8_t byte) {
    if (byte == end_of_file_mark) {
        finish();
        return;
    }
    switch (reading_) {
    case Reading::between:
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
        start_command();
        return;
    case Reading::label: take_label_byte(byte); return;
    case Reading::label_terminator:
        // A ';' here means DT came without a character, so it can't itself become the terminator.
        // The ';' after "DT#" is then skipped between instructions.
        label_terminator_ = byte == ';' ? default_label_terminator : byte;
        reading_ = Reading::between;
        return;
    case Reading::symbol_mode:
        // SM and a character draws that character at every point; SM; ends it.
        if (byte != ';') count_not_drawn();
        reading_ = Reading::between;
        return;
    case Reading::quoted:
        // Until the closing quote, letters and ';' are passed over, so text in the string can't
        // end the instruction.
        if (byte == '"') reading_ = Reading::parameters;
        return;
    case Reading::parameters: break;
    }

    if (byte >= '0' && byte <= '9') {
        const int digit = byte - '0';
        if (!number_in_fraction_) {
            number_whole_ = std::min(number_whole_ * 10 + digit, number_ceiling);
        } else {
            // 2.49 rounds to 2 and 2.5 to 3. The sign is put on after the rounding, so -2.5 gives
            // -3, away from zero.
            if (!number_fraction_seen_) number_rounds_up_ = digit >= 5;  // the first decimal decides the rounding
            number_fraction_seen_ = true;
            // Decimals past about the twelfth are dropped, as they no longer matter to the value.
            if (number_place_ > 1e-12) {
                number_place_ /= 10;
                number_fraction_ += digit * number_place_;
            }
        }
        number_has_digit_ = true;
    } else if (byte == '+' || byte == '-') {
        // "10-5" is read as 10 and -5. end_number() clears the sign, so it has to run before the
        // new one is noted.
        end_number();  // a sign begins the next number
        number_negative_ = byte == '-';
    } else if (byte == '.') {
        // A second point begins a new number: "1.5.25" is 1.5 and 0.25.
        if (number_in_fraction_) end_number();
        number_in_fraction_ = true;
    } else if (byte == ';') {
        end_number();
        end_command();
    } else if (is_letter(byte)) {
        // The letter that ends one instruction is also the first of the next, as in "PU10,20PD".
        // end_command() leaves reading_ at between, so the mnemonic state is set after it.
        end_number();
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

void HpglPlot::finish() {
    // The number is closed before the command so that a last parameter without a separator still
    // counts. A lone first letter of a name is dropped.
    if (reading_ == Reading::parameters || reading_ == Reading::quoted) {
        end_number();
        end_command();
    } else if (reading_ == Reading::label) {
        end_label();
    }
    reading_ = Reading::between;
}

// Carries out what must happen before any parameter is read: PU, PD, PA and PR set the state in
// which their points are then drawn. reading_ is set first because LB, DT and SM replace it with a
// state of their own.
void HpglPlot::start_command() {
    reading_ = Reading::parameters;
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
    case named("LB"): begin_label(); break;
    case named("DT"): reading_ = Reading::label_terminator; break;
    case named("SM"): reading_ = Reading::symbol_mode; break;
    default: break;
    }
}

void HpglPlot::end_number() {
    // Without a digit there is no parameter, so repeated separators or a lone sign add nothing:
    // "5,,6" gives two parameters, not three.
    if (number_has_digit_) {
        const std::int64_t rounded = number_whole_ + (number_rounds_up_ ? 1 : 0);
        const double value = static_cast<double>(number_whole_) + number_fraction_;
        take_parameter({number_negative_ ? -value : value, number_negative_ ? -rounded : rounded});
    }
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
            // The pair is complete, so the next number is an x again: "PD1,2,3,4" moves to 1,2 and
            // then to 3,4.
            have_x_ = false;
            move(x_parameter_, parameter);
        }
        return;
    default:
        if (parameter_count_ < most_parameters) parameters_[parameter_count_] = parameter;
        if (parameter_count_ <= most_parameters) ++parameter_count_;  // one more than kept: too many
        return;
    }
}

// Runs once the parameters are complete. The handlers read parameters_ and parameter_count_, which
// may be one more than the array holds, so each must check the count before it indexes.
void HpglPlot::end_command() {
    const int count = parameter_count_;
    // True for no parameter or for exactly one that rounds to the value: CS and CS0 pass, CS0,1
    // does not.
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
    case named("PW"): set_pen_width(); break;
    case named("WU"): set_width_unit(); break;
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
    case named("CA"): set_alternate_set(); break;
    case named("SL"): set_slant(); break;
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
    case named("EC"):
    case named("SS"): break;
    // Nothing to draw when they set what is already so.
    case named("FT"):
        // Only the first parameter is looked at: FT1,50 passes and FT3 is counted.
        if (!(count == 0 || (count >= 1 && (parameters_[0].whole == 1 || parameters_[0].whole == 2))))
            count_not_drawn();
        break;
    case named("CS"):
    case named("RO"):
    case named("CT"):
        if (!first_is(0)) count_not_drawn();
        break;
    // A name in none of the cases above, such as PE, ends here. Its parameters were read and are
    // dropped.
    default: count_not_drawn(); break;
    }
    have_x_ = false;
    parameter_count_ = 0;
    reading_ = Reading::between;
}

void HpglPlot::count_not_drawn() { count_not_drawn(mnemonic_[0], mnemonic_[1]); }

void HpglPlot::count_not_drawn(char first, char second) {
    if (!is_letter(static_cast<std::uint8_t>(first)) || !is_letter(static_cast<std::uint8_t>(second))) return;
    // The letters must be upper case, as take() stores them, to keep the index within 0 to 675: PE
    // is 15 * 26 + 4 = 394.
    const int index = (first - 'A') * 26 + (second - 'A');
    // A count of zero marks a name's first time, so this test has to come before the count goes
    // up.
    if (not_drawn_[index] == 0) first_seen_[index] = names_seen_++;
    // Stops at the largest count, since wrapping to zero would make the name look new and leave it
    // out of the list.
    if (not_drawn_[index] < UINT32_MAX) ++not_drawn_[index];
}

std::string HpglPlot::not_drawn() const {
    int order[names];
    int found = 0;
    for (int index = 0; index < names; ++index)
        if (not_drawn_[index] != 0) order[found++] = index;
    // Equal counts fall back to the order of first appearance, which differs for each name, so the
    // same download gives the same line.
    std::sort(order, order + found, [&](int a, int b) {
        return not_drawn_[a] != not_drawn_[b] ? not_drawn_[a] > not_drawn_[b] : first_seen_[a] < first_seen_[b];
    });
    std::string text;
    for (int i = 0; i < found; ++i) {
        if (i > 0) text += ", ";
        text += std::to_string(not_drawn_[order[i]]);
        text += " x ";
        // Turns the index back into its letters: 394 / 26 = 15 is P, and the remainder 4 is E.
        text += static_cast<char>('A' + order[i] / 26);
        text += static_cast<char>('A' + order[i] % 26);
    }
    return text;
}

}  // namespace vmrplot
