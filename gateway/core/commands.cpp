/*
 * Turns what a client sends into a checked request or a refusal, and a finished job back into
 * JSON. parse_set and parse_text fill a CommandRequest, where a non-empty message means refused.
 * check_write fits a number to its point and adds to the job only what is to be called. outcome_of
 * and result_payload go the other way, from the owner's result to the reply. No state is kept
 * between calls.
 */
#include "gateway/core/commands.hpp"

#include <cctype>
#include <cmath>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "gateway/core/layout.hpp"
#include "gateway/core/log.hpp"

namespace vmrgw {
namespace {

// Keys in the order a reader expects them ("status" before "message").
using Json = nlohmann::ordered_json;

// A board's reply may hold any byte: one that is not UTF-8 is written as U+FFFD rather
// than ending the dump.
std::string dump(const Json& json) { return json.dump(-1, ' ', false, Json::error_handler_t::replace); }

// The id of a request object, when it has a usable one; false (with the message) else.
bool take_id(const Json& object, CommandRequest& request) {
    const auto id = object.find("id");
    if (id == object.end()) return true;
    // The type is tested first because get_ref throws on anything but a string. The limit counts
    // bytes, not characters: 129 two-byte characters make 258 and are refused.
    if (!id->is_string() || id->get_ref<const std::string&>().size() > longest_id) {
        request.message = "\"id\" must be a string of at most " + std::to_string(longest_id) + " bytes";
        return false;
    }
    request.has_id = true;
    request.id = id->get<std::string>();
    return true;
}

// Stops at the first foreign key. It runs after take_id, so the refusal still carries the id.
bool only_keys(const Json& object, std::string_view first, std::string_view second, CommandRequest& request) {
    for (const auto& item : object.items())
        if (item.key() != first && item.key() != second) {
            request.message = "unknown key \"" + item.key() + "\": the request takes \"" + std::string(first) +
                              "\" and \"" + std::string(second) + "\"";
            return false;
        }
    return true;
}

// 17 significant digits tell any two doubles apart, so 0.1 prints as 0.10000000000000001. The
// longest result has 24 characters and fits the buffer.
std::string number_text(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.17g", value);
    return text;
}

}  // namespace

// `job` grows only when the result is send; `message` is set only when it is refused. On a coil
// 0.5 and NaN are both refused, since neither equals 0 or 1.
WriteCheck check_write(const PointConfig& point, std::size_t point_index, WordOrder order, double value,
                       WriteJob& job, std::string& message) {
    const std::string entry(point.entry->name);
    if (point.layout == Layout::coil) {
        if (value == 0) return WriteCheck::nothing;  // OFF is taken and calls nothing, as on Modbus
        if (value != 1) {
            message = entry + " sends no value: the value is 1 (call it) or 0";
            return WriteCheck::refused;
        }
        job.calls.push_back({point_index, 0, {}});
        return WriteCheck::send;
    }
    WriteCall call{point_index, value, {}};
    if (!fits_kind(point.entry->family->value, value) || !encode_value(point.layout, order, value, call.registers)) {
        message = number_text(value) + " does not fit " + entry + "'s value (" + layout_name(point.layout) + ")";
        return WriteCheck::refused;
    }
    job.calls.push_back(call);
    return WriteCheck::send;
}

Outcome outcome_of(const WriteResult& result, bool text) {
    Outcome outcome;
    outcome.status = status_name(result.status);
    if (result.status != cmdlib::Status::ok) outcome.message = cmdlib::status_text(result.status);
    // A text job has a reply even when the board gave none: it is then sent as an empty string,
    // not left out.
    if (text) {
        outcome.has_reply = true;
        if (result.reply != nullptr) outcome.reply.assign(result.reply, result.reply_length);
    }
    return outcome;
}

std::string result_payload(const Outcome& outcome) {
    Json json;
    // has_id, not the text, decides, so an empty id is sent back too. A refusal may read
    // {"id":"a1","status":"refused","message":"an empty line"}.
    if (outcome.has_id) json["id"] = outcome.id;
    json["status"] = outcome.status;
    if (!outcome.message.empty()) json["message"] = outcome.message;
    if (outcome.has_reply) json["reply"] = outcome.reply;
    return dump(json);
}

CommandRequest parse_set(std::string_view payload) {
    CommandRequest request;
    const char* shape = "the payload must be a number, or {\"value\": X, \"id\": \"...\"}";
    if (payload.size() > longest_request) {
        request.message = "a payload of more than " + std::to_string(longest_request) + " bytes";
        return request;
    }
    // With the last argument false, broken JSON gives a discarded value instead of an exception.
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

CommandRequest parse_text(std::string_view payload) {
    CommandRequest request;
    if (payload.size() > longest_request) {
        request.message = "a payload of more than " + std::to_string(longest_request) + " bytes";
        return request;
    }
    // Only a first byte '{' makes the payload JSON; anything else is the line itself.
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
    // Checked after the JSON is decoded, so an escaped \n inside "line" is seen as a real line end
    // and refused. An empty result leaves the request accepted.
    request.message = text_line_refusal(request.line);
    return request;
}

std::string text_line_refusal(std::string_view line) {
    if (line.size() > longest_text_line)
        return "a line of more than " + std::to_string(longest_text_line) + " characters";
    for (const char c : line)
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E)
            return "a line holds printable ASCII characters only (no line end or control character)";
    if (line.empty()) return "an empty line";
    // The board's first word, parted by blanks or commas as the board parts them.
    const std::size_t start = line.find_first_not_of(" ,");
    // For " ,Download x" the word starts at 2 and the next blank is at 10, so 8 characters are
    // taken and lowered to "download". A line of separators only must not reach substr, which
    // throws on npos.
    std::string word = start == std::string_view::npos
                           ? ""
                           : std::string(line.substr(start, line.find_first_of(" ,", start) - start));
    for (char& c : word) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (word == "download") return "download is not taken as a text command: it is loader's work, with its filter";
    return {};
}

}  // namespace vmrgw
