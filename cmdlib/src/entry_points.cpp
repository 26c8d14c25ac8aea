// The entry-point families. A family is a packet layout and a way of reading the reply;
// the catalogue's rows turn each family into its entry points, unchecked and checked,
// both building their packets with the same code.

#include <bit>
#include <cstring>

#include "cmdlib/checked.hpp"
#include "cmdlib/cmdlib.hpp"

namespace cmdlib {
namespace {

using platform::command_word;
using platform::get_little_endian;
using platform::kind_double;
using platform::kind_four_bytes;
using platform::kind_no_argument;
using platform::put_little_endian;

// Reply buffers hold seven reply records.
constexpr std::uint16_t four_byte_reply_capacity = 7 * 6;
constexpr std::uint16_t double_reply_capacity = 7 * 10;

// A command packet in storage of the call's own. Each family writes it in place, byte by
// byte, and the transfer routine reads it byte by byte: a packet returned by value was
// copied in wider moves, whose load of bytes just stored one at a time cannot be served
// from the store buffer and stalls each call until those stores have reached the cache.
struct Packet {
    std::uint8_t bytes[10];
    std::uint16_t length;
};

void word_only(Packet& packet, std::uint16_t word) {
    put_little_endian(packet.bytes, word, 2);
    packet.length = 2;
}

void word_and_four_bytes(Packet& packet, std::uint16_t word, std::uint32_t argument) {
    put_little_endian(packet.bytes, word, 2);
    put_little_endian(packet.bytes + 2, argument, 4);
    packet.length = 6;
}

void word_and_double(Packet& packet, std::uint16_t word, double argument) {
    put_little_endian(packet.bytes, word, 2);
    put_little_endian(packet.bytes + 2, std::bit_cast<std::uint64_t>(argument), 8);
    packet.length = 10;
}

bool in_range(std::int16_t board, std::int16_t axis) {
    return platform::board_in_range(board) && platform::axis_in_range(axis);
}

std::uint32_t as_four_bytes(std::int16_t value) {
    return static_cast<std::uint32_t>(static_cast<std::int32_t>(value));  // sign-extended
}
std::uint32_t as_four_bytes(std::int32_t value) { return static_cast<std::uint32_t>(value); }
std::uint32_t as_four_bytes(float value) { return std::bit_cast<std::uint32_t>(value); }

// The packet of each family for opcode `op`. A reporting entry point sends the packet of
// its request family with its axis: in the word, or as the value of a bd_int request.
void packet_ax_real(Packet& packet, std::uint8_t op, std::int16_t axis, double value) {
    word_and_double(packet, command_word(kind_double, op, axis), value);
}
void packet_ax_none(Packet& packet, std::uint8_t op, std::int16_t axis) {
    word_only(packet, command_word(kind_no_argument, op, axis));
}
void packet_ax_int(Packet& packet, std::uint8_t op, std::int16_t axis, std::int16_t value) {
    word_and_four_bytes(packet, command_word(kind_four_bytes, op, axis), as_four_bytes(value));
}
void packet_ax_long(Packet& packet, std::uint8_t op, std::int16_t axis, std::int32_t value) {
    word_and_four_bytes(packet, command_word(kind_four_bytes, op, axis), as_four_bytes(value));
}
void packet_ax_one(Packet& packet, std::uint8_t op, std::int16_t axis) {
    word_and_four_bytes(packet, command_word(kind_four_bytes, op, axis), 1);
}
void packet_bd_int(Packet& packet, std::uint8_t op, std::int16_t value) {
    word_and_four_bytes(packet, command_word(kind_four_bytes, op, 0), as_four_bytes(value));
}
void packet_bd_long(Packet& packet, std::uint8_t op, std::int32_t value) {
    word_and_four_bytes(packet, command_word(kind_four_bytes, op, 0), as_four_bytes(value));
}
void packet_bd_single(Packet& packet, std::uint8_t op, float value) {
    word_and_four_bytes(packet, command_word(kind_four_bytes, op, 0), as_four_bytes(value));
}
void packet_bd_real(Packet& packet, std::uint8_t op, double value) {
    word_and_double(packet, command_word(kind_double, op, 0), value);
}

// How each reporting family reads its value: the bytes from reply byte 2 on, as its type.
struct ValueShape {
    std::uint16_t capacity;  // the reply buffer's size
    int bytes;
};
constexpr ValueShape shape_get_long{four_byte_reply_capacity, 4};
constexpr ValueShape shape_get_single{four_byte_reply_capacity, 4};
constexpr ValueShape shape_get_real{double_reply_capacity, 8};

std::int32_t value_of(std::uint64_t bits, std::int32_t*) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(bits));
}
float value_of(std::uint64_t bits, float*) { return std::bit_cast<float>(static_cast<std::uint32_t>(bits)); }
double value_of(std::uint64_t bits, double*) { return std::bit_cast<double>(bits); }

// The reply buffer starts cleared, so that bytes a short reply leaves out read as 0.
template <typename T>
T read_value(std::int16_t board, ValueShape shape) {
    std::uint8_t reply[double_reply_capacity];
    std::memset(reply, 0, sizeof reply);
    receive_reply(board, reply, shape.capacity);
    return value_of(get_little_endian(reply + 2, shape.bytes), static_cast<T*>(nullptr));
}

