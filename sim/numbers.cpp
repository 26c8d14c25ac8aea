#include "sim/numbers.hpp"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <string>

namespace vmrsim {

bool parse_real(std::string_view text, double low, double high, double& value) {
    // strtod would skip leading blanks; the text must be the number alone.
    if (text.empty() || std::isspace(static_cast<unsigned char>(text[0]))) return false;
    // A board's text command (at most 255 characters) is read in a copy on the stack; a
    // longer text is one of vmrsim's own arguments.
    char room[256];
    std::string long_copy;
    const char* copy = room;
    if (text.size() < sizeof room) {
        room[text.copy(room, text.size())] = '\0';
    } else {
        long_copy = text;
        copy = long_copy.c_str();
    }
    char* end = nullptr;
    errno = 0;
    const double parsed = std::strtod(copy, &end);
    if (errno != 0 || *end != '\0' || !std::isfinite(parsed) || parsed < low || parsed > high) return false;
    value = parsed;
    return true;
}

bool parse_integer(std::string_view text, long low, long high, long& value) {
    // strtol would also take blanks and a '+' before the digits.
    if (text.empty() || !(std::isdigit(static_cast<unsigned char>(text[0])) || text[0] == '-')) return false;
    const std::string copy(text);
    char* end = nullptr;
    errno = 0;
    const long parsed = std::strtol(copy.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || parsed < low || parsed > high) return false;
    value = parsed;
    return true;
}

}  // namespace vmrsim
