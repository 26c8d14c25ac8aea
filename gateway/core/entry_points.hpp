// The entry points a configuration names, looked up by name: each row of the catalogue
// with its family, what its value is, and its checked call. One table, expanded here,
// gives the names and the calls, so that no entry point is written down twice.
#pragma once

#include <cstdint>
#include <string_view>

#include "cmdlib/checked.hpp"

namespace vmrgw {

// The value a family sends or reports; none for the families that send only their word.
enum class ValueKind : std::uint8_t { none, int16, int32, single, real };

struct Family {
    std::string_view name;
    bool reports;   // a reporting family: polled by a read point
    bool has_axis;  // the board-level sending families take no axis
    ValueKind value;
};

// Every checked call through one shape: the value is carried as a double, which holds
// each of the families' values exactly. A sending call reads it (already checked to fit),
// a reporting one sets it.
using Call = cmdlib::Status (*)(std::int16_t board, std::int16_t axis, double& value);

struct EntryPoint {
    std::string_view name;  // "get_real_52"
    const Family* family;
    Call call;
};

// The entry point of that name, or nullptr.
const EntryPoint* find_entry_point(std::string_view name);

// The board keeps its mailbox after this sending entry point until the command is done
// (ax_real_69 until the axis has stopped): whatever was polled before it is out of date.
bool keeps_mailbox_until_done(const EntryPoint& entry);

}  // namespace vmrgw
