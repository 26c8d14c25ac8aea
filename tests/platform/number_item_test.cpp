/*
 * Pins down the exact text of a formatted number: a sign position that is blank or a minus, the
 * number itself, and one closing blank. A table of doubles covers rounding to 16 significant
 * digits and the change from fixed to exponent notation; infinities, not-a-numbers and 16-bit
 * integers have tests of their own.
 */
#include "platform/number_item.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <limits>

namespace {

struct RealCase {
    double value;
    const char* text;
};

// In the notes below, E is the count of digits before the point (zero or less for a fraction below
// .1 or so) and n the count of significant digits, so E - n = -16 means 16 decimals. 1e-16 has E =
// -15 and n = 1 and stays fixed; 1.5e-17 has E = -16 and n = 2, which gives -18 and so an
// exponent.
TEST(NumberItem, RealsInFixedAndExponentNotation) {
    const RealCase cases[] = {
        {10000.0, " 10000 "},
        {0.0, " 0 "},
        {-0.0, " 0 "},  // zero has a blank sign position, whatever its sign bit
        {2.5, " 2.5 "},
        {-2.5, "-2.5 "},
        {-0.25, "-.25 "},
        {0.1, " .1 "},
        {1e-5, " .00001 "},
        {123456.789, " 123456.789 "},
        {1e15, " 1000000000000000 "},  // E = 16: still fixed
        {1e16, " 1D+16 "},             // E = 17: exponent notation
        {-1e16, "-1D+16 "},
        {1e20, " 1D+20 "},
        {1e-16, " .0000000000000001 "},  // E - n = -16: still fixed
        {1e-17, " 1D-17 "},
        {1.5e-17, " 1.5D-17 "},
        {1.0 / 3.0, " .3333333333333333 "},  // rounded to 16 significant digits
        {2.0 / 3.0, " .6666666666666666 "},  // the double is 0.66666666666666662965...
        {0.1 + 0.2, " .3 "},                 // 0.30000000000000004 to 16 digits
        {1.2345678901234567, " 1.234567890123457 "},
        {12345678901234567.0, " 1.234567890123457D+16 "},
        {0.99999999999999989, " .9999999999999999 "},
        {1e300, " 1D+300 "},
        {std::numeric_limits<double>::max(), " 1.797693134862316D+308 "},
        {std::numeric_limits<double>::denorm_min(), " 4.940656458412465D-324 "},
    };
    for (const RealCase& c : cases)
        EXPECT_EQ(platform::format_number_item(c.value).view(), c.text) << "value " << c.value;
}

TEST(NumberItem, InfinitiesAndNotANumbers) {
    const struct {
        // Held as bits, since some of these not-a-numbers differ only in their sign or lowest bit,
        // and each must reach the formatter as that exact pattern.
        std::uint64_t bits;
        const char* text;
    } cases[] = {
        {0x7FF0'0000'0000'0000, " 1.#INF "}, {0xFFF0'0000'0000'0000, "-1.#INF "}, {0x7FF8'0000'0000'0000, " 1.#NAN "},
        {0x7FF0'0000'0000'0001, " 1.#NAN "},                                       // signalling
        {0xFFF8'0000'0000'0001, "-1.#NAN "}, {0xFFF8'0000'0000'0000, "-1.#IND "},  // the processor's default
                                                                                   // not-a-number
    };
    for (const auto& c : cases)
        EXPECT_EQ(platform::format_number_item(std::bit_cast<double>(c.bits)).view(), c.text) << std::hex << c.bits;
}

TEST(NumberItem, Integers) {
    EXPECT_EQ(platform::format_number_item(std::int16_t{1}).view(), " 1 ");
    EXPECT_EQ(platform::format_number_item(std::int16_t{0}).view(), " 0 ");
    // The lowest value has no positive counterpart in 16 bits, so taking its magnitude within that
    // width would go wrong here.
    EXPECT_EQ(platform::format_number_item(std::int16_t{-32768}).view(), "-32768 ");
    EXPECT_EQ(platform::format_number_item(std::int16_t{32767}).view(), " 32767 ");
}

}  // namespace
