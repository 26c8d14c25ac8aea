// The boards' points as Sparkplug B metrics, and the payloads of the edge node's messages,
// encoded and decoded by the protobuf library from sparkplug_b.proto.
//
// A point's alias is (board number << 16) | (its place among the board's points + 1): the
// same for the same file from one start to the next, one per point across the node, and
// never 0.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "gateway/core/board_owner.hpp"
#include "gateway/core/config.hpp"

namespace vmrgw {

std::uint64_t metric_alias(const BoardConfig& board, std::size_t point);
// Double, Float, Int32, Int16, or Boolean for a coil and a settled point.
std::uint32_t metric_datatype(const PointConfig& point);

// A point's value as a metric carries it.
struct MetricValue {
    std::size_t point;
    bool has;              // false: is_null (no value yet)
    double value;          // as the point's layout holds it; 0 or 1 for a Boolean
    std::int64_t time_ms;  // when it came (ms since the epoch)
};

// NBIRTH (seq 0, bdSeq and Node Control/Rebirth false) and NDEATH (bdSeq).
std::string node_birth_payload(std::uint64_t bd_seq, std::int64_t now_ms);
std::string node_death_payload(std::uint64_t bd_seq, std::int64_t now_ms);
// DBIRTH: each metric with its name, alias and datatype; DDATA: by alias (and datatype).
std::string device_birth_payload(const BoardConfig& board, const std::vector<MetricValue>& values, unsigned seq,
                                 std::int64_t now_ms);
std::string device_data_payload(const BoardConfig& board, const std::vector<MetricValue>& values, unsigned seq,
                                std::int64_t now_ms);
std::string device_death_payload(unsigned seq, std::int64_t now_ms);

// An NCMD: whether it asks for a rebirth. False with why, when it is no Sparkplug B
// payload or names a metric other than Node Control/Rebirth.
bool read_node_command(const std::string& payload, bool& rebirth, std::string& why);

// A DCMD for `board`: the writes it asks for, each checked as a Modbus write is (a write
// point, a value of the metric's datatype that fits the entry point); a coil's false asks
// for nothing. False with why, and no call, when any metric is refused.
bool read_device_command(const std::string& payload, const BoardConfig& board, WordOrder order,
                         std::vector<WriteCall>& calls, std::string& why);

}  // namespace vmrgw
