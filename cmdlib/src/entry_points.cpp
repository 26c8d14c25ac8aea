// The entry-point families. A family is a packet layout and a way of reading the reply;
// the catalogue's rows turn each family into its entry points.

#include <bit>
#include <cstring>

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

void send_word(std::int16_t board, std::uint16_t word) {
    std::uint8_t packet[2];
    put_little_endian(packet, word, 2);
    send_command(board, sizeof packet, packet);
}

void send_word_and_four_bytes(std::int16_t board, std::uint16_t word, std::uint32_t argument) {
    std::uint8_t packet[6];
    put_little_endian(packet, word, 2);
    put_little_endian(packet + 2, argument, 4);
    send_command(board, sizeof packet, packet);
}

void send_word_and_double(std::int16_t board, std::uint16_t word, double argument) {
    std::uint8_t packet[10];
    put_little_endian(packet, word, 2);
    put_little_endian(packet + 2, std::bit_cast<std::uint64_t>(argument), 8);
    send_command(board, sizeof packet, packet);
}

// The value at reply bytes 2 onward; the buffer starts cleared so that bytes a short
// reply leaves out read as 0.
std::uint64_t reply_value(std::int16_t board, std::uint16_t capacity, int bytes) {
    std::uint8_t reply[double_reply_capacity];
    std::memset(reply, 0, sizeof reply);
    receive_reply(board, reply, capacity);
    return get_little_endian(reply + 2, bytes);
}

std::uint32_t as_four_bytes(std::int16_t value) {
    return static_cast<std::uint32_t>(static_cast<std::int32_t>(value));  // sign-extended
}
std::uint32_t as_four_bytes(std::int32_t value) { return static_cast<std::uint32_t>(value); }
std::uint32_t as_four_bytes(float value) { return std::bit_cast<std::uint32_t>(value); }

// The parameters of each family, as cmdlib::family gives them; a definition that
// differed would not define the declared entry point, and would not link.
#define CMDLIB_PARAMETERS_ax_real std::int16_t board, std::int16_t axis, double value
#define CMDLIB_PARAMETERS_ax_none std::int16_t board, std::int16_t axis
#define CMDLIB_PARAMETERS_ax_int std::int16_t board, std::int16_t axis, std::int16_t value
#define CMDLIB_PARAMETERS_ax_long std::int16_t board, std::int16_t axis, std::int32_t value
#define CMDLIB_PARAMETERS_ax_one std::int16_t board, std::int16_t axis
#define CMDLIB_PARAMETERS_bd_int std::int16_t board, std::int16_t value
#define CMDLIB_PARAMETERS_bd_long std::int16_t board, std::int32_t value
#define CMDLIB_PARAMETERS_bd_single std::int16_t board, float value
#define CMDLIB_PARAMETERS_bd_real std::int16_t board, double value
#define CMDLIB_RESULT_get_long std::int32_t
#define CMDLIB_RESULT_get_single float
#define CMDLIB_RESULT_get_real double

// What each family sends, given the opcode `op` and its parameters.
#define CMDLIB_BODY_ax_real send_word_and_double(board, command_word(kind_double, op, axis), value)
#define CMDLIB_BODY_ax_none send_word(board, command_word(kind_no_argument, op, axis))
#define CMDLIB_BODY_ax_int \
    send_word_and_four_bytes(board, command_word(kind_four_bytes, op, axis), as_four_bytes(value))
#define CMDLIB_BODY_ax_long CMDLIB_BODY_ax_int
#define CMDLIB_BODY_ax_one send_word_and_four_bytes(board, command_word(kind_four_bytes, op, axis), 1)
#define CMDLIB_BODY_bd_int \
    send_word_and_four_bytes(board, command_word(kind_four_bytes, op, 0), as_four_bytes(value))
#define CMDLIB_BODY_bd_long CMDLIB_BODY_bd_int
#define CMDLIB_BODY_bd_single CMDLIB_BODY_bd_int
#define CMDLIB_BODY_bd_real send_word_and_double(board, command_word(kind_double, op, 0), value)

// How each reporting family reads its value.
#define CMDLIB_READ_get_long \
    static_cast<std::int32_t>(static_cast<std::uint32_t>(reply_value(board, four_byte_reply_capacity, 4)))
#define CMDLIB_READ_get_single \
    std::bit_cast<float>(static_cast<std::uint32_t>(reply_value(board, four_byte_reply_capacity, 4)))
#define CMDLIB_READ_get_real std::bit_cast<double>(reply_value(board, double_reply_capacity, 8))

}  // namespace

#define CMDLIB_SEND(family, opcode)                                \
    void family##_##opcode(CMDLIB_PARAMETERS_##family) {           \
        constexpr std::uint8_t op = 0x##opcode;                    \
        CMDLIB_BODY_##family;                                      \
    }
// A request of family bd_int carries the axis as its value.
#define CMDLIB_REPORT(family, opcode, request)                                  \
    CMDLIB_RESULT_##family family##_##opcode(std::int16_t board, std::int16_t axis) { \
        request##_##opcode(board, axis);                                        \
        return CMDLIB_READ_##family;                                            \
    }
#include "cmdlib/catalogue.def"

}  // namespace cmdlib
