/*
 * Turns a configured name into a call. The catalogue is expanded once into a constant table, where
 * each row joins a name to its family's description and to an adapter bound at compile time to one
 * entry point. Lookup hands out pointers into that table, so a caller can keep one for the whole
 * run and call through it with board, axis and a double, whatever parameters the entry point
 * really takes.
 */
#include "gateway/core/entry_points.hpp"

#include <iterator>

namespace vmrgw {
namespace {

namespace checked = cmdlib::checked;
using cmdlib::Status;

// The table macros reach these constants by the family's token, so each must be spelled as in the
// catalogue, and so must the suffix of its call_ adapter.
constexpr Family ax_real{"ax_real", false, true, ValueKind::real};
constexpr Family ax_none{"ax_none", false, true, ValueKind::none};
constexpr Family ax_int{"ax_int", false, true, ValueKind::int16};
constexpr Family ax_long{"ax_long", false, true, ValueKind::int32};
constexpr Family ax_one{"ax_one", false, true, ValueKind::none};
constexpr Family bd_int{"bd_int", false, false, ValueKind::int16};
constexpr Family bd_long{"bd_long", false, false, ValueKind::int32};
constexpr Family bd_single{"bd_single", false, false, ValueKind::single};
constexpr Family bd_real{"bd_real", false, false, ValueKind::real};
// A reporting entry point takes an axis, also when its request carries it as a value.
constexpr Family get_long{"get_long", true, true, ValueKind::int32};
constexpr Family get_single{"get_single", true, true, ValueKind::single};
constexpr Family get_real{"get_real", true, true, ValueKind::real};

// One adapter per family from the common shape to the entry point's own parameters.
template <checked::family::ax_real* entry>
Status call_ax_real(std::int16_t board, std::int16_t axis, double& value) {
    return entry(board, axis, value);
}
template <checked::family::ax_none* entry>
Status call_ax_none(std::int16_t board, std::int16_t axis, double&) {
    return entry(board, axis);
}
template <checked::family::ax_int* entry>
Status call_ax_int(std::int16_t board, std::int16_t axis, double& value) {
    // The cast drops a fraction and is undefined beyond int16, so the value must pass fits_kind
    // first, which refuses 2.5 and 40000.
    return entry(board, axis, static_cast<std::int16_t>(value));
}
template <checked::family::ax_long* entry>
Status call_ax_long(std::int16_t board, std::int16_t axis, double& value) {
    return entry(board, axis, static_cast<std::int32_t>(value));
}
template <checked::family::ax_one* entry>
Status call_ax_one(std::int16_t board, std::int16_t axis, double&) {
    return entry(board, axis);
}
template <checked::family::bd_int* entry>
Status call_bd_int(std::int16_t board, std::int16_t, double& value) {
    return entry(board, static_cast<std::int16_t>(value));
}
template <checked::family::bd_long* entry>
Status call_bd_long(std::int16_t board, std::int16_t, double& value) {
    return entry(board, static_cast<std::int32_t>(value));
}
template <checked::family::bd_single* entry>
Status call_bd_single(std::int16_t board, std::int16_t, double& value) {
    return entry(board, static_cast<float>(value));
}
template <checked::family::bd_real* entry>
Status call_bd_real(std::int16_t board, std::int16_t, double& value) {
    return entry(board, value);
}
template <checked::family::get_long* entry>
Status call_get_long(std::int16_t board, std::int16_t axis, double& value) {
    std::int32_t reported = 0;
    const Status status = entry(board, axis, reported);
    // Set whatever the status is: after a failed call this may be just the initial 0, so test the
    // status before using the value.
    value = reported;
    return status;
}
template <checked::family::get_single* entry>
Status call_get_single(std::int16_t board, std::int16_t axis, double& value) {
    float reported = 0;
    const Status status = entry(board, axis, reported);
    value = reported;
    return status;
}
template <checked::family::get_real* entry>
Status call_get_real(std::int16_t board, std::int16_t axis, double& value) {
    return entry(board, axis, value);
}

// A send row of ax_real and 69 becomes {"ax_real_69", &ax_real,
// &call_ax_real<&checked::ax_real_69>}. A family without a constant or an adapter here does not
// compile.
constexpr EntryPoint entry_points[] = {
#define CMDLIB_SEND(family, opcode) {#family "_" #opcode, &family, &call_##family<&checked::family##_##opcode>},
#define CMDLIB_REPORT(family, opcode, request) \
    {#family "_" #opcode, &family, &call_##family<&checked::family##_##opcode>},
#include "cmdlib/catalogue.def"
};

}  // namespace

// A linear scan for an exact, case-sensitive match.
const EntryPoint* find_entry_point(std::string_view name) {
    for (const EntryPoint& entry : entry_points)
        if (entry.name == name) return &entry;
    return nullptr;
}

// Matched by its text, so renaming that catalogue row would make this false without any compile
// error.
bool keeps_mailbox_until_done(const EntryPoint& entry) { return entry.name == "ax_real_69"; }

}  // namespace vmrgw
