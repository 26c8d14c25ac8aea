// The gateway's answer to one request, for any bytes after the server's framing (the
// MBAP header's length is the frame's), against a model that walks a plain list of the
// map's points address by address: the same exception, the same registers in a read's
// reply, the same calls for a write; and libmodbus's reply built from the answer is one
// whole frame that echoes the request's transaction, unit and function.

#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include <modbus/modbus.h>

#include "gateway/core/config.hpp"
#include "gateway/core/layout.hpp"
#include "gateway/modbus/register_map.hpp"
#include "gateway/modbus/requests.hpp"

namespace {

using vmrgw::Layout;

// One point of the test map, in plain form: the same rows fill the gateway's configuration in
// `world` and are searched directly by the model. A point covers `layout_registers(layout)`
// addresses from `first`, so "a" (float64 at 10) takes 10 to 13 and "b" follows at 14, while 105
// stays a hole between "n" and "o".
struct ModelPoint {
    const char* name;
    const char* entry;
    std::int16_t axis;
    std::uint16_t first;
    Layout layout;  // coil for the value-less families
};

// Read points at 10, 20 (fresh or not, from the input), write points in holding and coils.
constexpr ModelPoint model_points[] = {
    {"a", "get_real_52", 1, 10, Layout::float64}, {"b", "get_long_53", 2, 14, Layout::int16},
    {"c", "get_real_59", 1, 20, Layout::float32}, {"m", "ax_real_15", 1, 100, Layout::float64},
    {"n", "ax_int_14", 1, 104, Layout::int16},    {"o", "bd_long_82", 0, 106, Layout::int32},
    {"z", "ax_none_13", 1, 3, Layout::coil},      {"y", "ax_one_4B", 1, 4, Layout::coil},
};
constexpr int unit_id = 7;

// What is built once and kept for every input. `served` holds pointers to `config`, `map` and
// `values` of this same object, so a World must not be copied or moved after it is set up.
struct World {
    vmrgw::Config config;
    vmrgw::RegisterMap map;
    vmrgw::BoardValues values;
    vmrgw::ServedUnits served;
    modbus_mapping_t* image;
    modbus_t* context;
    // Socket pair that stands in for a client's connection: libmodbus sends on `pair[0]` and
    // `check_sent` reads the reply from `pair[1]`.
    int pair[2];
};

World& world() {
    // Built at the first call and never freed, so the pointers in `served` stay valid for the
    // whole run. A setup that fails aborts at once instead of passing for a finding later.
    static World* made = [] {
        auto* w = new World;
        vmrgw::BoardConfig board;
        board.number = 0;
        board.unit = unit_id;
        for (const ModelPoint& model : model_points) {
            vmrgw::PointConfig point;
            point.name = model.name;
            point.entry = vmrgw::find_entry_point(model.entry);
            if (point.entry == nullptr) std::abort();
            point.read = point.entry->family->reports;
            point.axis = model.axis;
            point.first = model.first;
            point.layout = model.layout;
            board.points.push_back(point);
        }
        // `push_back` copies the board, so `board.points` is still whole when `values` is sized
        // from it below; a point has the same index in `model_points`, the configuration and
        // `values`.
        w->config.boards.push_back(board);
        w->map = vmrgw::build_register_map(w->config);
        w->values.points.resize(board.points.size());
        w->served = {&w->config, &w->map, {&w->values}, 1000 * vmrgw::ns_per_ms, 0};
        w->image = vmrgw::new_full_image();
        // The context is never connected: each run lends it a socket of the pair, so no port is
        // opened.
        w->context = modbus_new_tcp("127.0.0.1", 502);
        if (w->image == nullptr || w->context == nullptr) std::abort();
        // Non-blocking, so that a reply that was never sent makes the read in `check_sent` fail at
        // once instead of hanging the fuzzer.
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, w->pair) != 0) std::abort();
        return w;
    }();
    return *made;
}

// Modbus sends the high byte first: 01 2C gives 300.
std::uint16_t word_at(const std::uint8_t* bytes) { return static_cast<std::uint16_t>(bytes[0] << 8 | bytes[1]); }

// Points that report are input registers (4); the others are coils (1) or holding registers (3) by
// their layout. Nothing lands in table 2, so a well-formed read of discrete inputs ends in
// exception 0x02.
int table_of(const ModelPoint& point, bool read) {
    if (read) return 4;
    return point.layout == Layout::coil ? 1 : 3;
}

