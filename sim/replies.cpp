// The replies of the binary channel: which requests have one, in which type, and the
// bytes that carry it.
#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <string_view>

#include "sim/board_parts.hpp"

namespace vmrsim {
namespace {

// The rows of the command vocabulary, expanded from the same table as the library.
#define VMRSIM_TYPE_get_long ValueType::long32
#define VMRSIM_TYPE_get_single ValueType::single32
#define VMRSIM_TYPE_get_real ValueType::real64

struct ReportRow {
    std::uint8_t opcode;
    ValueType type;
    bool axis_in_argument;
};

// Each catalogue line becomes one row: its family picks the type through the macros above, and a
// request spelled bd_int sets axis_in_argument. A family without such a macro fails to compile.
constexpr ReportRow report_rows[] = {
#define CMDLIB_REPORT(family, opcode, request) \
    {0x##opcode, VMRSIM_TYPE_##family, std::string_view(#request) == "bd_int"},
#include "cmdlib/catalogue.def"
#undef CMDLIB_REPORT
};

constexpr std::uint8_t send_opcodes[] = {
#define CMDLIB_SEND(family, opcode) 0x##opcode,
#include "cmdlib/catalogue.def"
#undef CMDLIB_SEND
};

constexpr std::array<OpcodeRow, 256> make_opcode_rows() {
    std::array<OpcodeRow, 256> rows{};
    for (const std::uint8_t opcode : send_opcodes) rows[opcode].in_catalogue = true;
    for (const ReportRow& row : report_rows) {
        // An opcode may stand in several report rows: the first one sets its type and axis flag,
        // and later ones change nothing, so the catalogue's order matters.
        if (rows[row.opcode].reports) continue;
        rows[row.opcode].reports = true;
        rows[row.opcode].type = row.type;
        rows[row.opcode].axis_in_argument = row.axis_in_argument;
    }
    return rows;
}

}  // namespace

// constinit has the table built at compile time, so code that runs during static initialization
// can already read it.
constinit const std::array<OpcodeRow, 256> opcode_rows = make_opcode_rows();

// Opcode 0x57 has no fixed type: the caller's reply_57 chooses it. The commanded and measured
// opcodes are real64 whatever their table row says.
ValueType reply_type(std::uint8_t opcode, ReplyKind reply_57) {
    if (opcode == 0x57) {
        switch (reply_57) {
        case ReplyKind::get_long: return ValueType::long32;
        case ReplyKind::get_single: return ValueType::single32;
        case ReplyKind::get_real: return ValueType::real64;
        }
    }
    if (opcode == opcode_commanded || opcode == opcode_measured) return ValueType::real64;
    return opcode_rows[opcode].type;
}

bool is_catalogue_opcode(std::uint8_t opcode) { return opcode_rows[opcode].in_catalogue; }

// Writes the two word bytes, then the value with its lowest byte first, and returns the length. A
// long32 of 258 gives 02 01 00 00 after the word, 6 bytes in all; type none leaves the word alone.
std::size_t encode_reply(MailboxBytes& reply, std::uint8_t word_low, std::uint8_t word_high, ValueType type,
                         double value, const Faults& faults) {
    reply[0] = word_low;
    reply[1] = word_high;
    std::size_t length = 2;
    std::uint64_t bits = 0;
    std::size_t size = 0;
    switch (type) {
    case ValueType::none: break;
    case ValueType::long32: {
        // Converting a NaN or an out-of-range double to an integer is undefined, so NaN becomes 0
        // and the rest is held to the int32 limits; the cast then drops the fraction, -2.9 giving
        // -2.
        const double clamped = std::isnan(value) ? 0.0 : std::clamp(value, -2147483648.0, 2147483647.0);
        bits = static_cast<std::uint32_t>(static_cast<std::int32_t>(clamped));
        size = 4;
        break;
    }
    case ValueType::single32:
        bits = std::bit_cast<std::uint32_t>(static_cast<float>(value));
        size = 4;
        break;
    case ValueType::real64:
        bits = std::bit_cast<std::uint64_t>(value);
        size = 8;
        break;
    }
    // Only the value is halved, to its low bytes: 8 become 4, 4 become 2, and the word stays
    // whole.
    if (faults.short_reply) size /= 2;
    for (std::size_t i = 0; i < size; ++i) reply[length++] = static_cast<std::uint8_t>(bits >> (8 * i));
    if (faults.long_reply) {
        const std::size_t whole = length;
        // Repeats the reply from its start until it is 255 bytes long: with whole = 6, byte 6
        // copies byte 0. The word makes whole at least 2, so the remainder is always defined.
        for (; length < 255; ++length) reply[length] = reply[length % whole];
    }
    return length;
}

}  // namespace vmrsim
