// Reals as the ten-move demonstration prints them: in a field of 6, which leaves two
// significant digits in exponent notation, " 1.3E+0003".
//
// The value is taken to 18 significant digits (an exact, correctly rounded conversion),
// then cut to two: a third digit of 5 or more rounds the second up, and a carry out of
// the first digit makes it "1.0" with the exponent one higher. The text is the sign
// position (a blank, or "-" for a negative value), d1, ".", d2, "E", the exponent's sign
// and four exponent digits: 10 characters, wider than the field, so nothing pads it.
// Zero is " 0.0E+0000". Not-a-numbers and infinities are shorter than the field and are
// padded in front to its width: "   NAN", "   INF", "  -INF".
#pragma once

#include <cstddef>
#include <string_view>

namespace platform {

inline constexpr std::size_t field_real_width = 6;
inline constexpr std::size_t field_real_capacity = 16;

struct FieldReal {
    char text[field_real_capacity];
    std::size_t length;
    std::string_view view() const { return {text, length}; }
};

FieldReal format_field_real(double value);

}  // namespace platform