// The point of `table` (1 coils, 2 discrete inputs, 3 holding, 4 input) that holds
// `address`, by a walk over the list; -2 for a status register, -1 for none.
int point_at(int table, std::uint32_t address) {
    if (table == 4 && address < 5) return -2;
    for (std::size_t i = 0; i < std::size(model_points); ++i) {
        const ModelPoint& point = model_points[i];
        const bool read = vmrgw::find_entry_point(point.entry)->family->reports;
        if (table_of(point, read) != table) continue;
        if (address >= point.first &&
            address < static_cast<std::uint32_t>(point.first) + vmrgw::layout_registers(point.layout))
            return static_cast<int>(i);
    }
    return -1;
}

// A read, and also a write that switches a coil off, leaves both fields empty.
struct Expected {
    std::optional<std::uint8_t> exception;  // else a reply, or a write
    std::vector<std::size_t> calls;         // a write's points, in order
};

// The order of the checks is part of what is compared, because a request with several faults must
// get the code of the first. The caller guarantees at least 8 bytes, so unit and function can be
// read before any length check.
Expected model(const std::uint8_t* frame, std::size_t length, bool may_write, const bool fresh[3]) {
    const auto fail = [](std::uint8_t code) { return Expected{code, {}}; };
    if (frame[6] != unit_id) return fail(0x0A);
    const std::uint8_t function = frame[7];
    int table = 0;
    bool write = false;
    switch (function) {
    case 1: table = 1; break;
    case 2: table = 2; break;
    case 3: table = 3; break;
    case 4: table = 4; break;
    case 5:
        table = 1;
        write = true;
        break;
    case 6:
        table = 3;
        write = true;
        break;
    case 15:
        table = 1;
        write = true;
        break;
    case 16:
        table = 3;
        write = true;
        break;
    default: return fail(0x01);
    }
    // 12 bytes are the header, unit, function and two 16-bit fields; below that, the words at 8
    // and 10 would lie past the end.
    if (length < 12) return fail(0x03);
    const bool multiple = function == 15 || function == 16;
    if (!multiple && length != 12) return fail(0x03);
    const std::uint32_t first = word_at(frame + 8);
    std::uint32_t count = word_at(frame + 10);
    if (function == 5 || function == 6) {
        if (function == 5 && count != 0xFF00 && count != 0) return fail(0x03);
        count = 1;
    } else if (function == 15 || function == 16) {
        // Coils are packed eight to a byte, so 10 coils need (10 + 7) / 8 = 2 bytes and a frame of
        // 15. The test for 13 bytes comes before `frame[12]` is read, and the 32-bit `count` keeps
        // `count * 2` from wrapping.
        const std::uint32_t bytes = function == 15 ? (count + 7) / 8 : count * 2;
        if (count < 1 || count > (function == 15 ? 1968u : 123u) || length < 13 || frame[12] != bytes ||
            length != 13 + bytes)
            return fail(0x03);
    } else if (count < 1 || count > (table <= 2 ? 2000u : 125u)) {
        return fail(0x03);
    }
    // After the form of the request but before its addresses: a client that may not write gets
    // 0x01 even for an unmapped address, yet 0x03 for a bad count.
    if (write && !may_write) return fail(0x01);
    // The sum is one past the last address, so a single register at 0xFFFF gives exactly 0x10000
    // and passes.
    if (first + count > 0x10000) return fail(0x02);
    for (std::uint32_t a = first; a < first + count; ++a)
        if (point_at(table, a) == -1) return fail(0x02);
    // One point that is not fresh fails the whole read: 10 to 14 with only "b" stale gives 0x0B.
    // Status registers have no freshness and pass.
    if (!write) {
        if (table == 4)
            for (std::uint32_t a = first; a < first + count; ++a) {
                const int point = point_at(4, a);
                if (point >= 0 && !fresh[point == 0 ? 0 : point == 1 ? 1 : 2]) return fail(0x0B);
            }
        return {};
    }
    const int first_point = point_at(table, first);
    const int last_point = point_at(table, first + count - 1);
    // Function 6 carries one register, so it cannot write "m", "o" or any part of them. Tested
    // before the boundaries, so address 101 gives 0x01 and not 0x03.
    if (function == 6 && vmrgw::layout_registers(model_points[first_point].layout) > 1) return fail(0x01);
    // A write must start at a point's first register and end at a point's last: 100 to 103 passes,
    // 101 to 103 does not. 100 to 104 passes here, since it ends with "n", and is refused by the
    // next check.
    if (model_points[first_point].first != first ||
        model_points[last_point].first + vmrgw::layout_registers(model_points[last_point].layout) != first + count)
        return fail(0x03);
    if (first_point != last_point) return fail(0x03);  // one point per write
    Expected expected;
    for (std::uint32_t a = first; a < first + count; ++a) {
        const auto point = static_cast<std::size_t>(point_at(table, a));
        // The later registers of a point belong to the call made at its first one.
        if (model_points[point].first != a) continue;
        if (table == 1) {
            const bool on = function == 5 ? word_at(frame + 10) == 0xFF00
                                          : (frame[13 + (a - first) / 8] >> ((a - first) % 8) & 1) != 0;
            // Only a coil set to on makes a call; off is accepted and calls nothing.
            if (on) expected.calls.push_back(point);
            continue;
        }
        const vmrgw::PointConfig& config = world().config.boards[0].points[point];
        std::uint16_t registers[4] = {};
        const std::uint8_t* data = function == 6 ? frame + 10 : frame + 13;
        for (int i = 0; i < vmrgw::layout_registers(config.layout); ++i)
            registers[i] = word_at(data + 2 * (a - first + static_cast<std::uint32_t>(i)));
        // The value rules are the gateway's own `decode_value` and `fits_kind`; the model adds
        // only which bytes they are given.
        double value = 0;
        if (!vmrgw::decode_value(config.layout, vmrgw::WordOrder::big, registers, value) ||
            !vmrgw::fits_kind(config.entry->family->value, value))
            return fail(0x03);
        expected.calls.push_back(point);
    }
    return expected;
}

