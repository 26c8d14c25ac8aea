/*
 * Reads the gateway's TOML file into a Config and collects the mistakes with their lines, so that
 * one run can tell several. load_config checks and reads the file, parses it, and hands each table
 * to its own reading function; all of them report through one Reader into the same list. Rules
 * within a board are checked once that board is read, rules between boards once the whole file is.
 * A Config is good only when the list ends empty. config_warnings and fit_descriptor_limit then
 * work on the finished Config.
 */
#include "gateway/core/config.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <optional>
#include <cstring>
#include <cstdio>
#include <iterator>
#include <string_view>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "gateway/core/config_reader.hpp"
#include "platform/named_file.hpp"

namespace vmrgw {
namespace {

constexpr int status_registers = 5;  // input registers 0 to 4 of every unit
// 1,048,576 bytes, the 1 MiB that read_file's messages name: change them together.
constexpr std::size_t largest_file_bytes = std::size_t{1} << 20;

// A key that is left out, or whose value the reader refuses, leaves the default of Config in
// place.
void read_gateway(Reader& reader, const toml::table& table, Config& config) {
    for (const auto& [key, node] : table) {
        long value = 0;
        if (key.str() == "wait_limit_ms") {
            if (reader.integer(key, node, 0, 60000, value)) config.wait_limit_ms = static_cast<int>(value);
        } else {
            reader.unknown(key, "[gateway]");
        }
    }
}

// Called only when the file has a [modbus] table, so an empty table is enough to turn Modbus on. A
// bad value does not end the loop: the keys after it are still read and checked.
void read_modbus(Reader& reader, const toml::table& table, ModbusConfig& modbus) {
    modbus.enabled = true;
    for (const auto& [key, node] : table) {
        const std::string name(key.str());
        long value = 0;
        std::string text;
        if (name == "listen") {
            if (reader.string(key, node, text) && !parse_listen(text, modbus.host, modbus.port))
                reader.error(line_of(key), "listen must be HOST:PORT, such as \"127.0.0.1:1502\" or \"[::1]:1502\", "
                                           "not \"" + text + "\"");
        } else if (name == "max_connections") {
            // Kept because fit_descriptor_limit runs after the file has been read and still has to
            // name this line.
            modbus.max_connections_line = line_of(key);
            if (reader.integer(key, node, 1, 1000, value)) modbus.max_connections = static_cast<int>(value);
        } else if (name == "max_connections_per_address") {
            if (reader.integer(key, node, 1, 1000, value))
                modbus.max_connections_per_address = static_cast<int>(value);
        } else if (name == "idle_timeout_s") {
            if (reader.integer(key, node, 1, 86400, value)) modbus.idle_timeout_s = static_cast<int>(value);
        } else if (name == "frame_timeout_ms") {
            if (reader.integer(key, node, 100, 60000, value)) modbus.frame_timeout_ms = static_cast<int>(value);
        } else if (name == "word_order") {
            // A value that is not a string stops here, so it is not also compared with the two
            // words below.
            if (!reader.string(key, node, text)) continue;
            if (text == "big") {
                modbus.word_order = WordOrder::big;
            } else if (text == "little") {
                modbus.word_order = WordOrder::little;
            } else {
                reader.error(line_of(key), "word_order must be \"big\" or \"little\", not \"" + text + "\"");
            }
        } else if (name == "write_from") {
            const auto* list = node.as_array();
            if (list == nullptr) {
                reader.error(line_of(key), "write_from must be a list of address prefixes, such as "
                                           "[\"192.168.1.0/24\"]");
                continue;
            }
            for (const toml::node& item : *list) {
                Prefix prefix;
                const auto* entry = item.as_string();
                const int line = item.source().begin.line != 0 ? line_of(item) : line_of(key);
                std::string ipv4;
                // A mapped address is a well-formed prefix too, so it must be caught before the
                // next branch, which would add it to the list. When ipv4 comes back empty there is
                // no prefix to suggest, and the message asks for an IPv4 prefix in general.
                if (entry != nullptr && parse_prefix(entry->get(), prefix) && ipv4_mapped(prefix, ipv4)) {
                    // A client is matched as the IPv4 address it is, so this would match nobody.
                    reader.error(line, "write_from: \"" + entry->get() + "\" is an IPv4-mapped IPv6 address: write " +
                                           (ipv4.empty() ? std::string("an IPv4 prefix") : "\"" + ipv4 + "\""));
                } else if (entry != nullptr && parse_prefix(entry->get(), prefix)) {
                    modbus.write_from.push_back(prefix);
                } else {
                    reader.error(line, "write_from: " +
                                           (entry != nullptr ? "\"" + entry->get() + "\"" : std::string("an entry")) +
                                           " is not an address prefix such as \"192.168.1.0/24\" or \"::1/128\"");
                }
            }
        } else {
            reader.unknown(key, "[modbus]");
        }
    }
}

// Plain ASCII comparisons, so the locale plays no part: "pump/speed-1" passes, "Pump" and "a b" do
// not.
bool valid_point_name(std::string_view name) {
    if (name.empty()) return false;
    for (const char c : name)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '/' || c == '-')) return false;
    return true;
}

