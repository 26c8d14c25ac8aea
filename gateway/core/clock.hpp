// The one clock of the gateway: steady, in nanoseconds.
#pragma once

#include <chrono>
#include <cstdint>

namespace vmrgw {

inline std::int64_t clock_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

inline constexpr std::int64_t ns_per_ms = 1'000'000;

}  // namespace vmrgw
