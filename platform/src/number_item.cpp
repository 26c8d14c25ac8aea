/*
 * Turns a 16-bit integer or a double into short text with a place for the sign in front and a
 * space behind. Both overloads collect their characters in a Builder and return its item. A double
 * that is not finite gets a fixed text; any other is brought to at most sixteen digits and an
 * exponent, which together decide between plain notation and a D exponent.
 */
#include "platform/number_item.hpp"

#include <bit>
#include <charconv>
#include <cmath>

namespace platform {
namespace {

constexpr int significant_digits = 16;
constexpr std::uint64_t default_not_a_number = 0xFFF8'0000'0000'0000;

// Nothing here checks for room: the text array has to hold the longest result, 24 characters, as
// in -1.234567890123456D-308 with its closing space.
struct Builder {
    NumberItem item{};
    void put(char c) { item.text[item.length++] = c; }
    void put(std::string_view text) {
        for (char c : text) put(c);
    }
    void put_zeros(int count) {
        for (int i = 0; i < count; ++i) put('0');
    }
};

void put_unsigned(Builder& out, unsigned value, int min_digits) {
    char digits[12];
    auto [end, error] = std::to_chars(digits, digits + sizeof digits, value);
    (void)error;  // twelve places hold any unsigned
    out.put_zeros(min_digits - static_cast<int>(end - digits));
    out.put(std::string_view(digits, static_cast<std::size_t>(end - digits)));
}

}  // namespace

NumberItem format_number_item(std::int16_t value) {
    Builder out;
    out.put(value < 0 ? '-' : ' ');
    // The negation is done in int, so -32768 becomes 32768 without overflow.
    put_unsigned(out, static_cast<unsigned>(value < 0 ? -value : value), 1);
    out.put(' ');
    return out.item;
}

NumberItem format_number_item(double value) {
    Builder out;
    if (std::isnan(value)) {
        const std::uint64_t bits = std::bit_cast<std::uint64_t>(value);
        out.put(bits == default_not_a_number ? "-1.#IND " : std::signbit(value) ? "-1.#NAN " : " 1.#NAN ");
        return out.item;
    }
    if (std::isinf(value)) {
        out.put(value < 0 ? "-1.#INF " : " 1.#INF ");
        return out.item;
    }
    // Negative zero does not compare below zero, so it prints like plain zero.
    out.put(value < 0 ? '-' : ' ');

    // Digits d1..dn and the exponent E for which |value| = 0.d1...dn x 10^E.
    char digits[significant_digits];
    int count = 1;
    int exponent = 1;
    if (value == 0) {
        digits[0] = '0';
    } else {
        // Exact, correctly rounded conversion: "d.ddddddddddddddde+XXX".
        char scientific[32];
        auto [end, error] = std::to_chars(scientific, scientific + sizeof scientific, std::fabs(value),
                                          std::chars_format::scientific, significant_digits - 1);
        (void)error;  // 32 places hold any double in this form
        digits[0] = scientific[0];
        for (int i = 1; i < significant_digits; ++i) digits[i] = scientific[i + 1];
        const char* power_text = scientific + significant_digits + 2;  // behind the 'e'
        if (*power_text == '+') ++power_text;                          // from_chars takes no plus sign
        int power = 0;
        std::from_chars(power_text, end, power);
        // Moving the point in front of the first digit adds one: 1.25e+01 becomes 0.125 x 10^2.
        exponent = power + 1;
        count = significant_digits;
        while (count > 1 && digits[count - 1] == '0') --count;
    }
    const std::string_view all(digits, static_cast<std::size_t>(count));

    // Plain notation needs at most sixteen places on either side of the point; exponent - count is
    // the power of ten of the last digit. So 0.001 (digit 1, exponent -2) gives -3 and prints as
    // .001, while 1e16 has exponent 17 and prints as 1D+16.
    if (exponent <= significant_digits && exponent - count >= -significant_digits) {
        if (exponent <= 0) {
            out.put('.');
            out.put_zeros(-exponent);
            out.put(all);
        } else if (exponent < count) {
            out.put(all.substr(0, static_cast<std::size_t>(exponent)));
            out.put('.');
            out.put(all.substr(static_cast<std::size_t>(exponent)));
        } else {
            out.put(all);
            out.put_zeros(exponent - count);
        }
    } else {
        out.put(all[0]);
        if (count > 1) {
            out.put('.');
            out.put(all.substr(1));
        }
        out.put('D');
        const int shown = exponent - 1;
        out.put(shown < 0 ? '-' : '+');
        put_unsigned(out, static_cast<unsigned>(shown < 0 ? -shown : shown), 2);
    }
    out.put(' ');
    return out.item;
}

}  // namespace platform