// What libmodbus sent for the answer: one whole frame, echoing the request.
void check_sent(World& w, const std::uint8_t* frame, std::optional<std::uint8_t> exception,
                const std::vector<std::uint16_t>& registers) {
    // Larger than any Modbus TCP frame, so surplus bytes or a second frame show up as a wrong
    // length below.
    std::uint8_t sent[600];
    const ssize_t got = read(w.pair[1], sent, sizeof sent);
    if (got < 8) std::abort();
    if (std::memcmp(sent, frame, 2) != 0 || sent[2] != 0 || sent[3] != 0) std::abort();
    // The header's length field counts what follows it, unit included: an exception reply has 3
    // there and 9 bytes in all.
    if (word_at(sent + 4) + 6 != got || sent[6] != frame[6]) std::abort();
    if (exception) {
        // libmodbus adds 0x80 to the function: a request's code of 0x80 or more wraps.
        if (got != 9 || sent[7] != static_cast<std::uint8_t>(frame[7] + 0x80) || sent[8] != *exception) std::abort();
        return;
    }
    if (sent[7] != frame[7]) std::abort();
    if (frame[7] == 3 || frame[7] == 4) {
        if (sent[8] != 2 * registers.size()) std::abort();
        for (std::size_t i = 0; i < registers.size(); ++i)
            if (word_at(sent + 9 + 2 * i) != registers[i]) std::abort();
    }
}

}  // namespace

