// The catalogue's rows as test data, expanded from the one table the library uses, and
// a way to call every entry point by its row.
#pragma once

#include <cstdint>
#include <string_view>

#include "cmdlib/cmdlib.hpp"

namespace vmrtest {

struct CatalogueRow {
    std::string_view name;
    std::string_view family;
    std::uint8_t opcode;
    std::string_view request;  // empty for a sending entry point
};

inline constexpr CatalogueRow catalogue_rows[] = {
#define CMDLIB_SEND(family, opcode) {#family "_" #opcode, #family, 0x##opcode, ""},
#define CMDLIB_REPORT(family, opcode, request) {#family "_" #opcode, #family, 0x##opcode, #request},
#include "cmdlib/catalogue.def"
};

// The values every call passes, by type.
inline constexpr double call_double = 10000.0;         // 00 00 00 00 00 88 C3 40
inline constexpr float call_single = 1.5f;             // 00 00 C0 3F
inline constexpr std::int16_t call_int = -2;           // FE FF FF FF
inline constexpr std::int32_t call_long = 0x12345678;  // 78 56 34 12

// Calls an entry point with the board, the axis and the value of its type; a reporting
// entry point's result comes back as a double (exact for all three result types).
using EntryCall = double (*)(std::int16_t board, std::int16_t axis);

#define VMRTEST_CALL_ax_real(op) [](std::int16_t b, std::int16_t a) { cmdlib::ax_real_##op(b, a, call_double); return 0.0; }
#define VMRTEST_CALL_ax_none(op) [](std::int16_t b, std::int16_t a) { cmdlib::ax_none_##op(b, a); return 0.0; }
#define VMRTEST_CALL_ax_int(op) [](std::int16_t b, std::int16_t a) { cmdlib::ax_int_##op(b, a, call_int); return 0.0; }
#define VMRTEST_CALL_ax_long(op) [](std::int16_t b, std::int16_t a) { cmdlib::ax_long_##op(b, a, call_long); return 0.0; }
#define VMRTEST_CALL_ax_one(op) [](std::int16_t b, std::int16_t a) { cmdlib::ax_one_##op(b, a); return 0.0; }
#define VMRTEST_CALL_bd_int(op) [](std::int16_t b, std::int16_t) { cmdlib::bd_int_##op(b, call_int); return 0.0; }
#define VMRTEST_CALL_bd_long(op) [](std::int16_t b, std::int16_t) { cmdlib::bd_long_##op(b, call_long); return 0.0; }
#define VMRTEST_CALL_bd_single(op) [](std::int16_t b, std::int16_t) { cmdlib::bd_single_##op(b, call_single); return 0.0; }
#define VMRTEST_CALL_bd_real(op) [](std::int16_t b, std::int16_t) { cmdlib::bd_real_##op(b, call_double); return 0.0; }
#define VMRTEST_CALL_REPORT(family, op) \
    [](std::int16_t b, std::int16_t a) { return static_cast<double>(cmdlib::family##_##op(b, a)); }

inline constexpr EntryCall catalogue_calls[] = {
#define CMDLIB_SEND(family, opcode) VMRTEST_CALL_##family(opcode),
#define CMDLIB_REPORT(family, opcode, request) VMRTEST_CALL_REPORT(family, opcode),
#include "cmdlib/catalogue.def"
};

static_assert(std::size(catalogue_rows) == std::size(catalogue_calls));

}  // namespace vmrtest
