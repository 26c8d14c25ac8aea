/*
 * Builds the bytes of births, data and deaths, and reads commands back into a rebirth flag or a
 * list of writes. Nothing is kept between calls: the caller brings the sequence number, the time
 * and the values, and each encoder fills one protobuf payload and serializes it. Device births and
 * data go through set_value and device commands through value_of; both pick the protobuf field by
 * metric_datatype, so the two directions agree on a point's type. A command is taken whole or
 * refused at its first bad metric, with the reason in `why`.
 */
#include "gateway/sparkplug/sparkplug_payloads.hpp"

#include <cmath>

#include "gateway/core/commands.hpp"
#include "gateway/core/layout.hpp"
#include "gateway/sparkplug/sparkplug_b.pb.h"

namespace vmrgw {
namespace {

namespace pb = vmrkq500::sparkplug_b;

constexpr const char* rebirth_metric = "Node Control/Rebirth";
constexpr std::size_t most_named = 200;  // of a metric's name in a log line

std::string encoded(const pb::Payload& payload) {
    std::string bytes;
    payload.SerializeToString(&bytes);
    return bytes;
}

// A signed integer in int_value is its 32-bit two's complement.
std::uint32_t as_int_value(double value) {
    // The step through int32 is needed: converting a negative double straight to an unsigned type
    // is undefined. -1 becomes 4294967295, which value_of turns back into -1. The value must
    // already fit 32 bits.
    return static_cast<std::uint32_t>(static_cast<std::int32_t>(value));
}

// Fills the time and value only; the caller sets the datatype, which must come from
// metric_datatype too, or a host would look in the wrong field. A null metric still gets its
// timestamp.
void set_value(pb::Payload::Metric& metric, const PointConfig& point, const MetricValue& value) {
    metric.set_timestamp(static_cast<std::uint64_t>(value.time_ms));
    if (!value.has) {
        metric.set_is_null(true);
        return;
    }
    switch (metric_datatype(point)) {
        case pb::Double: metric.set_double_value(value.value); break;
        case pb::Float: metric.set_float_value(static_cast<float>(value.value)); break;
        case pb::Int32:
        case pb::Int16: metric.set_int_value(as_int_value(value.value)); break;
        default: metric.set_boolean_value(value.value != 0); break;
    }
}

// The name comes from whoever sent the command, so it is cut at 200 bytes and its control
// characters become '?': a line break in it cannot split the message it is quoted in.
std::string metric_named(const pb::Payload::Metric& metric) {
    if (metric.has_name()) {
        std::string name;
        for (const char c : metric.name().substr(0, most_named))
            name += static_cast<unsigned char>(c) >= 0x20 && c != 0x7F ? c : '?';
        return "\"" + name + "\"" + (metric.name().size() > most_named ? "..." : "");
    }
    if (metric.has_alias()) return "alias " + std::to_string(metric.alias());
    return "a metric with neither name nor alias";
}

const char* datatype_name(std::uint32_t datatype) {
    switch (datatype) {
        case pb::Double: return "Double";
        case pb::Float: return "Float";
        case pb::Int32: return "Int32";
        case pb::Int16: return "Int16";
        case pb::Boolean: return "Boolean";
        default: return "another type";
    }
}

// The metric's value, when it is of the point's datatype.
bool value_of(const pb::Payload::Metric& metric, std::uint32_t datatype, double& value) {
    // A command may leave the datatype out; then the value field that is filled decides. A
    // datatype that is given must match exactly, so an Int32 is refused for an Int16 point.
    if (metric.has_datatype() && metric.datatype() != datatype) return false;
    switch (datatype) {
        case pb::Double:
            if (!metric.has_double_value()) return false;
            value = metric.double_value();
            return true;
        case pb::Float:
            if (!metric.has_float_value()) return false;
            value = metric.float_value();
            return true;
        case pb::Int32:
        case pb::Int16:
            if (!metric.has_int_value()) return false;
            // Undoes as_int_value. An Int16 is not held to 16 bits here: 70000 comes out as 70000
            // and is left to the caller's check.
            value = static_cast<std::int32_t>(metric.int_value());
            return true;
        default:
            if (!metric.has_boolean_value()) return false;
            value = metric.boolean_value() ? 1 : 0;
            return true;
    }
}

}  // namespace

std::uint64_t metric_alias(const BoardConfig& board, std::size_t point) {
    // Board 2's third point gets (2 << 16) | 3 = 131075. The place must fit 16 bits, or it would
    // run into the board number; read_device_command takes the two halves apart again.
    return (static_cast<std::uint64_t>(board.number) << 16) | (point + 1);
}

std::uint32_t metric_datatype(const PointConfig& point) {
    // Asked before the layout, so a derived point is a Boolean whatever its layout says.
    if (point.derived) return pb::Boolean;
    switch (point.layout) {
        case Layout::float64: return pb::Double;
        case Layout::float32: return pb::Float;
        case Layout::int32: return pb::Int32;
        case Layout::int16: return pb::Int16;
        case Layout::coil: break;
    }
    return pb::Boolean;
}

std::string node_birth_payload(std::uint64_t bd_seq, std::int64_t now_ms) {
    pb::Payload payload;
    payload.set_timestamp(static_cast<std::uint64_t>(now_ms));
    payload.set_seq(0);
    pb::Payload::Metric* sequence = payload.add_metrics();
    sequence->set_name("bdSeq");
    sequence->set_timestamp(static_cast<std::uint64_t>(now_ms));
    sequence->set_datatype(pb::UInt64);
    // The death payload of the same connection must carry the same number: a host matches an
    // NDEATH to its NBIRTH by it.
    sequence->set_long_value(bd_seq);
    pb::Payload::Metric* rebirth = payload.add_metrics();
    rebirth->set_name(rebirth_metric);
    rebirth->set_timestamp(static_cast<std::uint64_t>(now_ms));
    rebirth->set_datatype(pb::Boolean);
    rebirth->set_boolean_value(false);
    return encoded(payload);
}

// No seq is set, unlike in the other payloads: as the connection's will it is fixed before any
// message is numbered.
std::string node_death_payload(std::uint64_t bd_seq, std::int64_t now_ms) {
    pb::Payload payload;
    payload.set_timestamp(static_cast<std::uint64_t>(now_ms));
    pb::Payload::Metric* sequence = payload.add_metrics();
    sequence->set_name("bdSeq");
    sequence->set_timestamp(static_cast<std::uint64_t>(now_ms));
    sequence->set_datatype(pb::UInt64);
    sequence->set_long_value(bd_seq);
    return encoded(payload);
}

std::string device_birth_payload(const BoardConfig& board, const std::vector<MetricValue>& values, unsigned seq,
                                 std::int64_t now_ms) {
    pb::Payload payload;
    payload.set_timestamp(static_cast<std::uint64_t>(now_ms));
    payload.set_seq(seq);
    for (const MetricValue& value : values) {
        // `value.point` indexes the board's points unchecked, so the values must have been
        // gathered for this very board.
        const PointConfig& point = board.points[value.point];
        pb::Payload::Metric* metric = payload.add_metrics();
        metric->set_name(point.name);
        metric->set_alias(metric_alias(board, value.point));
        metric->set_datatype(metric_datatype(point));
        set_value(*metric, point, value);
    }
    return encoded(payload);
}

std::string device_data_payload(const BoardConfig& board, const std::vector<MetricValue>& values, unsigned seq,
                                std::int64_t now_ms) {
    pb::Payload payload;
    payload.set_timestamp(static_cast<std::uint64_t>(now_ms));
    payload.set_seq(seq);
    for (const MetricValue& value : values) {
        // The name is left out, so a host can place the value only by the alias it learned from
        // the device's birth, which must have gone out first.
        pb::Payload::Metric* metric = payload.add_metrics();
        metric->set_alias(metric_alias(board, value.point));
        // The datatype too: a host decodes a value by it, and may not keep the birth's.
        metric->set_datatype(metric_datatype(board.points[value.point]));
        set_value(*metric, board.points[value.point], value);
    }
    return encoded(payload);
}

std::string device_death_payload(unsigned seq, std::int64_t now_ms) {
    pb::Payload payload;
    payload.set_timestamp(static_cast<std::uint64_t>(now_ms));
    payload.set_seq(seq);
    return encoded(payload);
}

bool read_node_command(const std::string& payload, bool& rebirth, std::string& why) {
    pb::Payload command;
    if (!command.ParseFromString(payload)) {
        why = "not a Sparkplug B payload";
        return false;
    }
    // Set before the metrics are looked at and possibly true when a later one is refused, so
    // `rebirth` counts only when the function returns true.
    rebirth = false;
    if (command.metrics_size() == 0) {
        why = "it carries no metric";
        return false;
    }
    for (const pb::Payload::Metric& metric : command.metrics()) {
        if (!metric.has_name() || metric.name() != rebirth_metric) {
            why = "unknown metric " + metric_named(metric) + " (only " + rebirth_metric + " is taken)";
            return false;
        }
        if (!metric.has_boolean_value() || (metric.has_datatype() && metric.datatype() != pb::Boolean)) {
            why = std::string(rebirth_metric) + " must be a Boolean";
            return false;
        }
        // One true among several is enough: false then true asks for a rebirth, and so does true
        // then false.
        rebirth = rebirth || metric.boolean_value();
    }
    return true;
}

bool read_device_command(const std::string& payload, const BoardConfig& board, WordOrder order,
                         std::vector<WriteCall>& calls, std::string& why) {
    // Emptied first, and again at each refusal below, so that a command refused at its third
    // metric leaves none of the first two writes behind.
    calls.clear();
    pb::Payload command;
    if (!command.ParseFromString(payload)) {
        why = "not a Sparkplug B payload";
        return false;
    }
    if (command.metrics_size() == 0) {
        why = "it carries no metric";
        return false;
    }
    for (const pb::Payload::Metric& metric : command.metrics()) {
        // The number of points, one past the last index, stands for "not found" until a match
        // replaces it.
        std::size_t index = board.points.size();
        if (metric.has_alias()) {
            const std::uint64_t alias = metric.alias();
            // On board 2, alias 131075 gives 131075 >> 16 = 2 and a low half of 3, hence index 2.
            // A low half of 0 is turned away before the subtraction could wrap.
            if ((alias >> 16) == static_cast<std::uint64_t>(board.number) && (alias & 0xFFFF) >= 1 &&
                (alias & 0xFFFF) <= board.points.size())
                index = static_cast<std::size_t>((alias & 0xFFFF) - 1);
            if (index < board.points.size() && metric.has_name() && metric.name() != board.points[index].name)
                index = board.points.size();  // a name and an alias that disagree
        } else if (metric.has_name()) {
            for (std::size_t p = 0; p < board.points.size(); ++p)
                if (board.points[p].name == metric.name()) index = p;
        }
        if (index == board.points.size()) {
            why = "unknown metric " + metric_named(metric);
            calls.clear();
            return false;
        }
        const PointConfig& point = board.points[index];
        if (point.read) {
            why = "metric \"" + point.name + "\" is a read point";
            calls.clear();
            return false;
        }
        const std::uint32_t datatype = metric_datatype(point);
        double value = 0;
        // A metric sent as null carries no value field, so it is refused here as well.
        if (!value_of(metric, datatype, value)) {
            why = "metric \"" + point.name + "\" takes a value of type " + datatype_name(datatype);
            calls.clear();
            return false;
        }
        // As a Modbus write would be: the same checks, the same calls.
        WriteJob checked;
        std::string message;
        switch (check_write(point, index, order, value, checked, message)) {
            case WriteCheck::refused:
                why = message + " of metric \"" + point.name + "\"";
                calls.clear();
                return false;
            // Adds no call but is no refusal: a command of such metrics alone returns true with
            // `calls` empty.
            case WriteCheck::nothing:
                break;
            case WriteCheck::send:
                // One call per metric, in the order of the command. front() relies on check_write
                // having filled in a call whenever it answers `send`.
                calls.push_back(checked.calls.front());
                break;
        }
    }
    return true;
}

}  // namespace vmrgw
