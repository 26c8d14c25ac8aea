#include "gateway/mqtt/mqtt_messages.hpp"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <ctime>

#include <nlohmann/json.hpp>

#include "gateway/core/layout.hpp"
#include "gateway/core/log.hpp"

namespace vmrgw {
namespace {

// Keys in the order a reader expects them ("value" before "time").
using Json = nlohmann::ordered_json;

// A board's reply may hold any byte: one that is not UTF-8 is written as U+FFFD rather
// than ending the dump.
std::string dump(const Json& json) { return json.dump(-1, ' ', false, Json::error_handler_t::replace); }

// The id of a request object, when it has a usable one; false (with the message) else.
bool take_id(const Json& object, Request& request) {
    const auto id = object.find("id");
    if (id == object.end()) return true;
    if (!id->is_string() || id->get_ref<const std::string&>().size() > longest_id) {
        request.message = "\"id\" must be a string of at most " + std::to_string(longest_id) + " bytes";
        return false;
    }
    request.has_id = true;
    request.id = id->get<std::string>();
    return true;
}

bool only_keys(const Json& object, std::string_view first, std::string_view second, Request& request) {
    for (const auto& item : object.items())
        if (item.key() != first && item.key() != second) {
            request.message = "unknown key \"" + item.key() + "\": the request takes \"" + std::string(first) +
                              "\" and \"" + std::string(second) + "\"";
            return false;
        }
    return true;
}

}  // namespace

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

std::string value_payload(Layout layout, double value, std::int64_t epoch_ns) {
    double laid = 0;
    const bool fits = laid_value(layout, value, laid) && std::isfinite(laid);
    Json json;
    json["value"] = nullptr;
    if (fits && layout != Layout::float32 && layout != Layout::float64) json["value"] = static_cast<std::int64_t>(laid);
    if (fits && layout == Layout::float64) json["value"] = laid;
    json["time"] = utc_time(epoch_ns);
    std::string text = dump(json);
    // The JSON library writes every real as a double, which would widen a single's text
    // (0.1f as 0.10000000149011612): a single's shortest text takes the null's place.
    if (fits && layout == Layout::float32) {
        char number[32];
        const auto written = std::to_chars(number, number + sizeof number, static_cast<float>(laid));
        constexpr std::string_view placeholder = "{\"value\":null";
        text.replace(placeholder.size() - 4, 4, number, static_cast<std::size_t>(written.ptr - number));
    }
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

std::string result_payload(const Outcome& outcome) {
    Json json;
    if (outcome.has_id) json["id"] = outcome.id;
    json["status"] = outcome.status;
    if (!outcome.message.empty()) json["message"] = outcome.message;
    if (outcome.has_reply) json["reply"] = outcome.reply;
    return dump(json);
}

Request parse_set(std::string_view payload) {
    Request request;
    const char* shape = "the payload must be a number, or {\"value\": X, \"id\": \"...\"}";
    if (payload.size() > longest_request) {
        request.message = "a payload of more than " + std::to_string(longest_request) + " bytes";
        return request;
    }
    const Json json = Json::parse(payload.begin(), payload.end(), nullptr, false);
    if (json.is_discarded()) {
        request.message = std::string("not JSON: ") + shape;
        return request;
    }
    if (json.is_number()) {
        request.value = json.get<double>();
        return request;
    }
    if (!json.is_object()) {
        request.message = shape;
        return request;
    }
    // The id first, so that a refusal for any other reason still carries it.
    if (!take_id(json, request) || !only_keys(json, "value", "id", request)) return request;
    const auto value = json.find("value");
    if (value == json.end() || !value->is_number()) {
        request.message = std::string("\"value\" must be a number: ") + shape;
        return request;
    }
    request.value = value->get<double>();
    return request;
}

Request parse_text(std::string_view payload) {
    Request request;
    if (payload.size() > longest_request) {
        request.message = "a payload of more than " + std::to_string(longest_request) + " bytes";
        return request;
    }
    request.line = std::string(payload);
    if (!payload.empty() && payload.front() == '{') {
        const Json json = Json::parse(payload.begin(), payload.end(), nullptr, false);
        if (json.is_discarded() || !json.is_object()) {
            request.message = "not JSON: the payload must be a line, or {\"line\": \"...\", \"id\": \"...\"}";
            return request;
        }
        if (!take_id(json, request) || !only_keys(json, "line", "id", request)) return request;
        const auto line = json.find("line");
        if (line == json.end() || !line->is_string()) {
            request.message = "\"line\" must be a string";
            return request;
        }
        request.line = line->get<std::string>();
    }
    if (request.line.size() > longest_text_line) {
        request.message = "a line of more than " + std::to_string(longest_text_line) + " characters";
        return request;
    }
    for (const char c : request.line)
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E) {
            request.message = "a line holds printable ASCII characters only (no line end or control character)";
            return request;
        }
    if (request.line.empty()) {
        request.message = "an empty line";
        return request;
    }
    // The board's first word, parted by blanks or commas as the board parts them.
    const std::size_t start = request.line.find_first_not_of(" ,");
    std::string word =
        start == std::string::npos ? "" : request.line.substr(start, request.line.find_first_of(" ,", start) - start);
    for (char& c : word) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (word == "download")
        request.message = "download is not taken as a text command: it is loader's work, with its filter";
    return request;
}

}  // namespace vmrgw
