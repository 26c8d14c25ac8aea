// What the benchmarks share: a shared region file, boards that answer at once from
// another thread or another process on a core of their own, and the side-by-side
// report of each measured pair with its ratio.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>
#include <type_traits>

#include "platform/board_memory.hpp"
#include "platform/board_window.hpp"

namespace vmrbench {

// Board 0's window: the binary and the character mailbox, and the STATUS bits. The
// raw baselines spell the handshakes out over these offsets, apart from the libraries.
inline constexpr std::uint32_t cmd_count = platform::CMD_COUNT, cmd_data = platform::CMD_DATA,
                               reply_count = platform::REPLY_COUNT, reply_data = platform::REPLY_DATA;
inline constexpr std::uint32_t char_in = platform::CHAR_IN, char_out = platform::CHAR_OUT, status = platform::STATUS;
inline constexpr std::uint8_t busy = platform::BUSY, ready_for_data = platform::READY_FOR_DATA;

// The region every benchmark of the process uses, mapped here for the raw loops and
// through the platform layer for the libraries, so both reach the same file.
volatile std::uint8_t* shared_region();
// Its path, for the programs a benchmark runs (their VMR_MEMORY).
const char* shared_region_path();

// Where shared_region() maps the region for the raw loops and the benchmark boards, which
// every board and benchmark calls before its first access: a fixed address, so that each
// access is one load or store at an address known when compiled, and nothing more (a
// base kept in a variable would be read again after every acquire load).
inline constexpr std::uintptr_t raw_region_address = 0x5f0000000000;
inline volatile std::uint8_t* raw_byte(std::uint32_t address) {
    return reinterpret_cast<volatile std::uint8_t*>(raw_region_address + address);
}

// The same byte-wide acquire loads and release stores as the platform layer's, inline.
inline std::uint8_t load(std::uint32_t address) { return __atomic_load_n(raw_byte(address), __ATOMIC_ACQUIRE); }
inline void store(std::uint32_t address, std::uint8_t value) {
    __atomic_store_n(raw_byte(address), value, __ATOMIC_RELEASE);
}

// Every raw loop and every benchmark board spins as the libraries do: the same hint in
// each turn (none in a build without it), so that a ratio shows the library's own cost.
template <typename Done>
inline void spin_until(Done done) {
    while (!done()) platform::poll_hint();
}

// A byte on a cache line of its own, away from the window's mailboxes: the floor's
// bounce, the least that one exchange between the two cores can cost. Every board of the
// benchmarks sends it back when it has nothing else to do.
inline constexpr std::uint32_t bounce_byte = 0x2040;
inline constexpr int floor_batch = 256;

// bouncer: sends back at once every 1 placed in bounce_byte as a 0.
// binary_replying: answers every packet at once with a ten-byte reply.
// character_sink: READY_FOR_DATA always set, every character taken from CHAR_IN at once.
// character_source: sends characters through CHAR_OUT as fast as they are taken, with
//   BUSY set while any are left to send; set_characters_to_send gives it more.
enum class BoardKind { bouncer, binary_replying, character_sink, character_source };

// Tells a character_source board to send `count` more characters ('A' to 'Z' in turn).
void set_characters_to_send(std::uint32_t count);
enum class Placement { thread, process };

// Starts a board of `kind` on board 0's window, pinned to a core other than the
// caller's (which is pinned too), and stops it on destruction.
class RunningBoard {
public:
    RunningBoard(BoardKind kind, Placement placement);
    ~RunningBoard();
    RunningBoard(const RunningBoard&) = delete;
    RunningBoard& operator=(const RunningBoard&) = delete;
    // The board's process (-1 for a thread), for a benchmark that pauses it.
    int process() const { return pid_; }

private:
    int pid_ = -1;
    void* thread_ = nullptr;
};

// Pins the caller to the benchmark's processor `index`: 0 the host's, 1 the board's
// (shifted by VMR_BENCH_FIRST_CPU; nothing with VMR_BENCH_PIN=0). A board started by a
// benchmark of its own pins itself with it, to the same core as RunningBoard's.
void pin_to_bench_cpu(int index);

// Argument 0 of a pair benchmark: 0 for a board thread, 1 for a board process.
inline Placement placement_of(const benchmark::State& state) {
    return state.range(0) == 0 ? Placement::thread : Placement::process;
}

// What run_pair does before a batch unless told otherwise: nothing.
struct NoPreparation {
    void operator()() const {}
};

// floor_batch bounces of the floor's byte: their time, and the cores they were bounced
// between, told by the quickest of its eight runs of 32 bounces, which a hiccup in the
// others (the board's core taken for a moment) does not change.
struct Floor {
    std::chrono::steady_clock::duration time{};
    double quickest_bounce_ns = 0;
};
inline constexpr int floor_runs = 8;
inline Floor bounce_floor() {
    using clock = std::chrono::steady_clock;
    Floor floor;
    clock::duration quickest = clock::duration::max();
    for (int run = 0; run < floor_runs; ++run) {
        const auto start = clock::now();
        for (int i = 0; i < floor_batch / floor_runs; ++i) {
            store(bounce_byte, 1);
            spin_until([] { return load(bounce_byte) == 0; });
        }
        const auto time = clock::now() - start;
        floor.time += time;
        quickest = std::min(quickest, time);
    }
    floor.quickest_bounce_ns = std::chrono::duration<double, std::nano>(quickest).count() / (floor_batch / floor_runs);
    return floor;
}

// The cores of a pair's turn, told by the floor measured in it (its quickest bounces):
// the hypervisor of a shared virtual machine puts the host's and the board's core close
// together (a bounce of 60 to 95 ns on the 15-core machine here) in some turns and far
// apart (400 to 520 ns) in others, and moves them while a run goes on. The two are kept
// apart: a far turn costs a round trip a second line transfer that a close one hardly sees.
inline constexpr double close_cores_floor_ns = 200;

// The highest ratio (library / raw) a pair may show, on the whole of its far turns and of
// its close ones; or, given apart for close cores, on the median of the close turns'
// ratios, which vary more from turn to turn.
struct Goal {
    double far = 0, close = 0;  // 0: none
    bool close_is_median = false;
    Goal() = default;
    Goal(double both) : far(both), close(both) {}  // NOLINT: one goal for both placements
    Goal(double far_goal, double close_median_goal) : far(far_goal), close(close_median_goal), close_is_median(true) {}
};

// What a pair's turns on one placement of the cores measured.
struct TurnSums {
    std::chrono::steady_clock::duration library{}, raw{}, floor{};
    long operations = 0, bounces = 0;
    std::vector<double> ratios;  // each turn's library / raw time
    void add(std::chrono::steady_clock::duration library_turn, std::chrono::steady_clock::duration raw_turn,
             std::chrono::steady_clock::duration floor_turn, long batch, long floor_bounces) {
        library += library_turn;
        raw += raw_turn;
        floor += floor_turn;
        operations += batch;
        bounces += floor_bounces;
        if (raw_turn.count() > 0)
            ratios.push_back(static_cast<double>(library_turn.count()) / static_cast<double>(raw_turn.count()));
    }
};

// Sets the counters of one placement: PREFIX_library_ns, _raw_ns, _ratio, _median_ratio,
// _floor_ns and _turns.
void set_turn_counters(benchmark::State& state, const char* prefix, TurnSums& sums);

// Measures `library` and `raw` in alternating batches of `batch` operations and sets the
// counters library_ns and raw_ns (per operation), ratio (library / raw time) and floor_ns
// (one bounce of the floor, measured in the same turns), for the whole run and for the
// turns on close and on far cores apart (set_turn_counters, prefixes "close" and "far").
// The two go first in turn, so that neither gains from the place of its batch in the turn
// (after the other's, or after the floor's bounces). The goal is the highest ratio the
// pair may show; the report says whether it holds.
// before_raw and before_library run ahead of each batch, outside its time (two boards
// that take turns on one core, for instance: the raw loop's board must then be one of
// the benchmark boards, which bounce the floor's byte).
template <typename Library, typename Raw, typename BeforeLibrary = NoPreparation, typename BeforeRaw = NoPreparation>
void run_pair(benchmark::State& state, Library library, Raw raw, int batch = 256, Goal goal = {},
              BeforeLibrary before_library = {}, BeforeRaw before_raw = {}) {
    using clock = std::chrono::steady_clock;
    TurnSums whole, close, far;
    constexpr bool prepared = !std::is_same_v<BeforeLibrary, NoPreparation>;
    Floor floor_turn;
    auto raw_batch = [&] {
        before_raw();
        const auto start = clock::now();
        for (int i = 0; i < batch; ++i) raw();
        const auto time = clock::now() - start;
        // Boards that take turns on one core are stopped and started around their
        // batches, so the floor is bounced by the raw loop's board, still running.
        if (prepared) floor_turn = bounce_floor();
        return time;
    };
    auto library_batch = [&] {
        before_library();
        const auto start = clock::now();
        for (int i = 0; i < batch; ++i) library();
        return clock::now() - start;
    };
    bool raw_first = true;
    for (auto _ : state) {
        clock::duration raw_turn{}, library_turn{};
        if (raw_first) {
            raw_turn = raw_batch();
            library_turn = library_batch();
        } else {
            library_turn = library_batch();
            raw_turn = raw_batch();
        }
        raw_first = !raw_first;
        // The floor in the same turn, between the same two cores.
        if (!prepared) floor_turn = bounce_floor();
        whole.add(library_turn, raw_turn, floor_turn.time, batch, floor_batch);
        TurnSums& placement = floor_turn.quickest_bounce_ns < close_cores_floor_ns ? close : far;
        placement.add(library_turn, raw_turn, floor_turn.time, batch, floor_batch);
    }
    set_turn_counters(state, "", whole);
    set_turn_counters(state, "close", close);
    set_turn_counters(state, "far", far);
    if (goal.far > 0) state.counters["goal"] = goal.far;
    if (goal.close > 0) state.counters["close_goal"] = goal.close;
    if (goal.close_is_median) state.counters["close_goal_is_median"] = 1;
    state.SetLabel(state.range(0) == 0 ? "board thread" : "board process");
}

// Registers a pair benchmark for both placements.
#define VMRBENCH_PAIR(function, name) BENCHMARK(function)->Name(name)->Arg(0)->Arg(1)->UseRealTime()

// The programs a benchmark runs. They take an argument that begins with '/' for an option
// unless it names a file, so they run in this folder and get their files by name.
inline constexpr const char* work_folder = "/dev/shm";

// `size` bytes of plotter commands, without device-control sequences or Ctrl-Z.
std::string plot_text(std::size_t size);
// A new file of `contents` in the work folder; returns its name there.
std::string file_in_work_folder(const std::string& contents);

// Starts a program in the work folder, standard output on /dev/null and standard input
// from `input_fd` (/dev/null if below 0), with the benchmark's environment.
int start_in_work_folder(const std::vector<std::string>& argv, int input_fd = -1);

// Runs the registered benchmarks, then prints every pair's figures, its ratio to its raw
// loop and to the floor (one byte bounced between the same two cores in its turns), and
// its goal; and every cost beside its goal.
int run_and_report_pairs(int argc, char** argv);

}  // namespace vmrbench