template <typename T>
Status read_value_checked(std::int16_t board, ValueShape shape, T& value) {
    std::uint8_t reply[double_reply_capacity];
    std::memset(reply, 0, sizeof reply);
    std::int16_t copied = 0;
    const Status status = checked::receive_reply(board, reply, shape.capacity, copied);
    value = status == Status::ok ? value_of(get_little_endian(reply + 2, shape.bytes), static_cast<T*>(nullptr)) : T{};
    if (status == Status::ok && copied < 2 + shape.bytes) return Status::short_reply;
    return status;
}

// The parameters of each family, as cmdlib::family gives them (a definition that
// differed would not define the declared entry point, and would not link), and the
// arguments a family's packet is built from.
#define CMDLIB_PARAMETERS_ax_real std::int16_t board, std::int16_t axis, double value
#define CMDLIB_PARAMETERS_ax_none std::int16_t board, std::int16_t axis
#define CMDLIB_PARAMETERS_ax_int std::int16_t board, std::int16_t axis, std::int16_t value
#define CMDLIB_PARAMETERS_ax_long std::int16_t board, std::int16_t axis, std::int32_t value
#define CMDLIB_PARAMETERS_ax_one std::int16_t board, std::int16_t axis
#define CMDLIB_PARAMETERS_bd_int std::int16_t board, std::int16_t value
#define CMDLIB_PARAMETERS_bd_long std::int16_t board, std::int32_t value
#define CMDLIB_PARAMETERS_bd_single std::int16_t board, float value
#define CMDLIB_PARAMETERS_bd_real std::int16_t board, double value
#define CMDLIB_ARGUMENTS_ax_real axis, value
#define CMDLIB_ARGUMENTS_ax_none axis
#define CMDLIB_ARGUMENTS_ax_int axis, value
#define CMDLIB_ARGUMENTS_ax_long axis, value
#define CMDLIB_ARGUMENTS_ax_one axis
#define CMDLIB_ARGUMENTS_bd_int value
#define CMDLIB_ARGUMENTS_bd_long value
#define CMDLIB_ARGUMENTS_bd_single value
#define CMDLIB_ARGUMENTS_bd_real value
// What a checked twin takes: a board 0 to 15, and an axis 0 to 31 where the family has
// one (a bd_ family's value is no axis).
#define CMDLIB_IN_RANGE_ax_real in_range(board, axis)
#define CMDLIB_IN_RANGE_ax_none in_range(board, axis)
#define CMDLIB_IN_RANGE_ax_int in_range(board, axis)
#define CMDLIB_IN_RANGE_ax_long in_range(board, axis)
#define CMDLIB_IN_RANGE_ax_one in_range(board, axis)
#define CMDLIB_IN_RANGE_bd_int platform::board_in_range(board)
#define CMDLIB_IN_RANGE_bd_long platform::board_in_range(board)
#define CMDLIB_IN_RANGE_bd_single platform::board_in_range(board)
#define CMDLIB_IN_RANGE_bd_real platform::board_in_range(board)
#define CMDLIB_RESULT_get_long std::int32_t
#define CMDLIB_RESULT_get_single float
#define CMDLIB_RESULT_get_real double

}  // namespace

#define CMDLIB_SEND(family, opcode)                                       \
    void family##_##opcode(CMDLIB_PARAMETERS_##family) {                  \
        Packet packet;                                                    \
        packet_##family(packet, 0x##opcode, CMDLIB_ARGUMENTS_##family);   \
        send_command(board, packet.length, packet.bytes);                 \
    }                                                                     \
    Status checked::family##_##opcode(CMDLIB_PARAMETERS_##family) {       \
        if (!(CMDLIB_IN_RANGE_##family)) return Status::refused;          \
        Packet packet;                                                    \
        packet_##family(packet, 0x##opcode, CMDLIB_ARGUMENTS_##family);   \
        return checked::send_command(board, packet.length, packet.bytes); \
    }
#define CMDLIB_REPORT(family, opcode, request)                                                                \
    CMDLIB_RESULT_##family family##_##opcode(std::int16_t board, std::int16_t axis) {                         \
        Packet packet;                                                                                        \
        packet_##request(packet, 0x##opcode, axis);                                                           \
        send_command(board, packet.length, packet.bytes);                                                     \
        return read_value<CMDLIB_RESULT_##family>(board, shape_##family);                                     \
    }                                                                                                         \
    Status checked::family##_##opcode(std::int16_t board, std::int16_t axis, CMDLIB_RESULT_##family& value) { \
        value = 0;                                                                                            \
        if (!in_range(board, axis)) return Status::refused;                                                   \
        Packet packet;                                                                                        \
        packet_##request(packet, 0x##opcode, axis);                                                           \
        const Status sent = checked::send_command(board, packet.length, packet.bytes);                        \
        if (sent != Status::ok) return sent;                                                                  \
        return read_value_checked(board, shape_##family, value);                                              \
    }
#include "cmdlib/catalogue.def"

}  // namespace cmdlib