// coil is left out of the list on purpose of the rule that no point may ask for it: type = "coil"
// is refused like any unknown word. On false `layout` is untouched, so the caller's default stays.
bool parse_layout(std::string_view text, Layout& layout) {
    constexpr Layout layouts[] = {Layout::float64, Layout::float32, Layout::int32, Layout::int16};
    for (const Layout candidate : layouts)
        if (text == layout_name(candidate)) {
            layout = candidate;
            return true;
        }
    return false;
}

// The layout of a point whose table gives no type. An entry point without a value ends as coil,
// which table_of and check_write take as the mark of a call that sends nothing.
Layout default_layout(ValueKind value) {
    switch (value) {
    case ValueKind::real: return Layout::float64;
    case ValueKind::single: return Layout::float32;
    case ValueKind::int32: return Layout::int32;
    case ValueKind::int16: return Layout::int16;
    case ValueKind::none: break;
    }
    return Layout::coil;
}

// settled = { commanded = "...", measured = "...", tolerance = 0.5, settle_ms = 200 }
bool read_settled(Reader& reader, const toml::key& key, const toml::node& node, Settled& settled) {
    // find_settled_inputs reports on this line later, when the TOML node is no longer at hand.
    settled.line = line_of(key);
    const toml::table* table = node.as_table();
    if (table == nullptr) {
        reader.error(settled.line, "settled must be a table: { commanded = \"...\", measured = \"...\", "
                                   "tolerance = 0.5, settle_ms = 200 }");
        return false;
    }
    bool ok = true;
    bool has_tolerance = false;
    bool has_settle = false;
    for (const auto& [part, value] : *table) {
        const std::string name(part.str());
        long whole = 0;
        if (name == "commanded" || name == "measured") {
            if (!reader.string(part, value, name == "commanded" ? settled.commanded : settled.measured)) ok = false;
        } else if (name == "tolerance") {
            has_tolerance = true;
            // TOML can write inf and nan as numbers. isfinite refuses both; the test against 0
            // alone would let nan through, as nan is not below 0. A whole number such as 1 is
            // taken as 1.0.
            const std::optional<double> number = value.value<double>();
            if (!value.is_number() || !number || !std::isfinite(*number) || *number < 0) {
                reader.error(line_of(part), "settled: tolerance must be a number, 0 or more");
                ok = false;
            } else {
                settled.tolerance = *number;
            }
        } else if (name == "settle_ms") {
            has_settle = true;
            if (reader.integer(part, value, 0, 60000, whole))
                settled.settle_ms = static_cast<int>(whole);
            else
                ok = false;
        } else {
            reader.unknown(part, "settled");
            ok = false;
        }
    }
    // Names the first missing part in this order: with only commanded given, the error names
    // measured. It is told only while ok holds, so a part that was given but refused is not called
    // missing as well.
    const char* missing = settled.commanded.empty() ? "commanded"
                          : settled.measured.empty() ? "measured"
                          : !has_tolerance           ? "tolerance"
                          : !has_settle              ? "settle_ms"
                                                     : nullptr;
    if (ok && missing != nullptr) {
        reader.error(settled.line, std::string("settled needs ") + missing);
        ok = false;
    }
    return ok;
}

