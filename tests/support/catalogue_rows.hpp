// The catalogue's rows as test data, expanded from the one table the library uses, a
// way to call every entry point by its row, and the packet each call should send,
// worked out from the family alone.
#pragma once

#include <bit>
#include <cstdint>
#include <string_view>
#include <vector>

#include "cmdlib/cmdlib.hpp"

namespace vmrtest {

struct CatalogueRow {
    std::string_view name;
    std::string_view family;
    std::uint8_t opcode;
    std::string_view request;  // the request's family; empty for a sending entry point
    bool is_reporting() const { return !request.empty(); }
};

inline constexpr CatalogueRow catalogue_rows[] = {
#define CMDLIB_SEND(family, opcode) {#family "_" #opcode, #family, 0x##opcode, ""},
#define CMDLIB_REPORT(family, opcode, request) {#family "_" #opcode, #family, 0x##opcode, #request},
#include "cmdlib/catalogue.def"
};

// What a call passes; each entry point takes the parameters of its family.
struct CallArguments {
    std::int16_t board = 0;
    std::int16_t axis = 1;
    std::int16_t int_value = -2;           // FE FF FF FF
    std::int32_t long_value = 0x12345678;  // 78 56 34 12
    float single_value = 1.5f;             // 00 00 C0 3F
    double double_value = 10000.0;         // 00 00 00 00 00 88 C3 40
};

// Calls an entry point; a reporting entry point's result comes back as its bits (the
// 32-bit results in the low half), a sending one gives 0.
using EntryCall = std::uint64_t (*)(const CallArguments&);

// One line per family, as a table.
// clang-format off
#define VMRTEST_CALL_ax_real(op) [](const CallArguments& a) { cmdlib::ax_real_##op(a.board, a.axis, a.double_value); return std::uint64_t{0}; }
#define VMRTEST_CALL_ax_none(op) [](const CallArguments& a) { cmdlib::ax_none_##op(a.board, a.axis); return std::uint64_t{0}; }
#define VMRTEST_CALL_ax_int(op) [](const CallArguments& a) { cmdlib::ax_int_##op(a.board, a.axis, a.int_value); return std::uint64_t{0}; }
#define VMRTEST_CALL_ax_long(op) [](const CallArguments& a) { cmdlib::ax_long_##op(a.board, a.axis, a.long_value); return std::uint64_t{0}; }
#define VMRTEST_CALL_ax_one(op) [](const CallArguments& a) { cmdlib::ax_one_##op(a.board, a.axis); return std::uint64_t{0}; }
#define VMRTEST_CALL_bd_int(op) [](const CallArguments& a) { cmdlib::bd_int_##op(a.board, a.int_value); return std::uint64_t{0}; }
#define VMRTEST_CALL_bd_long(op) [](const CallArguments& a) { cmdlib::bd_long_##op(a.board, a.long_value); return std::uint64_t{0}; }
#define VMRTEST_CALL_bd_single(op) [](const CallArguments& a) { cmdlib::bd_single_##op(a.board, a.single_value); return std::uint64_t{0}; }
#define VMRTEST_CALL_bd_real(op) [](const CallArguments& a) { cmdlib::bd_real_##op(a.board, a.double_value); return std::uint64_t{0}; }
// clang-format on
#define VMRTEST_RESULT_BITS_get_long(value) static_cast<std::uint32_t>(value)
#define VMRTEST_RESULT_BITS_get_single(value) std::bit_cast<std::uint32_t>(value)
#define VMRTEST_RESULT_BITS_get_real(value) std::bit_cast<std::uint64_t>(value)
#define VMRTEST_CALL_REPORT(family, op)                                                             \
    [](const CallArguments& a) {                                                                    \
        return std::uint64_t{VMRTEST_RESULT_BITS_##family(cmdlib::family##_##op(a.board, a.axis))}; \
    }

inline constexpr EntryCall catalogue_calls[] = {
#define CMDLIB_SEND(family, opcode) VMRTEST_CALL_##family(opcode),
#define CMDLIB_REPORT(family, opcode, request) VMRTEST_CALL_REPORT(family, opcode),
#include "cmdlib/catalogue.def"
};

static_assert(std::size(catalogue_rows) == std::size(catalogue_calls));

// Argument kind of the packet a sending family builds.
inline int argument_kind(std::string_view family) {
    if (family == "ax_none") return 0x60;
    if (family == "ax_real" || family == "bd_real") return 0x20;
    return 0x00;
}

inline void put_bytes(std::vector<std::uint8_t>& packet, std::uint64_t value, int count) {
    for (int i = 0; i < count; ++i) packet.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// The packet a call of `row` with `a` should send: the command word (the axis added
// into the high byte for the axis families), then the family's argument.
inline std::vector<std::uint8_t> expected_packet(const CatalogueRow& row, const CallArguments& a) {
    std::string_view family = row.family;
    CallArguments used = a;
    if (row.is_reporting()) {
        family = row.request;
        used.int_value = a.axis;  // a bd_int request carries the axis as its value
    }
    const bool board_level = family.starts_with("bd_");
    std::vector<std::uint8_t> packet{row.opcode,
                                     static_cast<std::uint8_t>(argument_kind(family) + (board_level ? 0 : used.axis))};
    if (family == "ax_real" || family == "bd_real")
        put_bytes(packet, std::bit_cast<std::uint64_t>(used.double_value), 8);
    if (family == "ax_int" || family == "bd_int") put_bytes(packet, static_cast<std::uint32_t>(used.int_value), 4);
    if (family == "ax_long" || family == "bd_long") put_bytes(packet, static_cast<std::uint32_t>(used.long_value), 4);
    if (family == "bd_single") put_bytes(packet, std::bit_cast<std::uint32_t>(used.single_value), 4);
    if (family == "ax_one") put_bytes(packet, 1, 4);
    return packet;
}

// The result a reporting entry point should return for a reply whose bytes 2 onward
// are the 8 bytes of `value` (as bits, like EntryCall's results).
inline std::uint64_t expected_result_bits(const CatalogueRow& row, std::uint64_t value) {
    return row.family == "get_real" ? value : value & 0xFFFF'FFFF;
}

}  // namespace vmrtest
