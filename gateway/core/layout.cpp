/*
 * Converts between a double and the 16-bit registers of each layout. laid_value decides what a
 * layout can hold, and encode_value builds on it before splitting the bits into words;
 * decode_value joins them again. fits_kind is a separate, stricter test for values bound for an
 * entry point.
 */
#include "gateway/core/layout.hpp"

#include <bit>
#include <cmath>
#include <limits>

namespace vmrgw {
namespace {

// The words of a value, the high one first, laid into registers in the configured order.
void put_words(WordOrder order, std::uint64_t bits, int count, std::uint16_t* registers) {
    // For 0x12345678 in two registers, i = 0 shifts by 16 and takes 0x1234, which goes to register
    // 0 in big order and to register 1 in little.
    for (int i = 0; i < count; ++i) {
        const int shift = 16 * (count - 1 - i);
        const auto word = static_cast<std::uint16_t>(bits >> shift);
        registers[order == WordOrder::big ? i : count - 1 - i] = word;
    }
}

std::uint64_t take_words(WordOrder order, const std::uint16_t* registers, int count) {
    std::uint64_t bits = 0;
    // Collects the high word first in either order, so it undoes put_words when given the same
    // order and count.
    for (int i = 0; i < count; ++i) bits = bits << 16 | registers[order == WordOrder::big ? i : count - 1 - i];
    return bits;
}

bool in_range(double value, double lowest, double highest) {
    return std::isfinite(value) && value >= lowest && value <= highest;
}

}  // namespace

// `laid` is set even when the result is false. The float layouts accept everything, NaN and
// infinity included, so callers that need a finite value must test for it.
bool laid_value(Layout layout, double value, double& laid) {
    switch (layout) {
    case Layout::float64: laid = value; return true;
    case Layout::float32: laid = static_cast<float>(value); return true;
    // Rounded before the range test, with ties to even in the default rounding mode: 2.5 becomes
    // 2. For int16 below, 32767.4 fits as 32767 while 32767.5 becomes 32768 and is refused.
    case Layout::int32: laid = std::nearbyint(value); return in_range(laid, -2147483648.0, 2147483647.0);
    case Layout::int16: laid = std::nearbyint(value); return in_range(laid, -32768.0, 32767.0);
    case Layout::coil: laid = 0; return true;
    }
    return false;
}

bool encode_value(Layout layout, WordOrder order, double value, std::uint16_t* registers) {
    double laid = 0;
    // On a refusal the registers are left untouched.
    if (!laid_value(layout, value, laid)) return false;
    switch (layout) {
    case Layout::float64: put_words(order, std::bit_cast<std::uint64_t>(laid), 4, registers); return true;
    case Layout::float32:
        put_words(order, std::bit_cast<std::uint32_t>(static_cast<float>(laid)), 2, registers);
        return true;
    case Layout::int32:
        // Goes through the signed type because casting a negative double straight to unsigned is
        // undefined; -1 becomes 0xFFFF in both registers.
        put_words(order, static_cast<std::uint32_t>(static_cast<std::int32_t>(laid)), 2, registers);
        return true;
    case Layout::int16: registers[0] = static_cast<std::uint16_t>(static_cast<std::int16_t>(laid)); return true;
    case Layout::coil: registers[0] = 0; return true;
    }
    return false;
}

bool decode_value(Layout layout, WordOrder order, const std::uint16_t* registers, double& value) {
    switch (layout) {
    case Layout::float64: value = std::bit_cast<double>(take_words(order, registers, 4)); break;
    case Layout::float32:
        value = std::bit_cast<float>(static_cast<std::uint32_t>(take_words(order, registers, 2)));
        break;
    case Layout::int32:
        // The signed cast restores the sign: 0xFFFFFFFE reads as -2.
        value = static_cast<std::int32_t>(static_cast<std::uint32_t>(take_words(order, registers, 2)));
        break;
    case Layout::int16: value = static_cast<std::int16_t>(registers[0]); break;
    case Layout::coil: value = registers[0] != 0 ? 1.0 : 0.0; break;
    }
    // Only the float layouts can fail here, and `value` has been overwritten by then.
    return std::isfinite(value);
}

// Refuses a fraction where laid_value would round it, so 2.5 is no int16 here. Kind none accepts
// anything, since its adapters never read the value.
bool fits_kind(ValueKind kind, double value) {
    switch (kind) {
    case ValueKind::none: return true;
    case ValueKind::int16: return in_range(value, -32768.0, 32767.0) && value == std::trunc(value);
    case ValueKind::int32: return in_range(value, -2147483648.0, 2147483647.0) && value == std::trunc(value);
    case ValueKind::single: {
        // Keeps the later cast to float within range: 1e39 is a finite double but is refused.
        constexpr double highest = std::numeric_limits<float>::max();
        return in_range(value, -highest, highest);
    }
    case ValueKind::real: return std::isfinite(value);
    }
    return false;
}

}  // namespace vmrgw