// One [[board.point]]. Returns false when the point is too broken to place in the map.
bool read_point(Reader& reader, const toml::table& table, PointConfig& point) {
    point.line = line_of(table);
    bool ok = true;
    bool has_register = false;
    bool has_axis = false;
    // A line of 0 means that the key was not given. Rules that tie two keys together wait until
    // the loop has ended, since the keys may come in any order.
    int axis_line = 0;
    int every_line = 0;
    int type_line = 0;
    bool type_given = false;
    std::string type;
    std::string read_name;
    std::string write_name;
    int entry_line = 0;
    for (const auto& [key, node] : table) {
        const std::string name(key.str());
        long value = 0;
        if (name == "name") {
            point.name_line = line_of(key);
            if (!reader.string(key, node, point.name)) {
                ok = false;
            } else if (!valid_point_name(point.name)) {
                reader.error(line_of(key), "point name \"" + point.name +
                                               "\" must be made of a-z, 0-9, '_', '/' and '-'");
                ok = false;
            }
        } else if (name == "read" || name == "write") {
            std::string& target = name == "read" ? read_name : write_name;
            if (!reader.string(key, node, target)) ok = false;
            // read and write share this line. When both are given it is that of the one visited
            // last, which is where the error about having both is put.
            entry_line = line_of(key);
        } else if (name == "axis") {
            has_axis = true;
            axis_line = line_of(key);
            if (reader.integer(key, node, 0, 31, value))
                point.axis = static_cast<std::int16_t>(value);
            else
                ok = false;
        } else if (name == "every_ms") {
            every_line = line_of(key);
            if (reader.integer(key, node, 5, 60000, value))
                point.every_ms = static_cast<int>(value);
            else
                ok = false;
        } else if (name == "register") {
            point.register_line = line_of(key);
            if (reader.integer(key, node, 0, 65535, value)) {
                // The reader has bounded the value to 0 to 65535, so the cast loses nothing.
                point.first = static_cast<std::uint16_t>(value);
                has_register = true;
            } else {
                ok = false;
            }
        } else if (name == "settled") {
            point.derived = true;
            if (!read_settled(reader, key, node, point.settled)) ok = false;
        } else if (name == "type") {
            type_line = line_of(key);
            type_given = reader.string(key, node, type);
            if (!type_given) ok = false;
        } else {
            reader.unknown(key, "[[board.point]]");
        }
    }
    const std::string called = point.name.empty() ? std::string("a point") : "point \"" + point.name + "\"";
    if (point.name.empty()) reader.error(point.line, "a point needs a name");
    // A register that was given but refused has set register_line and is not called missing too.
    // ok turns false in both cases: without an address the point has no place in the map.
    if (!has_register) {
        if (point.register_line == 0) reader.error(point.line, called + " needs a register");
        ok = false;
    }
    // A settled point calls no entry point, so the rules further down do not concern it and it
    // returns here with `entry` unset. As a coil it takes a single address, so the range of the
    // register key is already enough and it cannot run past 65535.
    if (point.derived) {
        point.read = true;
        point.layout = Layout::coil;
        const int other = entry_line != 0 ? entry_line : has_axis ? axis_line : every_line != 0 ? every_line : type_line;
        if (other != 0) {
            reader.error(other, called + " is settled: it takes no read, write, axis, every_ms or type");
            ok = false;
        }
        return ok;
    }
    // Equal means that both are missing or both are given. When both are missing there is no key
    // to blame, so the error goes to the point's own line.
    if (read_name.empty() == write_name.empty()) {
        reader.error(read_name.empty() ? point.line : entry_line,
                     called + (read_name.empty() ? " needs read (a reporting entry point) or write (a sending one)"
                                                 : " has both read and write: a point is one or the other"));
        return false;
    }
    point.read = !read_name.empty();
    const std::string& entry_name = point.read ? read_name : write_name;
    // Everything below reads the family through this pointer, so an unknown name has to return at
    // once. The same goes for an entry point of the wrong direction. Later mistakes only clear ok,
    // so that the others of the same point are told in the same run.
    point.entry = find_entry_point(entry_name);
    if (point.entry == nullptr) {
        reader.error(entry_line, "unknown entry point \"" + entry_name + "\"");
        return false;
    }
    const Family& family = *point.entry->family;
    if (point.read && !family.reports) {
        reader.error(entry_line, "read names " + entry_name +
                                     ", a sending entry point: a read point needs a reporting one (get_...)");
        return false;
    }
    if (!point.read && family.reports) {
        reader.error(entry_line, "write names " + entry_name + ", a reporting entry point: a write point needs a "
                                                               "sending one");
        return false;
    }
    if (family.has_axis && !has_axis) {
        reader.error(point.line, called + " needs an axis (0 to 31) for " + entry_name);
        ok = false;
    } else if (!family.has_axis && has_axis) {
        reader.error(axis_line, entry_name + " takes no axis: " + std::string(family.name) + " is for the board");
        ok = false;
    }
    if (every_line != 0 && !point.read) {
        reader.error(every_line, "every_ms belongs to read points; a write point is called when written");
        ok = false;
    }
    // Set before the type is looked at: parse_layout changes it only when it knows the word, so
    // the range check below has a valid layout to count with even after a bad type.
    point.layout = default_layout(family.value);
    // type_line says that the key was there, type_given that it held a string. An entry point
    // without a value refuses the key whatever it holds.
    if (type_line != 0) {
        if (family.value == ValueKind::none) {
            reader.error(type_line, entry_name + " sends no value: its point is a coil and takes no type");
            ok = false;
        } else if (type_given && !parse_layout(type, point.layout)) {
            reader.error(type_line, "type must be float64, float32, int32 or int16, not \"" + type + "\"");
            ok = false;
        }
    }
    // The last register is first + count - 1. A float64 takes 4, so from 65532 it ends at 65535
    // and fits; from 65533 it would end at 65536 and is refused. The sum is made in int and does
    // not wrap at 16 bits.
    if (has_register && point.first + layout_registers(point.layout) - 1 > 65535) {
        reader.error(point.register_line, called + "'s " + std::to_string(layout_registers(point.layout)) +
                                              " registers from " + std::to_string(point.first) + " run past 65535");
        ok = false;
    }
    return ok;
}

