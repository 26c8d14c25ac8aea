// What the benchmarks share: a shared region file, boards that answer at once from
// another thread or another process on a core of their own, and the side-by-side
// report of each measured pair with its ratio.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

namespace vmrbench {

// The region every benchmark of the process uses; VMR_MEMORY names it, so the
// libraries map the same file.
volatile std::uint8_t* shared_region();

inline std::uint8_t load(std::uint32_t address) { return __atomic_load_n(shared_region() + address, __ATOMIC_ACQUIRE); }
inline void store(std::uint32_t address, std::uint8_t value) {
    __atomic_store_n(shared_region() + address, value, __ATOMIC_RELEASE);
}

enum class BoardKind { binary_replying, character_sink };
enum class Placement { thread, process };

// Starts a board of `kind` on board 0's window, pinned to a core other than the
// caller's (which is pinned too), and stops it on destruction.
class RunningBoard {
public:
    RunningBoard(BoardKind kind, Placement placement);
    ~RunningBoard();
    RunningBoard(const RunningBoard&) = delete;
    RunningBoard& operator=(const RunningBoard&) = delete;

private:
    int pid_ = -1;
    void* thread_ = nullptr;
};

inline const char* placement_name(Placement placement) { return placement == Placement::thread ? "thread" : "process"; }

// Runs the registered benchmarks, then prints "library / raw" ratios for every pair
// of benchmarks named "<pair>/library/..." and "<pair>/raw/...".
int run_and_report_pairs(int argc, char** argv);

}  // namespace vmrbench
