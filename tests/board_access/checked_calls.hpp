// Every checked twin of the catalogue as test data: a call by row, with the arguments of
// catalogue_rows.hpp, returning its status and (for a reporting one) its value's bits.
#pragma once

#include <bit>
#include <cstdint>

#include "support/catalogue_rows.hpp"
#include "cmdlib/checked.hpp"

namespace vmrtest {

struct CheckedResult {
    cmdlib::Status status;
    std::uint64_t bits;  // a reporting twin's value, as EntryCall gives it
};
using CheckedCall = CheckedResult (*)(const CallArguments&);

#define VMRTEST_CHECKED_ax_real(op)                                                              \
    [](const CallArguments& a) {                                                                 \
        return CheckedResult{cmdlib::checked::ax_real_##op(a.board, a.axis, a.double_value), 0}; \
    }
#define VMRTEST_CHECKED_ax_none(op) \
    [](const CallArguments& a) { return CheckedResult{cmdlib::checked::ax_none_##op(a.board, a.axis), 0}; }
#define VMRTEST_CHECKED_ax_int(op) \
    [](const CallArguments& a) { return CheckedResult{cmdlib::checked::ax_int_##op(a.board, a.axis, a.int_value), 0}; }
#define VMRTEST_CHECKED_ax_long(op)                                                            \
    [](const CallArguments& a) {                                                               \
        return CheckedResult{cmdlib::checked::ax_long_##op(a.board, a.axis, a.long_value), 0}; \
    }
#define VMRTEST_CHECKED_ax_one(op) \
    [](const CallArguments& a) { return CheckedResult{cmdlib::checked::ax_one_##op(a.board, a.axis), 0}; }
#define VMRTEST_CHECKED_bd_int(op) \
    [](const CallArguments& a) { return CheckedResult{cmdlib::checked::bd_int_##op(a.board, a.int_value), 0}; }
#define VMRTEST_CHECKED_bd_long(op) \
    [](const CallArguments& a) { return CheckedResult{cmdlib::checked::bd_long_##op(a.board, a.long_value), 0}; }
#define VMRTEST_CHECKED_bd_single(op) \
    [](const CallArguments& a) { return CheckedResult{cmdlib::checked::bd_single_##op(a.board, a.single_value), 0}; }
#define VMRTEST_CHECKED_bd_real(op) \
    [](const CallArguments& a) { return CheckedResult{cmdlib::checked::bd_real_##op(a.board, a.double_value), 0}; }
#define VMRTEST_CHECKED_TYPE_get_long std::int32_t
#define VMRTEST_CHECKED_TYPE_get_single float
#define VMRTEST_CHECKED_TYPE_get_real double
#define VMRTEST_CHECKED_REPORT(family, op)                                                    \
    [](const CallArguments& a) {                                                              \
        VMRTEST_CHECKED_TYPE_##family value{};                                                \
        const cmdlib::Status status = cmdlib::checked::family##_##op(a.board, a.axis, value); \
        return CheckedResult{status, std::uint64_t{VMRTEST_RESULT_BITS_##family(value)}};     \
    }

inline constexpr CheckedCall checked_calls[] = {
#define CMDLIB_SEND(family, opcode) VMRTEST_CHECKED_##family(opcode),
#define CMDLIB_REPORT(family, opcode, request) VMRTEST_CHECKED_REPORT(family, opcode),
#include "cmdlib/catalogue.def"
};
static_assert(std::size(checked_calls) == std::size(catalogue_rows));

}  // namespace vmrtest