// derived is asked before read because read_point sets read on settled points as well; the other
// way round they would pass for input registers.
const char* table_name(const PointConfig& point) {
    if (point.derived) return "discrete inputs";
    if (point.read) return "input registers";
    return point.layout == Layout::coil ? "coils" : "holding registers";
}

// The result indexes the four lists of check_overlaps, so it must stay within 0 to 3. The cases
// are those of table_name, and the two have to change together.
int table_of(const PointConfig& point) {
    if (point.derived) return 3;
    if (point.read) return 0;
    return point.layout == Layout::coil ? 2 : 1;
}

// Registers of one table that two points share, or a read point on the status registers.
void check_overlaps(Reader& reader, const BoardConfig& board) {
    // Each table has its own addresses: holding register 10 and input register 10 do not meet. The
    // pointers lead into board.points, which must not change while they are in use.
    std::vector<const PointConfig*> placed[4];
    for (const PointConfig& point : board.points) placed[table_of(point)].push_back(&point);
    for (auto& points : placed) {
        // Sorted by first address, a single pass is enough: a point overlaps an earlier one
        // exactly when it starts at or before the furthest end so far. Points with the same
        // address keep their order in the file.
        std::stable_sort(points.begin(), points.end(),
                         [](const PointConfig* a, const PointConfig* b) { return a->first < b->first; });
        // Comparing neighbours alone would miss some overlaps. Take a float64 at 10 (10 to 13), an
        // int16 at 11 and an int16 at 13: the second ends at 11, short of the third. reach stays
        // on the first, so both int16 points are reported.
        const PointConfig* reach = nullptr;  // the point that reaches furthest so far
        for (const PointConfig* point : points) {
            const int last = point->first + layout_registers(point->layout) - 1;
            // Testing the start is enough, as a point that starts at 5 or above cannot touch 0 to
            // 4. A point reported here is not tested for overlap itself, but it can still become
            // reach for those after it.
            if (point->polled() && point->first < status_registers) {
                reader.error(point->register_line, "point \"" + point->name + "\": input registers 0 to 4 are the "
                                                   "status registers of every unit");
            } else if (reach != nullptr && point->first <= reach->first + layout_registers(reach->layout) - 1) {
                // The error goes to the point whose register key comes later in the file, whatever
                // its address, and names the other one with its line.
                const PointConfig* later = point->register_line >= reach->register_line ? point : reach;
                const PointConfig* other = later == point ? reach : point;
                reader.error(later->register_line, "point \"" + later->name + "\": " + table_name(*later) + " " +
                                                       std::to_string(later->first) + " to " +
                                                       std::to_string(later->first +
                                                                      layout_registers(later->layout) - 1) +
                                                       " overlap those of \"" + other->name + "\" (line " +
                                                       std::to_string(other->register_line) + ")");
            }
            if (reach == nullptr || last > reach->first + layout_registers(reach->layout) - 1) reach = point;
        }
    }
}

