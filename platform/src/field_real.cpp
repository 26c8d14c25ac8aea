#include "platform/field_real.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace platform {
namespace {

// The field's width minus 8, kept within 2 to 18: a field of 6 shows two digits. The
// cut below is written for two.
constexpr int shown_digits = std::clamp(static_cast<int>(field_real_width) - 8, 2, 18);
static_assert(shown_digits == 2);
constexpr int converted_digits = 18;
constexpr int exponent_digits = 4;

FieldReal padded(std::string_view word) {
    FieldReal out{};
    for (std::size_t i = word.size(); i < field_real_width; ++i) out.text[out.length++] = ' ';
    for (char c : word) out.text[out.length++] = c;
    return out;
}

}  // namespace

FieldReal format_field_real(double value) {
    if (std::isnan(value)) return padded("NAN");
    if (std::isinf(value)) return padded(value < 0 ? "-INF" : "INF");

    // The digits d1 d2 d3 and the exponent e for which |value| = d1.d2d3... x 10^e.
    char digits[shown_digits + 1] = {'0', '0', '0'};
    int exponent = 0;
    if (value != 0) {
        // "d.ddddddddddddddddde+XXX": 18 significant digits, rounded to nearest.
        char scientific[32];
        const auto converted = std::to_chars(scientific, scientific + sizeof scientific, std::fabs(value),
                                             std::chars_format::scientific, converted_digits - 1);
        digits[0] = scientific[0];
        digits[1] = scientific[2];
        digits[2] = scientific[3];
        const char* power_text = scientific + converted_digits + 2;  // behind the 'e'
        if (*power_text == '+') ++power_text;                        // from_chars takes no plus sign
        std::from_chars(power_text, converted.ptr, exponent);
    }

    // The cut to two digits: a third digit of 5 or more carries upwards.
    if (digits[2] >= '5') {
        if (digits[1] < '9') {
            ++digits[1];
        } else {
            digits[1] = '0';
            if (digits[0] < '9') {
                ++digits[0];
            } else {
                digits[0] = '1';
                ++exponent;
            }
        }
    }

    FieldReal out{};
    const auto put = [&out](char c) { out.text[out.length++] = c; };
    put(value < 0 ? '-' : ' ');
    put(digits[0]);
    put('.');
    put(digits[1]);
    put('E');
    put(exponent < 0 ? '-' : '+');
    // |e| is at most 324 for a double, so four places always hold it.
    char power[exponent_digits] = {'0', '0', '0', '0'};
    int magnitude = exponent < 0 ? -exponent : exponent;
    for (int i = exponent_digits - 1; i >= 0 && magnitude > 0; --i, magnitude /= 10)
        power[i] = static_cast<char>('0' + magnitude % 10);
    for (char c : power) put(c);
    return out;
}

}  // namespace platform
