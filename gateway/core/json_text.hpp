// The texts every side writes the same way: a UTC time, and a point's value as JSON as its
// type holds it (the value a Modbus client reads back from its registers).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "gateway/core/config.hpp"

namespace vmrgw {

// "2026-12-31T14:00:00.123Z" for a time in ns since the epoch (CLOCK_REALTIME).
std::string utc_time(std::int64_t epoch_ns);
std::int64_t epoch_ns_now();

// Appends a value as `layout` holds it (laid_value): an integer layout's as a JSON
// integer, a float32's as the shortest text that reads back as that single, a float64's
// as the shortest for the double (with ".0" when it would read as an integer); not
// finite, or not fitting: null. Writes into `out` without a temporary string, so that a
// long history is written at the speed of std::to_chars.
void append_value(std::string& out, Layout layout, double value);

// The same into `at`, which has room for longest_value characters; returns the end.
inline constexpr std::size_t longest_value = 32;
char* write_value(char* at, Layout layout, double value);
char* write_point_value(char* at, const PointConfig& point, double value);

// A read point's value: a settled point's as true or false, any other's as append_value.
void append_point_value(std::string& out, const PointConfig& point, double value);

}  // namespace vmrgw