// The two read points a settled point compares, polled points of its own board.
void find_settled_inputs(Reader& reader, const BoardConfig& board, PointConfig& point) {
    // Runs when all points of the board are read, so a settled point may name points that stand
    // below it. The results are indexes into board.points, not pointers: they stay right when the
    // board is moved or copied, but not if points are later removed or put in another order.
    Settled& settled = point.settled;
    const std::pair<const std::string*, std::size_t*> inputs[] = {{&settled.commanded, &settled.commanded_point},
                                                                  {&settled.measured, &settled.measured_point}};
    for (const auto& input : inputs) {
        const std::string& name = *input.first;  // a plain name: clang 14 captures no bindings
        const auto found = std::find_if(board.points.begin(), board.points.end(),
                                        [&name](const PointConfig& other) { return other.name == name; });
        if (found == board.points.end()) {
            reader.error(settled.line, "settled: board " + std::to_string(board.number) + " has no point \"" +
                                           name + "\"");
        } else if (!found->polled()) {
            reader.error(settled.line, "settled: \"" + name + "\" is not a read point (one with read = ...)");
        } else {
            *input.second = static_cast<std::size_t>(found - board.points.begin());
        }
    }
}

// Returns false when the board has no number to check it against the others by.
bool read_board(Reader& reader, const toml::table& table, BoardConfig& board) {
    board.line = line_of(table);
    bool has_number = false;
    bool number_given = false;
    bool has_unit = false;
    long unit = 0;
    for (const auto& [key, node] : table) {
        const std::string name(key.str());
        long value = 0;
        if (name == "number") {
            // Set even when the value is refused, so that a number such as 16 is not also reported
            // as missing.
            number_given = true;
            if (reader.integer(key, node, 0, 15, value)) {
                board.number = static_cast<std::int16_t>(value);
                has_number = true;
            }
        } else if (name == "unit") {
            board.unit_line = line_of(key);
            if (reader.integer(key, node, 1, 247, unit)) has_unit = true;
        } else if (name == "text") {
            reader.boolean(key, node, board.text);
        } else if (name == "point") {
            const auto* list = node.as_array();
            if (list == nullptr || !list->is_array_of_tables()) {
                reader.error(line_of(key), "point must be given as [[board.point]] tables");
                continue;
            }
            for (const toml::node& item : *list) {
                PointConfig point;
                // A point that read_point gives up is not added, so the checks below see only
                // points that have an address and a layout. The loop goes on to the next one.
                if (read_point(reader, *item.as_table(), point)) board.points.push_back(std::move(point));
            }
        } else {
            reader.unknown(key, "[[board]]");
        }
    }
    if (!number_given) reader.error(board.line, "a board needs its number (0 to 15)");
    // Board 0 answers as unit 1 and board 15 as unit 16 when no unit is given. The 1 is added
    // because unit 0 is the broadcast address in Modbus and is outside the range taken above.
    board.unit = has_unit ? static_cast<int>(unit) : board.number + 1;
    // Names within the board.
    for (std::size_t i = 0; i < board.points.size(); ++i)
        for (std::size_t j = 0; j < i; ++j)
            if (board.points[i].name == board.points[j].name && !board.points[i].name.empty()) {
                reader.error(board.points[i].line, "point \"" + board.points[i].name + "\" is named twice on board " +
                                                       std::to_string(board.number) + " (first on line " +
                                                       std::to_string(board.points[j].line) + ")");
                // j counts up from the first point, so each repeat is told once, against the first
                // point of that name.
                break;
            }
    // Both checks need the complete list of points, and the indexes found by find_settled_inputs
    // need it to be final.
    check_overlaps(reader, board);
    for (PointConfig& point : board.points)
        if (point.derived) find_settled_inputs(reader, board, point);
    return has_number && (has_unit || board.unit_line == 0);
}

