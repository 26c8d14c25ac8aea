// The numbers of vmrsim's command line and of the board's text commands, read one way.
//
// Either call takes the whole text or nothing: no blanks before or after, and on a
// refusal `value` is left as it was, so that a caller's default stays.
#pragma once

#include <string_view>

namespace vmrsim {

// A finite number as strtod reads it ("5", "+2.5", "-1e3", "0x1p4"), from low to high.
// inf, nan and a value out of double's range are refused.
bool parse_real(std::string_view text, double low, double high, double& value);

// A decimal whole number, digits with an optional leading '-', from low to high.
bool parse_integer(std::string_view text, long low, long high, long& value);

}  // namespace vmrsim
