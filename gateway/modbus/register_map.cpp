/*
 * Turns the configured boards into lists of register spans, one list per unit and table, then
 * finds which spans an address range touches and prints the same lists as text. build_register_map
 * leaves every list in ascending order of first register, and cover depends on that order for both
 * its binary search and its walk. Spans and units name points and boards by index, so a map has
 * meaning only beside the Config it was built from, with boards and points still in the same
 * order. print_map therefore takes both.
 */
#include "gateway/modbus/register_map.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <vector>

namespace vmrgw {
namespace {

// The order of the tests decides: a derived point is a discrete input whatever its other fields
// hold, and the layout counts only for a point that is neither derived nor read.
Table table_of(const PointConfig& point) {
    if (point.derived) return Table::discrete_inputs;
    if (point.read) return Table::input;
    return point.layout == Layout::coil ? Table::coils : Table::holding;
}

const char* table_word(Table table) {
    switch (table) {
    case Table::coils: return "coil";
    case Table::discrete_inputs: return "input bit";
    case Table::holding: return "holding";
    case Table::input: return "input";
    }
    // Reached only by a value outside the enumerators. With no default in the switch, a compiler
    // can still warn of an enumerator left out.
    return "?";
}

// Indexed by the `first` of a status span, so the order must stay that of StatusRegister, from 0.
constexpr const char* status_names[status_register_count] = {
    "(map version)", "(board state)", "(heartbeat s)", "(oldest value age ms)", "(points)"};

}  // namespace

RegisterMap build_register_map(const Config& config) {
    RegisterMap map;
    // The array has no initial values of its own, and find_unit takes a negative entry as "not
    // configured"; without this fill it would read garbage.
    std::fill(std::begin(map.unit_index), std::end(map.unit_index), std::int16_t{-1});
    for (std::size_t b = 0; b < config.boards.size(); ++b) {
        const BoardConfig& board = config.boards[b];
        // Keeps `b`, the board's place in the configuration, because the units are sorted by unit
        // number below and lose that order.
        UnitMap unit{board.unit, b, {}};
        // Each status register is a span of its own with point -1, so its `first` serves both as
        // address and as status number.
        for (int i = 0; i < status_register_count; ++i)
            unit.tables[static_cast<int>(Table::input)].push_back({static_cast<std::uint16_t>(i), 1, -1});
        for (std::size_t p = 0; p < board.points.size(); ++p) {
            const PointConfig& point = board.points[p];
            // The width comes from the layout: a point at 10 whose layout takes two registers
            // holds 10 and 11. `p` is kept so that a span leads back to its point after the sort.
            unit.tables[static_cast<int>(table_of(point))].push_back(
                {point.first, static_cast<std::uint16_t>(layout_registers(point.layout)), static_cast<int>(p)});
        }
        for (auto& spans : unit.tables)
            std::sort(spans.begin(), spans.end(), [](const Span& x, const Span& y) { return x.first < y.first; });
        map.units.push_back(std::move(unit));
    }
    std::sort(map.units.begin(), map.units.end(), [](const UnitMap& a, const UnitMap& b) { return a.unit < b.unit; });
    // Only after the sort are the positions final. The mask keeps the subscript within the 256
    // entries.
    for (std::size_t i = 0; i < map.units.size(); ++i)
        map.unit_index[map.units[i].unit & 0xFF] = static_cast<std::int16_t>(i);
    return map;
}

const UnitMap* find_unit(const RegisterMap& map, int unit) {
    // The range is tested before the array is read, so any int may be asked for.
    if (unit < 0 || unit > 255 || map.unit_index[unit] < 0) return nullptr;
    return &map.units[static_cast<std::size_t>(map.unit_index[unit])];
}

// Finds the first span by binary search, then walks on while each span takes up where the last one
// stopped. With spans 10-11, 12 and 20, asking for 11 and 12 gives the first two; asking for 12
// and 13 fails, as 20 lies beyond 13. The pointers go into the unit's own vector and last until it
// changes. Use them only after true: a false may have set `begin` already.
bool cover(const UnitMap& unit, Table table, std::uint32_t first, std::uint32_t count, const Span*& begin,
           const Span*& end) {
    const std::vector<Span>& spans = unit.tables[static_cast<int>(table)];
    // The last span that starts at or before `first`.
    auto at = std::upper_bound(spans.begin(), spans.end(), first,
                               [](std::uint32_t address, const Span& span) { return address < span.first; });
    // The search lands on the beginning when the table is empty or its first span starts after
    // `first`. A count of 0 must stop here, since `last` would wrap round at register 0.
    if (at == spans.begin() || count == 0) return false;
    --at;
    begin = &*at;
    std::uint32_t next = first;  // the first register not yet covered
    const std::uint32_t last = first + count - 1;
    // The first span may start before `first`, so a range may begin inside a point. A later span
    // that starts beyond `next` leaves a gap and ends the loop.
    for (; at != spans.end() && at->first <= next; ++at) {
        const std::uint32_t span_end = static_cast<std::uint32_t>(at->first) + at->count;
        if (span_end <= next) return false;  // a gap right at `next`
        next = span_end;
        if (next > last) {
            // One past the last span touched, so end - begin counts the spans. That span may reach
            // beyond `last`.
            end = &*at + 1;
            return true;
        }
    }
    return false;
}

namespace {

// Where MQTT carries a row's point: a read point's value, a write point's set (with
// commands), the board's state; "-" for nothing.
std::string row_topic(const MqttConfig& mqtt, const BoardConfig& board, const Span& span) {
    const std::string board_topic = mqtt.prefix + "/board/" + std::to_string(board.number);
    // Of the status registers only number 1, the state, has a topic.
    if (span.point < 0) return span.first == 1 ? board_topic + "/state" : "-";
    const PointConfig& point = board.points[static_cast<std::size_t>(span.point)];
    if (point.read) return board_topic + "/" + point.name;
    return mqtt.commands ? board_topic + "/" + point.name + "/set" : "-";
}

// A CSV field as RFC 4180 has it: quoted when it holds a comma, a quote or a line end
// (a topic's prefix may).
std::string csv_field(const std::string& field) {
    if (field.find_first_of(",\"\r\n") == std::string::npos) return field;
    std::string quoted = "\"";
    for (const char c : field) {
        // A quote inside the field is doubled: a"b comes out as "a""b".
        if (c == '"') quoted += '"';
        quoted += c;
    }
    return quoted + '"';
}

}  // namespace

// Collects every row as text before writing a line, because the aligned form needs the widest cell
// of each column first. Both forms come from the same rows, in order of unit, table and first
// register.
std::string print_map(const Config& config, const RegisterMap& map, bool csv) {
    using Row = std::vector<std::string>;
    const bool topics = config.mqtt.enabled;
    std::vector<Row> rows;
    rows.push_back(csv ? Row{"unit", "table", "first", "registers", "type", "board", "point", "entry_point", "access"}
                       : Row{"unit", "table", "first", "registers", "type", "board", "point", "entry point",
                             "access"});
    // The header must gain this column whenever the rows below do: the widths are sized from the
    // header and indexed by each row's cells.
    if (topics) rows.front().emplace_back("topic");
    constexpr Table order[] = {Table::input, Table::discrete_inputs, Table::holding, Table::coils};
    for (const UnitMap& unit : map.units) {
        const BoardConfig& board = config.boards[unit.board];
        for (const Table table : order)
            for (const Span& span : unit.tables[static_cast<int>(table)]) {
                // The cells follow the header by position; the empty ones, 4 for type, 6 for
                // point, 7 for entry point and 8 for access, are filled in below.
                Row row{std::to_string(unit.unit), table_word(table), std::to_string(span.first),
                        std::to_string(span.count), "", std::to_string(board.number), "", "", ""};
                if (span.point < 0) {
                    row[4] = "uint16";
                    row[6] = status_names[span.first];
                    row[7].assign(1, '-');  // not = "-": GCC 12 -O3 -Wrestrict false positive
                    row[8] = "read";
                } else {
                    const PointConfig& point = board.points[static_cast<std::size_t>(span.point)];
                    row[4] = point.derived ? "bit" : layout_name(point.layout);
                    row[6] = point.name;
                    // A derived point shows a fixed word here, and its `entry` is not followed.
                    row[7] = point.derived ? std::string_view("settled") : point.entry->name;
                    row[8] = point.read ? "read" : "write";
                }
                if (topics) row.push_back(row_topic(config.mqtt, board, span));
                rows.push_back(std::move(row));
            }
    }
    std::string text;
    if (csv) {
        for (const Row& row : rows) {
            for (std::size_t i = 0; i < row.size(); ++i) {
                if (i != 0) text += ',';
                text += csv_field(row[i]);
            }
            text += '\n';
        }
        return text;
    }
    std::vector<std::size_t> widths(rows.front().size(), 0);
    for (const Row& row : rows)
        for (std::size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], row[i].size());
    for (const Row& row : rows) {
        std::string line;
        for (std::size_t i = 0; i < row.size(); ++i) {
            line += row[i];
            // Pads to the column's width plus two: "input" in a column 9 wide gets 6 spaces. The
            // last cell gets none, so no line ends in padding.
            if (i + 1 < row.size()) line.append(widths[i] - row[i].size() + 2, ' ');
        }
        text += line;
        text += '\n';
    }
    return text;
}

}  // namespace vmrgw
