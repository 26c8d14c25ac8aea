// A point's value in its registers: the board's value laid out as the point's type, in
// the configured word order, and a client's registers read back as a value.
#pragma once

#include <cstdint>

#include "gateway/core/config.hpp"

namespace vmrgw {

// The value a point of `layout` holds, the one a client reads back from its registers:
// an integer layout's nearest integer, a float32's nearest single, a float64's value
// itself; false when that does not fit (or is not a number).
bool laid_value(Layout layout, double value, double& laid);

// Fills layout_registers(layout) registers with `value`. An integer layout takes the
// value rounded to the nearest integer; false when that does not fit (or is not a number).
bool encode_value(Layout layout, WordOrder order, double value, std::uint16_t* registers);

// The value of layout_registers(layout) registers; false when it is not finite.
bool decode_value(Layout layout, WordOrder order, const std::uint16_t* registers, double& value);

// Whether a client's value can be handed to an entry point that sends `kind`: an integer
// in range for the integer kinds, a finite number within a single's range for a single.
bool fits_kind(ValueKind kind, double value);

}  // namespace vmrgw
