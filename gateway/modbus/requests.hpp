// What the Modbus server answers to one request, decided from the register map and the
// boards' last values alone, without waiting on a board: the reply of a read (its
// registers filled into an image for libmodbus to answer from), an exception, or the
// calls of a write for the board's owner thread. The server's framing hands it one whole
// frame; any bytes are safe here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include <modbus/modbus.h>

#include "gateway/core/board_owner.hpp"
#include "gateway/core/config.hpp"
#include "gateway/core/point_values.hpp"
#include "gateway/modbus/register_map.hpp"

namespace vmrgw {

// MBAP header (7 bytes, the unit last) and the function code.
inline constexpr std::size_t header_bytes = 7;

struct ServedUnits {
    const Config* config;
    const RegisterMap* map;
    std::vector<const BoardValues*> values;  // by the board's index in the configuration
    std::int64_t wait_limit_ns;
    std::int64_t started_ns;  // the heartbeat counts from here
};

struct Answer {
    enum class Kind : std::uint8_t {
        reply,      // libmodbus answers from the image (a read, or a write that calls nothing)
        exception,  // `exception`, and for a refused write `refusal` says why
        write,      // `calls` for the owner of board `board`; answered once they are done
    } kind = Kind::exception;
    std::uint8_t exception = 0;
    const char* refusal = nullptr;
    std::size_t board = 0;
    std::vector<WriteCall> calls;
};

// One request of `length` bytes (header and PDU). `may_write`: the client lies in
// write_from. For a read the registers or coils it covers are set in `image`, a mapping
// of every address of every table.
Answer answer_request(const ServedUnits& served, const std::uint8_t* request, std::size_t length, bool may_write,
                      std::int64_t now_ns, modbus_mapping_t* image);

// The exception that answers a write whose calls ended with `status`.
std::uint8_t exception_for(cmdlib::Status status);

// A mapping of every address of every table, for answer_request's image.
modbus_mapping_t* new_full_image();

}  // namespace vmrgw