// The file is taken only when no one but its owner, the user who runs the gateway or
// root, can have put what it says (a gateway run as root would take another's write_from
// and broker), and only when reading it ends at once: open_input_file refuses a directory,
// a device or a FIFO without waiting, and the checks are made on the descriptor opened,
// so that what is read is what was checked.
bool read_file(const std::string& path, std::string& content, std::string& reason) {
    // `reason` has to come in empty: it is both the message and the result, which the last line
    // takes from it. Every path after a successful open runs down to the close, so a new check
    // belongs in the chain and must not return early.
    const char* refused = nullptr;
    const int fd = platform::open_input_file(path.c_str(), refused);
    if (fd < 0) {
        reason = refused;
        return false;
    }
    struct stat info {};
    if (fstat(fd, &info) != 0) {
        reason = std::strerror(errno);
    } else if (info.st_uid != geteuid() && info.st_uid != 0) {
        reason = "it belongs to another user (uid " + std::to_string(info.st_uid) + ")";
    } else if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        char mode[8];
        // The mask leaves at most four octal digits, so the text always fits: a file with mode 664
        // is shown as 0664.
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
        reason = std::string("other users may write it (mode ") + mode + "): chmod go-w it";
    } else if (static_cast<std::uintmax_t>(info.st_size) > largest_file_bytes) {
        reason = "it is larger than 1 MiB";
    } else {
        // One byte more than the largest file, so that a file grown since fstat is told.
        content.resize(largest_file_bytes + 1);
        std::size_t length = 0;
        // read may return less than was asked for, so it is repeated until it returns 0 at the end
        // of the file or the buffer is full. A call broken off by a signal is made again.
        while (length < content.size()) {
            const ssize_t got = read(fd, content.data() + length, content.size() - length);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) {
                if (got < 0) reason = std::strerror(errno);
                break;
            }
            length += static_cast<std::size_t>(got);
        }
        // A file of exactly 1,048,576 bytes is taken; one byte more fills the buffer and is
        // refused. After a failure content is emptied, so that no half-read text is left for the
        // caller.
        if (reason.empty() && length > largest_file_bytes) reason = "it is larger than 1 MiB";
        content.resize(reason.empty() ? length : 0);
    }
    close(fd);
    return reason.empty();
}

}  // namespace

// parse_layout compares the file's type with these texts, so changing one changes what a
// configuration may say, not just the messages.
const char* layout_name(Layout layout) {
    switch (layout) {
    case Layout::float64: return "float64";
    case Layout::float32: return "float32";
    case Layout::int32: return "int32";
    case Layout::int16: return "int16";
    case Layout::coil: return "coil";
    }
    return "?";
}

// A register has 16 bits, so a float64 needs 64 / 16 = 4. A coil counts as 1 address, which lets
// the overlap and range checks use the same sum for every table.
int layout_registers(Layout layout) {
    switch (layout) {
    case Layout::float64: return 4;
    case Layout::float32:
    case Layout::int32: return 2;
    case Layout::int16:
    case Layout::coil: return 1;
    }
    return 1;
}

