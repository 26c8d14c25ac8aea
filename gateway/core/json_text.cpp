#include "gateway/core/json_text.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <ctime>

#include "gateway/core/layout.hpp"

namespace vmrgw {

std::int64_t epoch_ns_now() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

std::string utc_time(std::int64_t epoch_ns) {
    const std::time_t seconds = static_cast<std::time_t>(epoch_ns / 1'000'000'000);
    const int millis = static_cast<int>(epoch_ns % 1'000'000'000 / 1'000'000);
    std::tm parts{};
    gmtime_r(&seconds, &parts);
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", parts.tm_year + 1900, parts.tm_mon + 1,
                  parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec, millis);
    return text;
}

void append_value(std::string& out, Layout layout, double value) {
    double laid = 0;
    if (!laid_value(layout, value, laid) || !std::isfinite(laid) || layout == Layout::coil) {
        out += layout == Layout::coil ? "0" : "null";
        return;
    }
    char text[40];
    std::to_chars_result written{};
    switch (layout) {
    case Layout::float64: written = std::to_chars(text, text + sizeof text, laid); break;
    case Layout::float32: written = std::to_chars(text, text + sizeof text, static_cast<float>(laid)); break;
    default: written = std::to_chars(text, text + sizeof text, static_cast<std::int64_t>(laid)); break;
    }
    out.append(text, written.ptr);
    if (layout != Layout::float64) return;
    for (const char* c = text; c != written.ptr; ++c)
        if (*c == '.' || *c == 'e') return;
    out += ".0";  // a real stays a real to a reader that tells integers apart
}

void append_point_value(std::string& out, const PointConfig& point, double value) {
    if (point.derived)
        out += value != 0 ? "true" : "false";
    else
        append_value(out, point.layout, value);
}

}  // namespace vmrgw