// Turns the input into a frame, sets the three read points to match, and compares the model's
// verdict with `answer_request`, then the registers with the bytes libmodbus sends. A mismatch
// aborts, which the fuzzer reports as a crash.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    World& w = world();
    // The first byte: whether the client may write, and which read points are fresh.
    const bool may_write = (data[0] & 1) != 0;
    const bool fresh[3] = {(data[0] & 2) != 0, (data[0] & 4) != 0, (data[0] & 8) != 0};
    const std::size_t body = size - 1;  // unit and PDU
    if (body < 2 || body > MODBUS_TCP_MAX_ADU_LENGTH - 6) return 0;
    // Zero-filled, which leaves the protocol identifier in bytes 2 and 3 at 0. The transaction
    // number takes in the control byte, so the echo is checked with varying values.
    std::vector<std::uint8_t> frame(6 + body);
    frame[0] = 0x12;
    frame[1] = data[0];
    frame[4] = static_cast<std::uint8_t>(body >> 8);
    frame[5] = static_cast<std::uint8_t>(body);
    std::memcpy(frame.data() + 6, data + 1, body);

    const std::int64_t now = 10'000 * vmrgw::ns_per_ms;
    const int read_points[3] = {0, 1, 2};
    // `values` outlives the run, so both the fresh and the stale state are written each time;
    // otherwise a result would depend on the inputs before it.
    for (int i = 0; i < 3; ++i) {
        vmrgw::PointValue& value = w.values.points[static_cast<std::size_t>(read_points[i])];
        value.good = fresh[i];
        value.taken_ns = fresh[i] ? now : -1;
        value.value = 1000.0 + i;
        vmrgw::encode_value(w.config.boards[0].points[static_cast<std::size_t>(i)].layout, vmrgw::WordOrder::big,
                            value.value, value.registers);
    }
    w.values.state = 0;

    const Expected expected = model(frame.data(), frame.size(), may_write, fresh);
    // A copy of exactly the frame's bytes, so that a read past its end is caught.
    std::vector<std::uint8_t> request(frame);
    // The answer's registers go into `w.image`, from which `modbus_reply` builds the reply. That
    // image is kept between runs and `modbus_reply` stores writes in it, so a holding read matches
    // `values` only if its range was filled anew.
    vmrgw::Answer answer = vmrgw::answer_request(w.served, request.data(), request.size(), may_write, now, w.image);
    using Kind = vmrgw::Answer::Kind;
    if (expected.exception) {
        if (answer.kind != Kind::exception || answer.exception != *expected.exception) std::abort();
    } else if (answer.kind == Kind::exception) {
        std::abort();
    } else if (answer.kind == Kind::write) {
        // A write answer must carry at least one call; a coil switched off therefore has to come
        // back as the remaining kind, with no calls expected.
        std::vector<std::size_t> calls;
        for (const vmrgw::WriteCall& call : answer.calls) calls.push_back(call.point);
        if (calls != expected.calls || calls.empty()) std::abort();
    } else if (!expected.calls.empty()) {
        std::abort();
    }

    // The reply as the server sends it, from a buffer as large as the server's.
    std::uint8_t buffer[MODBUS_TCP_MAX_ADU_LENGTH] = {};
    std::memcpy(buffer, frame.data(), frame.size());
    modbus_set_socket(w.context, w.pair[0]);
    std::vector<std::uint16_t> registers;
    if (answer.kind == Kind::exception) {
        modbus_reply_exception(w.context, buffer, answer.exception);
    } else {
        modbus_reply(w.context, buffer, static_cast<int>(frame.size()), w.image);
        // Safe to use as a range here: the model has accepted the request, so each address in it
        // belongs to a point or a status register.
        const std::uint32_t first = word_at(frame.data() + 8);
        const std::uint32_t count = word_at(frame.data() + 10);
        if (frame[7] == 4)
            for (std::uint32_t a = first; a < first + count; ++a) {
                const int point = point_at(4, a);
                if (point == -2) {
                    // Status registers sit at addresses 0 to 4, so the address is the index.
                    // Register 3 turns to 0xFFFF as soon as one read point is not fresh; register
                    // 4 is the number of points, 8.
                    const std::uint16_t status[5] = {1, 0, 10, 0, static_cast<std::uint16_t>(std::size(model_points))};
                    std::uint16_t value = status[a];
                    if (a == 3 && !(fresh[0] && fresh[1] && fresh[2])) value = 0xFFFF;
                    registers.push_back(value);
                } else {
                    const vmrgw::PointValue& value = w.values.points[static_cast<std::size_t>(point)];
                    // The offset within the point: address 12 is register 2 of "a", which starts
                    // at 10.
                    registers.push_back(value.registers[a - model_points[point].first]);
                }
            }
        if (frame[7] == 3)
            for (std::uint32_t a = first; a < first + count; ++a) {
                const int point = point_at(3, a);
                registers.push_back(
                    w.values.points[static_cast<std::size_t>(point)].registers[a - model_points[point].first]);
            }
    }
    check_sent(w, frame.data(),
               answer.kind == Kind::exception ? std::optional<std::uint8_t>(answer.exception) : std::nullopt,
               registers);
    // Takes the socket back from the context but leaves the pair open for the next run.
    modbus_set_socket(w.context, -1);
    return 0;
}
