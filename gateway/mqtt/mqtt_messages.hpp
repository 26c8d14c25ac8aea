// The payloads of the gateway's MQTT topics, written with nlohmann-json: a point's value
// and a board's state with the UTC time they were taken. The requests of the set and
// text topics, and their results, are gateway/core/commands's.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "cmdlib/checked.hpp"
#include "gateway/core/commands.hpp"
#include "gateway/core/config.hpp"
#include "gateway/core/json_text.hpp"

namespace vmrgw {

// {"value": ..., "time": ...}, the value as `layout` holds it (laid_value): an integer
// layout's as a JSON integer, a float32's as the shortest text that reads back as that
// single, a float64's as the shortest for a double; not finite (or not fitting): null.
std::string value_payload(Layout layout, double value, std::int64_t epoch_ns);
std::string settled_payload(bool on, std::int64_t epoch_ns);     // {"value": true, "time": ...}
// {"status": ..., "time": ...}, and "changes" when the state changed more than once
// since it was last published (they are published at most once a second).
std::string state_payload(cmdlib::Status status, std::int64_t epoch_ns, std::uint32_t changes = 1);


}  // namespace vmrgw
