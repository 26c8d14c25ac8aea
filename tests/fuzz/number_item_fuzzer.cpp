// onemove's number items against a model built on another exact conversion (the C
// library's printf), for every bit pattern the fuzzer finds.

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/number_item.hpp"

namespace {

// Holds platform::format_number_item to text built a second way. The first eight bytes of an input
// become a double, model() takes its digits and exponent from printf and lays them out, and any
// difference aborts, which marks the input as a failure for the fuzzer.
std::string model(double value) {
    std::uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    if (std::isnan(value))
        return bits == 0xFFF8'0000'0000'0000 ? "-1.#IND " : std::signbit(value) ? "-1.#NAN " : " 1.#NAN ";
    if (std::isinf(value)) return value < 0 ? "-1.#INF " : " 1.#INF ";
    // Negative zero is not below zero, so it takes the space and comes out as " 0 ".
    std::string out = value < 0 ? "-" : " ";
    std::string digits = "0";
    int e = 1;
    if (value != 0) {
        char text[64];
        std::snprintf(text, sizeof text, "%.15e", std::fabs(value));  // d.ddddddddddddddde±XX
        digits = std::string(1, text[0]) + std::string(text + 2, 15);
        // e places the point: the value is 0.digits times ten to the e. 0.5 gives digits "5" and e
        // 0, 1234 gives e 4.
        e = std::atoi(std::strchr(text, 'e') + 1) + 1;
        while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
    }
    const int n = static_cast<int>(digits.size());
    // Plain notation takes at most 16 places on either side of the point: 1e15 has e 16 and stays
    // plain, 1e16 has e 17 and becomes 1D+16.
    if (e <= 16 && e - n >= -16) {
        if (e <= 0)
            out += "." + std::string(static_cast<std::size_t>(-e), '0') + digits;
        else if (e < n)
            out += digits.substr(0, static_cast<std::size_t>(e)) + "." + digits.substr(static_cast<std::size_t>(e));
        else
            out += digits + std::string(static_cast<std::size_t>(e - n), '0');
    } else {
        out += digits.substr(0, 1);
        if (n > 1) out += "." + digits.substr(1);
        char exponent[8];
        std::snprintf(exponent, sizeof exponent, "D%c%02d", e - 1 < 0 ? '-' : '+', std::abs(e - 1));
        out += exponent;
    }
    return out + " ";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < sizeof(double)) return 0;
    double value;
    std::memcpy(&value, data, sizeof value);
    const platform::NumberItem item = platform::format_number_item(value);
    if (item.view() != model(value)) {
        std::fprintf(stderr, "value %a: got \"%.*s\", model \"%s\"\n", value, static_cast<int>(item.length), item.text,
                     model(value).c_str());
        std::abort();
    }
    return 0;
}
