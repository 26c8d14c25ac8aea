// The catalogue's own properties, and the bytes every entry point puts on the wire.

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <map>
#include <set>
#include <string>

#include "support/catalogue_rows.hpp"
#include "support/board_process.hpp"
#include "support/fake_region.hpp"

namespace {

using vmrtest::catalogue_rows;
using Bytes = std::vector<std::uint8_t>;

const std::vector<std::string_view> family_order = {"ax_real", "ax_none",  "ax_int",     "ax_long",
                                                    "ax_one",  "bd_int",   "bd_long",    "bd_single",
                                                    "bd_real", "get_long", "get_single", "get_real"};

using vmrtest::argument_kind;

TEST(Catalogue, HasTheFamiliesInTheirCountsAndOrder) {
    const std::map<std::string_view, int> expected = {
        {"ax_real", 44}, {"ax_none", 31},  {"ax_int", 13}, {"ax_long", 10}, {"ax_one", 13},    {"bd_int", 17},
        {"bd_long", 1},  {"bd_single", 1}, {"bd_real", 3}, {"get_long", 7}, {"get_single", 1}, {"get_real", 14}};
    std::map<std::string_view, int> counts;
    std::set<std::string_view> names;
    std::pair<std::size_t, int> last{0, -1};
    for (const auto& row : catalogue_rows) {
        ++counts[row.family];
        EXPECT_TRUE(names.insert(row.name).second) << "twice: " << row.name;
        char suffix[4];
        std::snprintf(suffix, sizeof suffix, "%02X", row.opcode);
        EXPECT_EQ(row.name, std::string(row.family) + "_" + suffix);
        // Ordered by family, then by opcode.
        const auto place = static_cast<std::size_t>(std::find(family_order.begin(), family_order.end(), row.family) -
                                                    family_order.begin());
        ASSERT_LT(place, family_order.size()) << row.family;
        EXPECT_TRUE(place > last.first || (place == last.first && row.opcode > last.second)) << row.name;
        last = {place, row.opcode};
    }
    EXPECT_EQ(std::size(catalogue_rows), 155u);
    EXPECT_EQ(counts, expected);
}

// The published command list, family by family; a reporting opcode carries its request's
// family. Every other test derives its expectations from the table, so only this one sees
// a row whose opcode or request was mistyped.
TEST(Catalogue, RowsAreThePublishedCommandList) {
    const std::map<std::string_view, std::string_view> published = {
        {"ax_real",
         "0B 0C 10 15 19 1D 23 28 2B 2C 2D 2E 2F 37 38 5D 60 61 62 63 69 74 75 76 77 AC AD AE AF B0 "
         "B1 B3 C4 C5 C6 D2 D3 D7 DC DE DF E0 E2 E3"},
        {"ax_none", "08 09 0A 0D 0E 0F 11 13 16 17 18 32 33 3E 3F 40 41 53 58 5E AA AB E6 E7 E8 E9 EA EB EC EE EF"},
        {"ax_int", "14 1A 1B 24 27 34 35 36 66 70 71 73 D8"},
        {"ax_long", "92 93 94 95 96 97 98 99 9A 9B"},
        {"ax_one", "4B 4D 4E 4F 50 52 54 55 59 5A 5B 5C D1"},
        {"bd_int", "02 05 1E 1F 20 21 22 42 43 49 4A 57 67 68 83 84 FA"},
        {"bd_long", "82"},
        {"bd_single", "82"},
        {"bd_real", "65 82 B2"},
        {"get_long", "49/bd_int 4A/bd_int 53/ax_none 57/bd_int 58/ax_none E9/ax_none EC/ax_none"},
        {"get_single", "57/bd_int"},
        {"get_real",
         "4B/ax_one 4D/ax_one 4E/ax_one 4F/ax_one 50/ax_one 52/ax_one 54/ax_one 55/ax_one 57/bd_int "
         "59/ax_one 5A/ax_one 5B/ax_one 5C/ax_one D1/ax_one"},
    };
    std::map<std::string_view, std::string> listed;
    for (const auto& row : catalogue_rows) {
        std::string& line = listed[row.family];
        char opcode[4];
        std::snprintf(opcode, sizeof opcode, "%02X", row.opcode);
        line += (line.empty() ? "" : " ") + std::string(opcode);
        if (row.is_reporting()) line += "/" + std::string(row.request);
    }
    EXPECT_EQ(listed.size(), published.size());
    for (const auto& [family, opcodes] : published) EXPECT_EQ(listed[family], opcodes) << family;
}

TEST(Catalogue, SendingEntryPointsShareOnlyOpcode82) {
    std::map<int, int> kinds;
    std::map<int, std::vector<std::string_view>> by_opcode;
    for (const auto& row : catalogue_rows) {
        if (row.is_reporting()) continue;
        ++kinds[argument_kind(row.family)];
        by_opcode[row.opcode].push_back(row.name);
    }
    EXPECT_EQ(kinds, (std::map<int, int>{{0x60, 31}, {0x00, 55}, {0x20, 47}}));
    EXPECT_EQ(by_opcode.size(), 131u);
    for (const auto& [opcode, names] : by_opcode) {
        if (opcode != 0x82) {
            EXPECT_EQ(names.size(), 1u) << opcode;
        }
    }
    EXPECT_EQ(by_opcode[0x82], (std::vector<std::string_view>{"bd_long_82", "bd_single_82", "bd_real_82"}));
}

TEST(Catalogue, ReportingEntryPointsSendTheirRequestOfTheSameOpcode) {
    std::set<std::string_view> sending;
    for (const auto& row : catalogue_rows)
        if (!row.is_reporting()) sending.insert(row.name);
    std::set<int> opcodes;
    std::map<std::string_view, std::set<std::string>> requests;
    int reporting = 0;
    for (const auto& row : catalogue_rows) {
        if (!row.is_reporting()) continue;
        ++reporting;
        opcodes.insert(row.opcode);
        char name[16];
        std::snprintf(name, sizeof name, "%.*s_%02X", static_cast<int>(row.request.size()), row.request.data(),
                      row.opcode);
        EXPECT_TRUE(sending.count(name)) << row.name << " sends " << name;
        requests[row.request].insert(name);
    }
    EXPECT_EQ(reporting, 22);
    EXPECT_EQ(opcodes.size(), 20u);
    EXPECT_EQ(requests["ax_one"].size(), 13u);  // every ax_one entry point is a request
    EXPECT_EQ(requests["ax_none"], (std::set<std::string>{"ax_none_53", "ax_none_58", "ax_none_E9", "ax_none_EC"}));
    EXPECT_EQ(requests["bd_int"], (std::set<std::string>{"bd_int_49", "bd_int_4A", "bd_int_57"}));
    EXPECT_EQ(requests.size(), 3u);
}

// The packet the code under test handed over: the CMD_DATA writes, checked against the
// length written last to CMD_COUNT.
Bytes sent_packet(const vmrtest::FakeRegion& region, int board) {
    Bytes packet;
    bool handed_over = false;
    for (const vmrtest::Access& access : region.writes()) {
        EXPECT_EQ(access.address / 4096, static_cast<std::uint32_t>(board));
        const std::uint32_t offset = access.address % 4096;
        if (offset >= 0x901 && offset <= 0x9FF) {
            EXPECT_EQ(offset, 0x901 + packet.size());
            packet.push_back(access.value);
        } else if (offset == 0x900) {
            EXPECT_EQ(access.value, packet.size());
            handed_over = true;
        }
    }
    EXPECT_TRUE(handed_over);
    return packet;
}

// A board that answers every command with ten bytes, the command word then `reply_value`,
// and says the reply is `reply_length` bytes long.
constexpr std::uint64_t reply_value = 0x409F'4000'BFC0'0000;  // low half: the single -1.5
vmrtest::FakeRegion::WriteReaction answer_at_once(std::uint8_t reply_length = 10) {
    return [reply_length](vmrtest::FakeRegion& region, std::uint32_t address, std::uint8_t value) {
        if (address % 4096 != 0x900 || value == 0) return;
        const std::uint32_t window = address - 0x900;
        region.memory[window + 0xA01] = region.memory[window + 0x901];
        region.memory[window + 0xA02] = region.memory[window + 0x902];
        for (int i = 0; i < 8; ++i)
            region.memory[window + 0xA03 + i] = static_cast<std::uint8_t>(reply_value >> (8 * i));
        for (int i = 10; i < 255; ++i) region.memory[window + 0xA01 + i] = 0xEE;
        region.memory[window + 0xA00] = reply_length;
        region.memory[address] = 0;
    };
}

// The value bits a reply of `reply_bytes` bytes gives: what it leaves out reads as 0.
std::uint64_t reply_value_bits(int reply_bytes) {
    std::uint64_t value = 0;
    for (int i = 0; i < reply_bytes - 2 && i < 8; ++i) value |= ((reply_value >> (8 * i)) & 0xFF) << (8 * i);
    return value;
}

TEST(EntryPoints, EveryEntryPointSendsThePacketOfItsFamilyAndOpcode) {
    vmrtest::CallArguments arguments;
    arguments.board = 3;
    arguments.axis = 2;
    for (std::size_t i = 0; i < std::size(catalogue_rows); ++i) {
        const auto& row = catalogue_rows[i];
        SCOPED_TRACE(std::string(row.name));
        vmrtest::FakeRegion region;
        region.on_write = answer_at_once();
        const std::uint64_t result = vmrtest::catalogue_calls[i](arguments);
        if (row.is_reporting())
            EXPECT_EQ(result, vmrtest::expected_result_bits(row, reply_value));
        else
            EXPECT_FALSE(region.log().back().is_read) << "a send reads nothing back";
        EXPECT_EQ(vmrtest::hex(sent_packet(region, arguments.board)),
                  vmrtest::hex(vmrtest::expected_packet(row, arguments)));
    }
}

TEST(EntryPoints, ReportingEntryPointsReadShortLongAndMissingReplies) {
    for (std::size_t i = 0; i < std::size(catalogue_rows); ++i) {
        const auto& row = catalogue_rows[i];
        if (!row.is_reporting()) continue;
        SCOPED_TRACE(std::string(row.name));
        const int capacity = row.family == "get_real" ? 70 : 42;
        for (int length : {0, 1, 2, 4, 5, 9, 255}) {
            vmrtest::FakeRegion region;
            region.on_write = answer_at_once(static_cast<std::uint8_t>(length));
            const std::uint64_t result = vmrtest::catalogue_calls[i](vmrtest::CallArguments{});
            // Bytes the reply leaves out read as 0; a long reply still gives its value.
            EXPECT_EQ(result, vmrtest::expected_result_bits(row, reply_value_bits(std::min(length, 10)))) << length;
            int data_reads = 0;
            for (const auto& access : region.log())
                if (access.is_read && access.address >= 0xA01 && access.address <= 0xAFF) ++data_reads;
            EXPECT_EQ(data_reads, std::min(length, capacity)) << length;
        }
    }
}

struct Example {
    const char* call;
    void (*run)();
    int board;
    Bytes packet;
};

TEST(EntryPoints, PacketsOfTheDocumentedExamples) {
    using vmrtest::bytes_of;
    const Example examples[] = {
        {"ax_real_15(0, 1, 10000.0)", [] { cmdlib::ax_real_15(0, 1, 10000.0); }, 0,
         bytes_of({0x15, 0x21, 0x00, 0x00, 0x00, 0x00, 0x00, 0x88, 0xC3, 0x40})},
        {"ax_real_69(0, 1, 0.5)", [] { cmdlib::ax_real_69(0, 1, 0.5); }, 0,
         bytes_of({0x69, 0x21, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xE0, 0x3F})},
        {"ax_none_13(0, 1)", [] { cmdlib::ax_none_13(0, 1); }, 0, bytes_of({0x13, 0x61})},
        {"ax_int_24(0, 2, -1)", [] { cmdlib::ax_int_24(0, 2, -1); }, 0, bytes_of({0x24, 0x02, 0xFF, 0xFF, 0xFF, 0xFF})},
        {"ax_one_52(0, 1)", [] { cmdlib::ax_one_52(0, 1); }, 0, bytes_of({0x52, 0x01, 0x01, 0x00, 0x00, 0x00})},
        {"get_real_52(3, 1)", [] { cmdlib::get_real_52(3, 1); }, 3, bytes_of({0x52, 0x01, 0x01, 0x00, 0x00, 0x00})},
        {"bd_int_57(0, 3)", [] { cmdlib::bd_int_57(0, 3); }, 0, bytes_of({0x57, 0x00, 0x03, 0x00, 0x00, 0x00})},
        {"get_long_57(0, 3)", [] { cmdlib::get_long_57(0, 3); }, 0, bytes_of({0x57, 0x00, 0x03, 0x00, 0x00, 0x00})},
        {"get_long_49(0, 2)", [] { cmdlib::get_long_49(0, 2); }, 0, bytes_of({0x49, 0x00, 0x02, 0x00, 0x00, 0x00})},
        {"bd_long_82(0, 1)", [] { cmdlib::bd_long_82(0, 1); }, 0, bytes_of({0x82, 0x00, 0x01, 0x00, 0x00, 0x00})},
        {"bd_single_82(0, 1.5)", [] { cmdlib::bd_single_82(0, 1.5f); }, 0,
         bytes_of({0x82, 0x00, 0x00, 0x00, 0xC0, 0x3F})},
        {"bd_single_82(0, 1.0)", [] { cmdlib::bd_single_82(0, 1.0f); }, 0,
         bytes_of({0x82, 0x00, 0x00, 0x00, 0x80, 0x3F})},
        {"bd_real_82(0, 1.5)", [] { cmdlib::bd_real_82(0, 1.5); }, 0,
         bytes_of({0x82, 0x20, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xF8, 0x3F})},
        {"ax_none_E9(0, 2)", [] { cmdlib::ax_none_E9(0, 2); }, 0, bytes_of({0xE9, 0x62})},
        {"get_long_E9(0, 2)", [] { cmdlib::get_long_E9(0, 2); }, 0, bytes_of({0xE9, 0x62})},
        {"get_single_57(0, 4)", [] { cmdlib::get_single_57(0, 4); }, 0, bytes_of({0x57, 0x00, 0x04, 0x00, 0x00, 0x00})},
        {"get_real_57(0, 4)", [] { cmdlib::get_real_57(0, 4); }, 0, bytes_of({0x57, 0x00, 0x04, 0x00, 0x00, 0x00})},
        {"bd_int_FA(0, -2)", [] { cmdlib::bd_int_FA(0, -2); }, 0, bytes_of({0xFA, 0x00, 0xFE, 0xFF, 0xFF, 0xFF})},
        // Only the axis's low byte is added into the word.
        {"ax_real_15(0, 0x101, 1000.0)", [] { cmdlib::ax_real_15(0, 0x101, 1000.0); }, 0,
         bytes_of({0x15, 0x21, 0x00, 0x00, 0x00, 0x00, 0x00, 0x40, 0x8F, 0x40})},
    };
    for (const Example& example : examples) {
        vmrtest::FakeRegion region;
        region.on_write = answer_at_once();
        example.run();
        EXPECT_EQ(vmrtest::hex(sent_packet(region, example.board)), vmrtest::hex(example.packet)) << example.call;
    }
}

TEST(EntryPoints, AReportingEntryPointReadsFromTheBoardItAsked) {
    vmrtest::FakeRegion region;
    region.on_write = answer_at_once();
    EXPECT_EQ(cmdlib::get_real_52(3, 1), std::bit_cast<double>(reply_value));
    for (const auto& access : region.log()) EXPECT_EQ(access.address / 4096, 3u) << access;
}

}  // namespace
