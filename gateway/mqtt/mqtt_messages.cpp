#include "gateway/mqtt/mqtt_messages.hpp"

#include <nlohmann/json.hpp>

#include "gateway/core/log.hpp"

namespace vmrgw {
namespace {

// Keys in the order a reader expects them ("value" before "time").
using Json = nlohmann::ordered_json;

// A board's reply may hold any byte: one that is not UTF-8 is written as U+FFFD rather
// than ending the dump.
std::string dump(const Json& json) { return json.dump(-1, ' ', false, Json::error_handler_t::replace); }

}  // namespace

std::string value_payload(Layout layout, double value, std::int64_t epoch_ns) {
    std::string text = "{\"value\":";
    append_value(text, layout, value);
    text += ",\"time\":\"" + utc_time(epoch_ns) + "\"}";
    return text;
}

std::string settled_payload(bool on, std::int64_t epoch_ns) {
    Json json;
    json["value"] = on;
    json["time"] = utc_time(epoch_ns);
    return dump(json);
}

std::string state_payload(cmdlib::Status status, std::int64_t epoch_ns, std::uint32_t changes) {
    Json json;
    json["status"] = status_name(status);
    json["time"] = utc_time(epoch_ns);
    if (changes > 1) json["changes"] = changes;
    return dump(json);
}

}  // namespace vmrgw