// A file the gateway reads when it starts, named by `key`.
void check_readable(Reader& reader, const toml::key& key, const std::string& path) {
    if (access(path.c_str(), R_OK) != 0)
        reader.error(line_of(key),
                     std::string(key.str()) + " \"" + path + "\" cannot be read: " + std::strerror(errno));
}

// A secret the gateway reads when it starts (the password, the TLS private key): a
// regular file that only its owner may read.
void check_secret_file(Reader& reader, const toml::key& key, const std::string& path) {
    const std::string named = std::string(key.str()) + " \"" + path + "\"";
    // stat follows symbolic links, so a link is judged by the file it leads to.
    struct stat status {};
    if (stat(path.c_str(), &status) != 0) {
        reader.error(line_of(key), named + " cannot be read: " + std::strerror(errno));
        return;
    }
    if (!S_ISREG(status.st_mode)) {
        reader.error(line_of(key), named + " is not a regular file");
        return;
    }
    // Mode 0640 is refused for its group bit; 0600 and 0400 pass.
    if ((status.st_mode & (S_IRGRP | S_IROTH)) != 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(status.st_mode & 07777));
        reader.error(line_of(key), named + " may be read by others than its owner (mode " + mode + "): chmod 600 it");
        return;
    }
    // The mode does not tell whether this process may read the file, which can belong to another
    // user, so that is asked separately.
    check_readable(reader, key, path);
}

std::size_t Config::point_count() const {
    std::size_t count = 0;
    for (const BoardConfig& board : boards) count += board.points.size();
    return count;
}

// Both outputs are reset first, so they may be used again for another load. After false, config
// may be filled in part and is not to be used.
bool load_config(const std::string& path, Config& config, std::vector<ConfigError>& errors) {
    config = Config{};
    errors.clear();
    std::string content;
    std::string reason;
    if (!read_file(path, content, reason)) {
        errors.push_back({0, "cannot read: " + reason});
        return false;
    }
    toml::parse_result parsed = toml::parse(content, path);
    // After a syntax error there is no tree to check, so this is the one error told.
    if (!parsed) {
        const toml::parse_error& failure = parsed.error();
        errors.push_back({static_cast<int>(failure.source().begin.line), std::string(failure.description())});
        return false;
    }
    Reader reader(errors);
    const toml::table& root = parsed.table();
    // A file without boards would serve nothing, and tell systemd it is ready.
    if (!root.contains("board")) reader.error(0, "it names no board: give at least one [[board]]");
    for (const auto& [key, node] : root) {
        const std::string name(key.str());
        if (name == "gateway" || name == "modbus" || name == "mqtt" || name == "web") {
            const toml::table* table = node.as_table();
            // The form is tested before the name is acted on, so modbus = 3 gets this error and
            // leaves Modbus as it was by default.
            if (table == nullptr) {
                reader.error(line_of(key), name + " must be a table, [" + name + "]");
            } else if (name == "gateway") {
                read_gateway(reader, *table, config);
            } else if (name == "modbus") {
                read_modbus(reader, *table, config.modbus);
            } else if (name == "web") {
                read_web(reader, *table, config.web);
            } else {
                read_mqtt(reader, *table, config.mqtt);
            }
        } else if (name == "board") {
            const auto* list = node.as_array();
            if (list == nullptr || !list->is_array_of_tables()) {
                reader.error(line_of(key), "board must be given as [[board]] tables");
                continue;
            }
            for (const toml::node& item : *list) {
                BoardConfig board;
                if (read_board(reader, *item.as_table(), board)) config.boards.push_back(std::move(board));
            }
        } else {
            reader.error(line_of(key), "unknown table or key '" + name + "'");
        }
    }
    // Boards and units across the file.
    for (std::size_t i = 0; i < config.boards.size(); ++i)
        for (std::size_t j = 0; j < i; ++j) {
            // Boards with the same number are not compared by unit as well: without a unit key
            // both have number + 1, and one mistake would be told twice. A default can clash with
            // a given unit: board 1 without one has 2, the same as a board 2 with unit = 2. When
            // the board reported has no unit key, its own line is named.
            const BoardConfig& board = config.boards[i];
            const BoardConfig& first = config.boards[j];
            if (board.number == first.number)
                reader.error(board.line, "board " + std::to_string(board.number) + " is configured twice (first on "
                                         "line " + std::to_string(first.line) + ")");
            else if (board.unit == first.unit)
                reader.error(board.unit_line != 0 ? board.unit_line : board.line, "unit " + std::to_string(board.unit) + " is used twice: by board " +
                                             std::to_string(first.number) + " (line " + std::to_string(first.line) +
                                             ") and board " + std::to_string(board.number));
        }
    // Done after the loop, because the tables may be visited in any order and check_topic_names
    // takes the whole Config with its boards.
    if (config.mqtt.enabled) {
        complete_mqtt(config.mqtt);
        check_topic_names(reader, config);
    }
    std::stable_sort(errors.begin(), errors.end(),
                     [](const ConfigError& a, const ConfigError& b) { return a.line < b.line; });
    return errors.empty();
}

