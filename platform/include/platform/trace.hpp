// The host's trace: with VMR_TRACE=PATH, every packet a program hands over, every reply
// it takes, every character it writes to CHAR_IN and every one it takes from CHAR_OUT,
// one line each as it happens, in the simulated board's transcript format:
//
//     SECONDS BOARD EVENT HEX...        (events: packet, reply, char, out)
//
// SECONDS counts from the program's first access to the board memory. The trace starts
// itself with the first event: it reads VMR_TRACE and opens its file once, and a file
// that cannot be written is one line on standard error, after which the program runs on
// without it. Each line is one write of its own, unbuffered, so that a program ended by
// exit or by a signal it handles leaves every line it traced; lines of several threads
// never mix. Without VMR_TRACE a traced access costs one test of a flag.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace platform {

enum class TraceEvent : std::uint8_t { packet, reply, character, out };

namespace detail {

enum TraceState : std::uint8_t { trace_unread, trace_off, trace_on };
// Acquire, to go with the release that turns it on: a thread that sees the trace on sees
// its descriptor and its start time.
extern std::atomic<std::uint8_t> trace_state;
// Starts the trace if it is not started yet, then writes the line if it is on.
void write_trace(TraceEvent event, std::uint16_t segment, const std::uint8_t* bytes, std::size_t count,
                 const char* remark = nullptr);

}  // namespace detail

inline void trace(TraceEvent event, std::uint16_t segment, const std::uint8_t* bytes, std::size_t count) {
    if (detail::trace_state.load(std::memory_order_acquire) == detail::trace_off) return;
    detail::write_trace(event, segment, bytes, count);
}

inline void trace(TraceEvent event, std::uint16_t segment, std::uint8_t byte, const char* remark = nullptr) {
    if (detail::trace_state.load(std::memory_order_acquire) == detail::trace_off) return;
    detail::write_trace(event, segment, &byte, 1, remark);
}

}  // namespace platform
