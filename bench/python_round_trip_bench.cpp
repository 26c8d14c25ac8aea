// A round trip from Python beside the same round trip from C++: vmrkq500.cmdlib.get_real_52
// called in a Python loop against cmdlib::get_real_52 in a C++ one, in alternating
// batches, on the board that answers at once. The interpreter is embedded here with the
// module built in, so that both sides go through one copy of the libraries (one owner of
// the mailbox). library_ns is a Python call, raw_ns a C++ one; the ratio is theirs.
//
// And what the board's lock costs a Python thread alone on the board, taken and released
// as every call takes it when no other thread holds it: held around a C++ round trip
// beside the bare one, and alone beside the Python round trip.

#include <pybind11/embed.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "bench_board.hpp"
#include "cmdlib/cmdlib.hpp"
#include "platform/board_memory.hpp"
#include "platform/mailbox_owner.hpp"
#include "python/bindings.hpp"
#include "python/board_locks.hpp"

namespace py = pybind11;

PYBIND11_EMBEDDED_MODULE(vmrkq500, module) { vmrpy::define_module(module); }

namespace {

constexpr int batch = 256;

// A Python function that makes `n` round trips to board 0.
py::object python_round_trips() {
    py::dict scope;
    py::exec(R"(
from vmrkq500.cmdlib import get_real_52
def round_trips(n):
    for _ in range(n):
        get_real_52(0, 1)
)",
             scope);
    return scope["round_trips"];
}

void python_get_real_52(benchmark::State& state) {
    vmrbench::RunningBoard board(vmrbench::BoardKind::binary_replying, vmrbench::placement_of(state));
    py::object round_trips = python_round_trips();
    using clock = std::chrono::steady_clock;
    clock::duration python_time{}, cxx_time{};
    long operations = 0;
    for (auto _ : state) {
        const auto start = clock::now();
        for (int i = 0; i < batch; ++i) benchmark::DoNotOptimize(cmdlib::get_real_52(0, 1));
        const auto middle = clock::now();
        round_trips(batch);
        python_time += clock::now() - middle;
        cxx_time += middle - start;
        operations += batch;
    }
    const double python_ns =
        std::chrono::duration<double, std::nano>(python_time).count() / static_cast<double>(operations);
    const double cxx_ns = std::chrono::duration<double, std::nano>(cxx_time).count() / static_cast<double>(operations);
    state.counters["library_ns"] = python_ns;
    state.counters["raw_ns"] = cxx_ns;
    state.counters["ratio"] = python_ns / cxx_ns;
    state.counters["python_extra_ns"] = python_ns - cxx_ns;
    state.SetLabel(state.range(0) == 0 ? "board thread" : "board process");
}

VMRBENCH_PAIR(python_get_real_52, "python_over_cxx_cmdlib_get_real_52_round_trip");

// The module's own lock of board 0, the one that every call on its command mailbox holds;
// no other thread takes it here, as for a Python thread alone on the board.
vmrpy::BoardLock& board_0_lock() {
    return *vmrpy::board_lock(platform::first_window_segment, platform::Mailbox::command);
}

void take(vmrpy::BoardLock& lock, unsigned long thread) {
    if (!lock.take(thread)) std::abort();  // nothing else holds it
}

// Held around a C++ round trip, beside the bare round trip: what the lock adds to a round
// trip in place. No goal: on a shared machine the ratio wanders by a tenth around 1 from
// run to run, far more than the lock costs alone (below).
void board_lock_around_get_real_52(benchmark::State& state) {
    vmrbench::RunningBoard board(vmrbench::BoardKind::binary_replying, vmrbench::placement_of(state));
    vmrpy::BoardLock& lock = board_0_lock();
    const unsigned long thread = PyThread_get_thread_ident();
    vmrbench::run_pair(
        state,
        [&] {
            take(lock, thread);
            benchmark::DoNotOptimize(cmdlib::get_real_52(0, 1));
            lock.release();
        },
        [] { benchmark::DoNotOptimize(cmdlib::get_real_52(0, 1)); }, batch);
}

VMRBENCH_PAIR(board_lock_around_get_real_52, "python_board_lock_held_over_bare_cmdlib_get_real_52_round_trip");

// Alone, in the same turns as the Python round trip, as a share of it: the goal, 2 %, lies
// far below what one Python round trip varies from run to run on this machine.
void python_board_lock_share(benchmark::State& state) {
    vmrbench::RunningBoard board(vmrbench::BoardKind::binary_replying, vmrbench::placement_of(state));
    py::object round_trips = python_round_trips();
    vmrpy::BoardLock& lock = board_0_lock();
    const unsigned long thread = PyThread_get_thread_ident();
    using clock = std::chrono::steady_clock;
    clock::duration python_time{}, lock_time{};
    long operations = 0;
    auto time_locks = [&] {
        const auto start = clock::now();
        for (int i = 0; i < batch; ++i) {
            take(lock, thread);
            lock.release();
        }
        lock_time += clock::now() - start;
    };
    auto time_round_trips = [&] {
        const auto start = clock::now();
        round_trips(batch);
        python_time += clock::now() - start;
    };
    bool locks_first = true;
    for (auto _ : state) {
        if (locks_first) {
            time_locks();
            time_round_trips();
        } else {
            time_round_trips();
            time_locks();
        }
        locks_first = !locks_first;
        operations += batch;
    }
    const double python_ns =
        std::chrono::duration<double, std::nano>(python_time).count() / static_cast<double>(operations);
    const double lock_ns =
        std::chrono::duration<double, std::nano>(lock_time).count() / static_cast<double>(operations);
    state.counters["cost"] = 100.0 * lock_ns / python_ns;
    state.counters["cost_goal"] = 2.0;
    char label[96];
    std::snprintf(label, sizeof label, "%% of a Python round trip (%.1f of %.0f ns), %s", lock_ns, python_ns,
                  state.range(0) == 0 ? "board thread" : "board process");
    state.SetLabel(label);
}

VMRBENCH_PAIR(python_board_lock_share, "python_board_lock_share_of_get_real_52_round_trip");

}  // namespace

int main(int argc, char** argv) {
    py::scoped_interpreter interpreter;
    return vmrbench::run_and_report_pairs(argc, argv);
}