// These do not make a load fail. The test of read has to stay before the use of entry: a settled
// point has no entry point, but read_point marks it as read, so the pointer is not followed for
// it. A write point is only placed in a board once its entry point was found.
std::vector<ConfigError> config_warnings(const Config& config) {
    std::vector<ConfigError> warnings;
    for (const BoardConfig& board : config.boards)
        for (const PointConfig& point : board.points)
            if (!point.read && keeps_mailbox_until_done(*point.entry))
                warnings.push_back({point.line, "warning: point \"" + point.name + "\" (" +
                                                    std::string(point.entry->name) + ") holds board " +
                                                    std::to_string(board.number) + "'s mailbox until the axis has "
                                                    "stopped: the board's polls wait behind it, and its read "
                                                    "points answer 0x0B until then"});
    std::stable_sort(warnings.begin(), warnings.end(),
                     [](const ConfigError& a, const ConfigError& b) { return a.line < b.line; });
    return warnings;
}

// Meant for a Config that load_config has accepted. It may raise the limit of the running process,
// and it adds to `errors` without clearing it. With neither Modbus nor the web console on there is
// nothing to count.
bool fit_descriptor_limit(const Config& config, std::vector<ConfigError>& errors) {
    if (!config.modbus.enabled && !config.web.enabled) return true;
    const int modbus = config.modbus.enabled ? config.modbus.max_connections : 0;
    // The web console's connections, and the ones over its limit being told so.
    const int web = config.web.enabled ? WebConfig::max_connections + 64 : 0;
    const rlim_t needed = static_cast<rlim_t>(modbus + web) + descriptors_of_its_own;
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return true;  // no limit to tell
    // A process may raise its own soft limit as far as the hard one. If 1100 are needed, with a
    // soft limit of 1024 and a hard one of 4096, the soft limit becomes 1100; with a hard limit of
    // 1024 nothing is changed and the error below is told.
    if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < needed &&
        (limit.rlim_max == RLIM_INFINITY || limit.rlim_max >= needed)) {
        limit.rlim_cur = needed;
        // When raising fails, the limit is read again, since rlim_cur already holds the wished
        // number and the test below would pass on it.
        if (setrlimit(RLIMIT_NOFILE, &limit) != 0) getrlimit(RLIMIT_NOFILE, &limit);
    }
    if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= needed) return true;
    const std::string connections = (config.modbus.enabled ? "max_connections = " + std::to_string(modbus) : std::string()) +
                                    (config.modbus.enabled && config.web.enabled ? ", " : "") +
                                    (config.web.enabled ? "the web console's " + std::to_string(web) + " connections"
                                                        : std::string());
    // With both sides on, the error goes to max_connections, the number the file can lower; the
    // web console's count comes from WebConfig and not from the file.
    errors.push_back({config.modbus.enabled ? config.modbus.max_connections_line : config.web.listen_line,
                      connections + " and the " +
                          std::to_string(descriptors_of_its_own) + " descriptors the gateway needs itself do not "
                          "fit the limit of open descriptors (" + std::to_string(limit.rlim_cur) +
                          "; ulimit -n, LimitNOFILE=)"});
    return false;
}

}  // namespace vmrgw
