// A round trip from Python beside the same round trip from C++: vmrkq500.cmdlib.get_real_52
// called in a Python loop against cmdlib::get_real_52 in a C++ one, in alternating
// batches, on the board that answers at once. The interpreter is embedded here with the
// module built in, so that both sides go through one copy of the libraries (one owner of
// the mailbox). library_ns is a Python call, raw_ns a C++ one; the ratio is theirs.

#include <pybind11/embed.h>

#include <chrono>

#include "bench_board.hpp"
#include "bindings.hpp"
#include "cmdlib/cmdlib.hpp"

namespace py = pybind11;

PYBIND11_EMBEDDED_MODULE(vmrkq500, module) { vmrpy::define_module(module); }

namespace {

constexpr int batch = 256;

void python_get_real_52(benchmark::State& state) {
    vmrbench::RunningBoard board(vmrbench::BoardKind::binary_replying, vmrbench::placement_of(state));
    py::dict scope;
    py::exec(R"(
from vmrkq500.cmdlib import get_real_52
def round_trips(n):
    for _ in range(n):
        get_real_52(0, 1)
)",
             scope);
    py::object round_trips = scope["round_trips"];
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

}  // namespace

int main(int argc, char** argv) {
    py::scoped_interpreter interpreter;
    return vmrbench::run_and_report_pairs(argc, argv);
}
