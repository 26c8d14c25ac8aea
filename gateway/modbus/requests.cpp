/*
 * Turns one whole Modbus TCP frame into an Answer: a reply, an exception code, or the calls of a
 * write that is still to be carried out. answer_request checks that the frame has a unit and a
 * function, and decide then tests unit, function, shape, write permission and addresses before it
 * passes the spans found by cover to a reader or a writer. The readers copy values into `image` at
 * the addresses asked for, under the lock of the board's values. The writers leave the values and
 * the image alone and only list calls in the Answer.
 */
#include "gateway/modbus/requests.hpp"

#include <algorithm>

#include "gateway/core/layout.hpp"

namespace vmrgw {
namespace {

using cmdlib::Status;

// Function codes the map serves.
constexpr std::uint8_t read_coils = 0x01;
constexpr std::uint8_t read_discrete_inputs = 0x02;
constexpr std::uint8_t read_holding_registers = 0x03;
constexpr std::uint8_t read_input_registers = 0x04;
constexpr std::uint8_t write_single_coil = 0x05;
constexpr std::uint8_t write_single_register = 0x06;
constexpr std::uint8_t write_multiple_coils = 0x0F;
constexpr std::uint8_t write_multiple_registers = 0x10;

// High byte first, as Modbus sends it: 0x12 0x34 gives 0x1234. Reading byte by byte also works at
// an odd address.
std::uint16_t word_at(const std::uint8_t* bytes) { return static_cast<std::uint16_t>(bytes[0] << 8 | bytes[1]); }

// `refusal` is the reason meant for the log; nullptr gives none.
Answer exception(std::uint8_t code, const char* refusal = nullptr) {
    Answer answer;
    answer.kind = Answer::Kind::exception;
    answer.exception = code;
    answer.refusal = refusal;
    return answer;
}

Answer reply() {
    Answer answer;
    answer.kind = Answer::Kind::reply;
    return answer;
}

// Takes no lock itself: read_inputs calls it with values.lock held, and taking a std::mutex twice
// in one thread is undefined.
std::uint16_t status_value(const ServedUnits& served, const UnitMap& unit, int index, std::int64_t now_ns) {
    const BoardConfig& board = served.config->boards[unit.board];
    const BoardValues& values = *served.values[unit.board];
    switch (static_cast<StatusRegister>(index)) {
    case StatusRegister::map_version: return map_version;
    case StatusRegister::state:
        // 0xFFFF stands for a state not known.
        return values.state == no_state ? std::uint16_t{0xFFFF} : static_cast<std::uint16_t>(values.state);
    case StatusRegister::heartbeat:
        // Whole seconds since the start, of which the cast keeps the low 16 bits: after 65535,
        // some 18 hours, the count begins again at 0.
        return static_cast<std::uint16_t>((now_ns - served.started_ns) / (1000 * ns_per_ms));
    case StatusRegister::oldest_age: {
        // Stays 0 when the board has no polled point.
        std::int64_t oldest_ms = 0;
        for (std::size_t i = 0; i < board.points.size(); ++i) {
            if (!board.points[i].polled()) continue;
            const PointValue& value = values.points[i];
            // One polled point without a value yet decides the whole register, however fresh the
            // others are.
            if (value.taken_ns < 0) return 0xFFFF;
            oldest_ms = std::max(oldest_ms, (now_ns - value.taken_ns) / ns_per_ms);
        }
        // Capped rather than merely cast: an age of 70000 ms reads as 65535, where a cast alone
        // would give 4464 and look recent.
        return static_cast<std::uint16_t>(std::min<std::int64_t>(oldest_ms, 0xFFFF));
    }
    case StatusRegister::points: return static_cast<std::uint16_t>(board.points.size());
    }
    return 0;
}

// Function 4: the status registers and the read points' last values.
Answer read_inputs(const ServedUnits& served, const UnitMap& unit, const Span* begin, const Span* end,
                   std::uint32_t first, std::uint32_t count, std::int64_t now_ns, modbus_mapping_t* image) {
    const BoardConfig& board = served.config->boards[unit.board];
    const BoardValues& values = *served.values[unit.board];
    // Held over all the spans, so that a thread taking this lock to update the values cannot come
    // between two registers of one reply. status_value relies on it too.
    const std::lock_guard<std::mutex> guard(values.lock);
    for (const Span* span = begin; span != end; ++span) {
        std::uint16_t registers[4] = {};
        if (span->point < 0) {
            registers[0] = status_value(served, unit, span->first, now_ns);
        } else {
            const auto index = static_cast<std::size_t>(span->point);
            // One point that is not fresh refuses the whole request, even when the others are.
            // Status registers have no such test, so a request for them alone is still answered.
            // Whatever earlier spans put into the image does not matter, as an exception carries
            // no registers.
            if (!fresh(values.points[index], board.points[index], served.wait_limit_ns, now_ns))
                return exception(MODBUS_EXCEPTION_GATEWAY_TARGET);
            std::copy(std::begin(values.points[index].registers), std::end(values.points[index].registers), registers);
        }
        for (std::uint32_t i = 0; i < span->count; ++i) {
            // A span may stick out of the range at either end. Of a point at 10 to 13, a request
            // for 11 and 12 copies only registers[1] and registers[2], each to its own address in
            // the image.
            const std::uint32_t address = span->first + i;
            if (address >= first && address < first + count) image->tab_input_registers[address] = registers[i];
        }
    }
    return reply();
}

// Function 2: the settled points, as they stand now; each always has a value.
Answer read_settled(const ServedUnits& served, const UnitMap& unit, const Span* begin, const Span* end,
                    std::uint32_t first, std::uint32_t count, std::int64_t now_ns, modbus_mapping_t* image) {
    const BoardConfig& board = served.config->boards[unit.board];
    const BoardValues& values = *served.values[unit.board];
    // settled_now is given the values of all the board's points, not just one, so the lock spans
    // the whole loop.
    const std::lock_guard<std::mutex> guard(values.lock);
    for (const Span* span = begin; span != end; ++span) {
        // The index is never negative here: build_register_map puts status spans in the input
        // table alone.
        const PointConfig& point = board.points[static_cast<std::size_t>(span->point)];
        if (span->first >= first && span->first < first + count)
            image->tab_input_bits[span->first] =
                settled_now(values.points, board, point, served.wait_limit_ns, now_ns) ? 1 : 0;
    }
    return reply();
}

// Function 3: the last value written to each write point (0 before any).
Answer read_holding(const ServedUnits& served, const UnitMap& unit, const Span* begin, const Span* end,
                    std::uint32_t first, std::uint32_t count, modbus_mapping_t* image) {
    const BoardValues& values = *served.values[unit.board];
    const std::lock_guard<std::mutex> guard(values.lock);
    for (const Span* span = begin; span != end; ++span) {
        // No age is tested, unlike in read_inputs: a written value is read back however old it is.
        const PointValue& value = values.points[static_cast<std::size_t>(span->point)];
        for (std::uint32_t i = 0; i < span->count; ++i) {
            const std::uint32_t address = span->first + i;
            if (address >= first && address < first + count) image->tab_registers[address] = value.registers[i];
        }
    }
    return reply();
}

// Functions 6 and 16: whole points, each value finite and fit for its entry point.
Answer write_registers(const ServedUnits& served, const UnitMap& unit, const Span* begin, const Span* end,
                       std::uint32_t first, const std::uint8_t* data) {
    // Counts on decide having checked that the spans lie wholly within the request and that `data`
    // holds two bytes for each register. Otherwise the offset below could wrap or run past the
    // frame.
    const BoardConfig& board = served.config->boards[unit.board];
    Answer answer;
    answer.kind = Answer::Kind::write;
    answer.board = unit.board;
    for (const Span* span = begin; span != end; ++span) {
        const PointConfig& point = board.points[static_cast<std::size_t>(span->point)];
        WriteCall call{static_cast<std::size_t>(span->point), 0, {}};
        // Registers are found by their distance from the request's first address: for a point at
        // 10 in a write from 10, register 11 is read from data + 2.
        for (std::uint32_t i = 0; i < span->count; ++i)
            call.registers[i] = word_at(data + 2 * (span->first - first + i));
        // The order matters: decode_value fills call.value, which fits_kind then judges. A refusal
        // here drops the whole Answer, so no call is handed on.
        if (!decode_value(point.layout, served.config->modbus.word_order, call.registers, call.value) ||
            !fits_kind(point.entry->family->value, call.value))
            return exception(MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE, "a value that is not finite or does not fit");
        answer.calls.push_back(call);
    }
    return answer;
}

// Functions 5 and 15: ON calls the coil's entry point, OFF is taken and calls nothing.
Answer write_coils(const UnitMap& unit, const Span* begin, const Span* end, std::uint32_t first,
                   const std::uint8_t* bits, bool single_on) {
    Answer answer;
    answer.kind = Answer::Kind::write;
    answer.board = unit.board;
    for (const Span* span = begin; span != end; ++span) {
        // Cannot wrap, since decide lets through only spans that start at or after `first`.
        const std::uint32_t offset = span->first - first;
        // Coils are packed eight to a byte, lowest bit first: offset 10 is bit 2 of byte 1.
        // Without `bits` this is a single write, and `single_on` is its value.
        const bool on = bits == nullptr ? single_on : (bits[offset / 8] >> (offset % 8) & 1) != 0;
        if (on) answer.calls.push_back({static_cast<std::size_t>(span->point), 0, {}});
    }
    // With every coil OFF there is nothing for an owner to do, so the client is answered at once.
    if (answer.calls.empty()) return reply();
    return answer;
}

// Where a request is wrong in several ways, the first test to fail picks the exception, so moving
// a test changes what clients are told.
Answer decide(const ServedUnits& served, const std::uint8_t* request, std::size_t length, bool may_write,
              std::int64_t now_ns, modbus_mapping_t* image) {
    // Byte 6 of the frame is the unit and byte 7 the function code.
    const UnitMap* unit = find_unit(*served.map, request[6]);
    if (unit == nullptr) return exception(MODBUS_EXCEPTION_GATEWAY_PATH, "a unit not configured");
    const std::uint8_t function = request[7];
    const std::uint8_t* pdu = request + header_bytes + 1;  // after the function code
    // Cannot wrap: answer_request has turned away anything shorter than the header and a function
    // code.
    const std::size_t pdu_bytes = length - header_bytes - 1;
    const bool writes = function == write_single_coil || function == write_single_register ||
                        function == write_multiple_coils || function == write_multiple_registers;
    const bool reads = function == read_coils || function == read_discrete_inputs ||
                       function == read_holding_registers || function == read_input_registers;
    if (!reads && !writes) return exception(MODBUS_EXCEPTION_ILLEGAL_FUNCTION, "a function the map does not take");
    // Each function served carries at least two words, and both are read just below.
    if (pdu_bytes < 4) return exception(MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE, "a request too short");
    const std::uint32_t first = word_at(pdu);
    // For functions 5 and 6 this word is the value to write, not a quantity; `count` becomes 1 for
    // them.
    const std::uint32_t quantity = word_at(pdu + 2);

    // The shape of the request, as the protocol bounds it. A frame holds its request and
    // nothing more (libmodbus refuses some that do not).
    const bool multiple = function == write_multiple_coils || function == write_multiple_registers;
    if (!multiple && pdu_bytes != 4)
        return exception(MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE, "a request whose length does not match");
    std::uint32_t count = quantity;
    const std::uint8_t* data = nullptr;
    if (function == write_single_coil || function == write_single_register) {
        count = 1;
        if (function == write_single_coil && quantity != 0xFF00 && quantity != 0x0000)
            return exception(MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE, "a coil value other than ON or OFF");
        // Points at the value word itself, so write_registers reads a single register just as it
        // reads several.
        data = pdu + 2;
    } else if (multiple) {
        const std::uint32_t most =
            function == write_multiple_coils ? MODBUS_MAX_WRITE_BITS : MODBUS_MAX_WRITE_REGISTERS;
        // Bits are rounded up to whole bytes: 10 coils take 2 bytes, while 3 registers take 6.
        const std::uint32_t bytes = function == write_multiple_coils ? (quantity + 7) / 8 : quantity * 2;
        // The length is tested before pdu[4], the byte count, is read. Quantity, byte count and
        // actual length must all agree, which lets the writers index `data` without further
        // checks.
        if (quantity < 1 || quantity > most || pdu_bytes < 5 || pdu[4] != bytes || pdu_bytes != 5 + bytes)
            return exception(MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE, "a request whose length does not match");
        data = pdu + 5;
    } else {
        const std::uint32_t most = function == read_coils || function == read_discrete_inputs
                                       ? MODBUS_MAX_READ_BITS
                                       : MODBUS_MAX_READ_REGISTERS;
        if (quantity < 1 || quantity > most) return exception(MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE);
    }
    // Tested before the address, so a client without the right gets the same exception for a
    // well-formed write whether or not the address is mapped.
    if (writes && !may_write) return exception(MODBUS_EXCEPTION_ILLEGAL_FUNCTION, "a client not in write_from");

    // The initial value serves function 4, the only one left to the default below.
    Table table = Table::input;
    switch (function) {
    case read_coils:
    case write_single_coil:
    case write_multiple_coils: table = Table::coils; break;
    case read_discrete_inputs: table = Table::discrete_inputs; break;
    case read_holding_registers:
    case write_single_register:
    case write_multiple_registers: table = Table::holding; break;
    default: break;
    }
    const Span* begin = nullptr;
    const Span* end = nullptr;
    // The sum is taken in 32 bits and so does not wrap: 65535 with a count of 2 gives 65537 and is
    // refused. The image has 0x10000 entries per table, so nothing past this test can index beyond
    // it.
    if (first + count > 0x10000 || !cover(*unit, table, first, count, begin, end))
        return exception(MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS, "an address outside the map");

    // Reads are answered here; writes leave the switch and go through the stricter tests below,
    // because cover also accepts a range that begins or ends inside a point.
    switch (function) {
    case read_input_registers: return read_inputs(served, *unit, begin, end, first, count, now_ns, image);
    case read_holding_registers: return read_holding(served, *unit, begin, end, first, count, image);
    case read_coils:
        // Coils read back OFF: an ON only calls the entry point.
        std::fill(image->tab_bits + first, image->tab_bits + first + count, std::uint8_t{0});
        return reply();
    case read_discrete_inputs: return read_settled(served, *unit, begin, end, first, count, now_ns, image);
    case write_single_coil:
    case write_single_register:
    case write_multiple_coils:
    case write_multiple_registers: break;
    default: return exception(MODBUS_EXCEPTION_ILLEGAL_FUNCTION, "a function the map does not take");
    }
    if (data == nullptr) return exception(MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE, "a write without its data");
    // Function 6 writes one register: a point of two or four never takes it.
    if (function == write_single_register && begin->count > 1)
        return exception(MODBUS_EXCEPTION_ILLEGAL_FUNCTION, "a function the point does not take");
    // A write covers whole points.
    if (begin->first < first || static_cast<std::uint32_t>((end - 1)->first) + (end - 1)->count > first + count)
        return exception(MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE, "part of a point");
    // One point per write: a failure after the first packet could not be told truthfully.
    if (end - begin != 1) return exception(MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE, "a write over several points");
    // For function 5 `quantity` is the coil's value, 0xFF00 for ON. For function 15 the bits
    // decide and the last argument is not used.
    if (table == Table::coils)
        return write_coils(*unit, begin, end, first, function == write_multiple_coils ? data : nullptr,
                           quantity == 0xFF00);
    return write_registers(served, *unit, begin, end, first, data);
}

}  // namespace

Answer answer_request(const ServedUnits& served, const std::uint8_t* request, std::size_t length, bool may_write,
                      std::int64_t now_ns, modbus_mapping_t* image) {
    // Keeps decide's reads of bytes 6 and 7, and the read of the function code below, inside the
    // frame.
    if (length < header_bytes + 1) return exception(MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE);
    Answer answer = decide(served, request, length, may_write, now_ns, image);
    // Only writes are refused in the log; a read outside the map is the client's affair.
    const std::uint8_t function = request[7];
    if (function != write_single_coil && function != write_single_register && function != write_multiple_coils &&
        function != write_multiple_registers)
        answer.refusal = nullptr;
    return answer;
}

// Tells a client why a write's call failed. Ask it only about a failure: there is no value for
// success, and a status not listed becomes the general server failure.
std::uint8_t exception_for(Status status) {
    switch (status) {
    case Status::in_use:
    case Status::not_mapped: return MODBUS_EXCEPTION_GATEWAY_PATH;
    case Status::timed_out:
    case Status::no_board: return MODBUS_EXCEPTION_GATEWAY_TARGET;
    default: return MODBUS_EXCEPTION_SLAVE_OR_SERVER_FAILURE;
    }
}

// One entry for each of the 65536 addresses in each table, so the code above indexes by protocol
// address with no offset. That comes to 384 KiB. libmodbus returns NULL when it cannot allocate,
// and the caller frees the image with modbus_mapping_free.
modbus_mapping_t* new_full_image() { return modbus_mapping_new(0x10000, 0x10000, 0x10000, 0x10000); }

}  // namespace vmrgw
