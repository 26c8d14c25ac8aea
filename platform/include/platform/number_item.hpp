// Numbers as the single-move demonstration prints them: a sign position (a blank, or
// "-" for a negative value), the digits, and one trailing blank.
//
// A real is rounded to 16 significant digits and loses its trailing zeros. It is written
// in fixed notation while that needs no more than 16 digit places either side of the
// point (".25", "10000", "123456.789"), and otherwise in exponent notation with the
// letter D ("1D+16", "1.5D-17"). Infinities print as "1.#INF", not-a-numbers as "1.#NAN",
// and the processor's default not-a-number as "-1.#IND".
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace platform {

// Room for the longest item: sign, 16 digits, 16 zeros or a point, blank.
inline constexpr std::size_t number_item_capacity = 40;

struct NumberItem {
    char text[number_item_capacity];
    std::size_t length;
    std::string_view view() const { return {text, length}; }
};

NumberItem format_number_item(std::int16_t value);
NumberItem format_number_item(double value);

}  // namespace platform
