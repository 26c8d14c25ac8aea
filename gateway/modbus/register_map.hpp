// The Modbus register map of a configuration: for each unit, which registers of which
// table belong to which point. The server answers from it and --print-map prints it, so
// that the map a PLC programmer reads is the map that is served.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "gateway/core/config.hpp"

namespace vmrgw {

enum class Table : std::uint8_t { coils, discrete_inputs, holding, input };

// The input registers 0 to 4 of every unit.
enum class StatusRegister : std::uint8_t { map_version, state, heartbeat, oldest_age, points };
inline constexpr int status_register_count = 5;
inline constexpr std::uint16_t map_version = 1;

// A run of registers of one table: a point's, or one status register.
struct Span {
    std::uint16_t first;
    std::uint16_t count;
    int point;  // index among the board's points; -1: the status register `first`
};

struct UnitMap {
    int unit;
    std::size_t board;             // index among the configuration's boards
    std::vector<Span> tables[4];   // by Table, each in ascending order of first
};

struct RegisterMap {
    std::vector<UnitMap> units;   // in ascending order of unit
    std::int16_t unit_index[256]; // index into units, -1: not configured
};

RegisterMap build_register_map(const Config& config);

// The unit's map, or nullptr when the unit is not configured.
const UnitMap* find_unit(const RegisterMap& map, int unit);

// The spans of `table` that hold registers first to first + count - 1, in order, as
// [begin, end); false when one of those registers belongs to none.
bool cover(const UnitMap& unit, Table table, std::uint32_t first, std::uint32_t count, const Span*& begin,
           const Span*& end);

// --print-map: one row per register range, as an aligned table or as CSV.
std::string print_map(const Config& config, const RegisterMap& map, bool csv);

}  // namespace vmrgw
