// tenmoves' reals in a field of 6 against a model built on another exact conversion (the
// C library's printf to 18 significant digits), for every bit pattern the fuzzer finds.

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/field_real.hpp"

namespace {

std::string model(double value) {
    if (std::isnan(value)) return "   NAN";
    if (std::isinf(value)) return value < 0 ? "  -INF" : "   INF";
    int leading = 0;  // the first three significant digits as one number, 100 to 999
    int exponent = 0;
    if (value != 0) {
        char text[64];
        std::snprintf(text, sizeof text, "%.17e", std::fabs(value));  // d.ddddddddddddddddde±XXX
        leading = (text[0] - '0') * 100 + (text[2] - '0') * 10 + (text[3] - '0');
        exponent = std::atoi(std::strchr(text, 'e') + 1);
    }
    int two = (leading + 5) / 10;  // rounds a third digit of 5 up
    if (two == 100) {
        two = 10;
        ++exponent;
    }
    char out[32];
    std::snprintf(out, sizeof out, "%c%d.%dE%c%04d", value < 0 ? '-' : ' ', two / 10, two % 10,
                  exponent < 0 ? '-' : '+', std::abs(exponent));
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < sizeof(double)) return 0;
    double value;
    std::memcpy(&value, data, sizeof value);
    const platform::FieldReal field = platform::format_field_real(value);
    if (field.view() != model(value)) {
        std::fprintf(stderr, "value %a: got \"%.*s\", model \"%s\"\n", value, static_cast<int>(field.length),
                     field.text, model(value).c_str());
        std::abort();
    }
    return 0;
}
