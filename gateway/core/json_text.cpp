/*
 * Formats times and point values as JSON text. A value first goes through laid_value, so the text
 * shows what the registers would hold, and is then written by std::to_chars into a caller's
 * buffer. The append functions wrap the writers with a stack buffer of longest_value characters.
 */
#include "gateway/core/json_text.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <string_view>

#include "gateway/core/layout.hpp"

namespace vmrgw {

std::int64_t epoch_ns_now() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    // Widened before multiplying, so the product does not overflow where time_t is 32 bits.
    return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

std::string utc_time(std::int64_t epoch_ns) {
    const std::time_t seconds = static_cast<std::time_t>(epoch_ns / 1'000'000'000);
    // Cut, not rounded: 1'999'999'999 ns gives second 1 and 999 ms.
    const int millis = static_cast<int>(epoch_ns % 1'000'000'000 / 1'000'000);
    std::tm parts{};
    gmtime_r(&seconds, &parts);
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", parts.tm_year + 1900, parts.tm_mon + 1,
                  parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec, millis);
    return text;
}

char* write_value(char* at, Layout layout, double value) {
    double laid = 0;
    // Advances `at` itself and writes no terminating null; callers rely on the returned end.
    const auto put = [&at](std::string_view text) {
        for (const char c : text) *at++ = c;
        return at;
    };
    if (layout == Layout::coil) return put("0");
    // laid_value accepts NaN and infinity for the float layouts, and JSON has no number for them,
    // hence the second test. An int16 of 40000 fails the first.
    if (!laid_value(layout, value, laid) || !std::isfinite(laid)) return put("null");
    char* const start = at;
    char* const end = at + longest_value;
    // The shortest text that reads back the same, in plain digits for the sizes a
    // position or a speed has (400000.0, not 4e+05), with an exponent beyond them.
    const double size = std::fabs(laid);
    // Zero is named apart because it lies below 1e-5 and would otherwise get an exponent.
    const std::chars_format format =
        size == 0 || (size >= 1e-5 && size < 1e16) ? std::chars_format::fixed : std::chars_format::scientific;
    switch (layout) {
    case Layout::float64: at = std::to_chars(at, end, laid, format).ptr; break;
    // Narrowed again so that the digits are the shortest for a single: 0.1, not
    // 0.10000000149011612.
    case Layout::float32: return std::to_chars(at, end, static_cast<float>(laid), format).ptr;
    default: return std::to_chars(at, end, static_cast<std::int64_t>(laid)).ptr;
    }
    // 400000 comes out of to_chars without a point and gets ".0"; 1e+20 has its exponent and stays
    // as it is.
    for (const char* c = start; c != at; ++c)
        if (*c == '.' || *c == 'e') return at;
    return put(".0");  // a real stays a real to a reader that tells integers apart
}

char* write_point_value(char* at, const PointConfig& point, double value) {
    // A derived point must bypass write_value, which writes "0" for every coil.
    if (!point.derived) return write_value(at, point.layout, value);
    const std::string_view text = value != 0 ? "true" : "false";
    for (const char c : text) *at++ = c;
    return at;
}

void append_value(std::string& out, Layout layout, double value) {
    char text[longest_value];
    out.append(text, write_value(text, layout, value));
}

void append_point_value(std::string& out, const PointConfig& point, double value) {
    char text[longest_value];
    out.append(text, write_point_value(text, point, value));
}

}  // namespace vmrgw
