// The binary channel: the library's round trip and send against a raw handshake of the
// same bytes over the same shared mapping, with the board answering at once from
// another core (a thread, or a process).

#include <bit>
#include <cstring>

#include "bench_board.hpp"
#include "cmdlib/cmdlib.hpp"

namespace {

using vmrbench::load;
using vmrbench::Placement;
using vmrbench::store;

constexpr std::uint32_t cmd_count = 0x900, cmd_data = 0x901, reply_count = 0xA00, reply_data = 0xA01;

Placement placement_of(const benchmark::State& state) {
    return state.range(0) == 0 ? Placement::thread : Placement::process;
}

// The handshake written out by hand: the baseline every library figure is set against.
void raw_send(const std::uint8_t* packet, std::uint8_t count) {
    while (load(cmd_count) != 0) {
    }
    for (std::uint32_t i = 0; i < count; ++i) store(cmd_data + i, packet[i]);
    store(reply_count, 0);
    store(cmd_count, count);
}

double raw_round_trip() {
    static const std::uint8_t request[6] = {0x52, 0x01, 0x01, 0x00, 0x00, 0x00};
    raw_send(request, 6);
    while (load(cmd_count) != 0) {
    }
    std::uint8_t reply[70] = {};
    const std::uint8_t length = load(reply_count);
    for (std::uint32_t i = 0; i < length && i < sizeof reply; ++i) reply[i] = load(reply_data + i);
    double value;
    std::memcpy(&value, reply + 2, sizeof value);
    return value;
}

void round_trip_library(benchmark::State& state) {
    vmrbench::RunningBoard board(vmrbench::BoardKind::binary_replying, placement_of(state));
    for (auto _ : state) benchmark::DoNotOptimize(cmdlib::get_real_52(0, 1));
    state.SetLabel(vmrbench::placement_name(placement_of(state)));
}

void round_trip_raw(benchmark::State& state) {
    vmrbench::RunningBoard board(vmrbench::BoardKind::binary_replying, placement_of(state));
    for (auto _ : state) benchmark::DoNotOptimize(raw_round_trip());
    state.SetLabel(vmrbench::placement_name(placement_of(state)));
}

void send_library(benchmark::State& state) {
    vmrbench::RunningBoard board(vmrbench::BoardKind::binary_replying, placement_of(state));
    for (auto _ : state) cmdlib::ax_real_15(0, 1, 1000.0);
    state.SetLabel(vmrbench::placement_name(placement_of(state)));
}

void send_raw(benchmark::State& state) {
    vmrbench::RunningBoard board(vmrbench::BoardKind::binary_replying, placement_of(state));
    const std::uint8_t packet[10] = {0x15, 0x21, 0x00, 0x00, 0x00, 0x00, 0x00, 0x40, 0x8F, 0x40};
    for (auto _ : state) raw_send(packet, 10);
    state.SetLabel(vmrbench::placement_name(placement_of(state)));
}

// Arg 0: the board is a thread; arg 1: a process. Pairs alternate so that they run side
// by side under the same machine load.
BENCHMARK(round_trip_library)->Name("cmdlib_get_real_52/library")->Arg(0)->Arg(1)->UseRealTime();
BENCHMARK(round_trip_raw)->Name("cmdlib_get_real_52/raw")->Arg(0)->Arg(1)->UseRealTime();
BENCHMARK(send_library)->Name("cmdlib_ax_real_15/library")->Arg(0)->Arg(1)->UseRealTime();
BENCHMARK(send_raw)->Name("cmdlib_ax_real_15/raw")->Arg(0)->Arg(1)->UseRealTime();

}  // namespace

int main(int argc, char** argv) { return vmrbench::run_and_report_pairs(argc, argv); }
