#include "platform/field_real.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <limits>

namespace {

TEST(FieldReal, TwoSignificantDigitsAndAFourDigitExponent) {
    const struct {
        double value;
        const char* text;
    } cases[] = {
        {1000.0, " 1.0E+0003"},
        {1250.0, " 1.3E+0003"},  // a third digit of 5 rounds up
        {1249.0, " 1.2E+0003"},
        {95000.0, " 9.5E+0004"},
        {0.5, " 5.0E-0001"},
        {-500.0, "-5.0E+0002"},
        {-1250.0, "-1.3E+0003"},  // rounding goes away from zero for negatives too
        {0.0, " 0.0E+0000"},
        {-0.0, " 0.0E+0000"},  // not negative: a blank sign position
        {10000.0, " 1.0E+0004"},
        {7.0, " 7.0E+0000"},
        // Carries: into the first digit, and out of it into the exponent.
        {1.96, " 2.0E+0000"},
        {9.96, " 1.0E+0001"},
        {99999.0, " 1.0E+0005"},
        {0.000999999, " 1.0E-0003"},
        {-9.96, "-1.0E+0001"},
        {9.95, " 9.9E+0000"},  // held as 9.94999999999999928...
        {0.095, " 9.5E-0002"},
        // The 18-digit step: 0.15 is held as 0.149999999999999994..., whose third digit
        // is 9; 1.45 as 1.44999999999999995..., whose third digit is 4.
        {0.15, " 1.5E-0001"},
        {1.45, " 1.4E+0000"},
        {0.135, " 1.4E-0001"},  // 0.135000000000000008...
        // Exponents of every width, to the ends of the doubles.
        {1e10, " 1.0E+0010"},
        {1e-100, " 1.0E-0100"},
        {std::numeric_limits<double>::max(), " 1.8E+0308"},
        {-std::numeric_limits<double>::max(), "-1.8E+0308"},
        {std::numeric_limits<double>::min(), " 2.2E-0308"},
        {std::numeric_limits<double>::denorm_min(), " 4.9E-0324"},
        {9.999e-10, " 1.0E-0009"},  // a carry makes a negative exponent smaller
    };
    for (const auto& c : cases) EXPECT_EQ(platform::format_field_real(c.value).view(), c.text) << c.value;
}

TEST(FieldReal, NotANumbersAndInfinitiesFillTheFieldOf6) {
    const struct {
        std::uint64_t bits;
        const char* text;
    } cases[] = {
        {0x7FF8'0000'0000'0000, "   NAN"}, {0xFFF8'0000'0000'0000, "   NAN"},  // the processor's default not-a-number
        {0x7FF0'0000'0000'0001, "   NAN"},                                     // signalling
        {0x7FF0'0000'0000'0000, "   INF"}, {0xFFF0'0000'0000'0000, "  -INF"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(platform::format_field_real(std::bit_cast<double>(c.bits)).view(), c.text) << std::hex << c.bits;
}

}  // namespace
