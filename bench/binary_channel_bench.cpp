// The binary channel: the library's round trip and send against a raw handshake of the
// same bytes over the same shared mapping, with the board answering at once from
// another core (a thread, or a process). Each benchmark runs the two sides in
// alternating batches, so that both meet the same machine load.

#include <cstring>

#include "bench_board.hpp"
#include "cmdlib/checked.hpp"
#include "cmdlib/cmdlib.hpp"
#include "cmdunit/checked.hpp"
#include "cmdunit/cmdunit.hpp"
#include "platform/waits.hpp"

namespace {

using vmrbench::load;
using vmrbench::store;

using vmrbench::cmd_count, vmrbench::cmd_data, vmrbench::reply_count, vmrbench::reply_data;

using vmrbench::spin_until;

bool mailbox_free() { return load(cmd_count) == 0; }

// The handshake written out by hand, the best loop for the same bytes: the baseline
// every library figure is set against.
void raw_send(const std::uint8_t* packet, std::uint8_t count) {
    spin_until(mailbox_free);
    for (std::uint32_t i = 0; i < count; ++i) store(cmd_data + i, packet[i]);
    store(reply_count, 0);
    store(cmd_count, count);
}

double raw_get_real_52() {
    static const std::uint8_t request[6] = {0x52, 0x01, 0x01, 0x00, 0x00, 0x00};
    raw_send(request, 6);
    spin_until(mailbox_free);
    std::uint8_t reply[70] = {};
    const std::uint8_t length = load(reply_count);
    for (std::uint32_t i = 0; i < length && i < sizeof reply; ++i) reply[i] = load(reply_data + i);
    double value;
    std::memcpy(&value, reply + 2, sizeof value);
    return value;
}

// The compact unit's handshake: the request leaves REPLY_COUNT alone, and taking the
// reply clears it.
double raw_compact_get_real_52() {
    static const std::uint8_t request[6] = {0x52, 0x01, 0x01, 0x00, 0x00, 0x00};
    spin_until(mailbox_free);
    for (std::uint32_t i = 0; i < sizeof request; ++i) store(cmd_data + i, request[i]);
    store(cmd_count, sizeof request);
    spin_until(mailbox_free);
    std::uint8_t reply[240] = {};
    const std::uint8_t length = load(reply_count);
    for (std::uint32_t i = 0; i < length && i < sizeof reply; ++i) reply[i] = load(reply_data + i);
    store(reply_count, 0);
    double value;
    std::memcpy(&value, reply + 2, sizeof value);
    return value;
}

// The raw round trip again, with its two waits the library's own (platform::
// wait_for_free_command_mailbox and wait_for_reply on the window looked up once, as the
// entry points wait): beside raw_get_real_52, what pacing the waits costs a board that answers at once.
// Every access goes through that window, the platform's mapping: a store through one
// mapping and a load of the same byte through another would cost the processor a replay.
double paced_get_real_52() {
    static const std::uint8_t request[6] = {0x52, 0x01, 0x01, 0x00, 0x00, 0x00};
    const platform::WindowBytes window = platform::window_bytes(platform::first_window_segment);
    platform::wait_for_free_command_mailbox(window, 0);
    for (std::uint16_t i = 0; i < sizeof request; ++i)
        platform::write_window(window, static_cast<std::uint16_t>(cmd_data + i), request[i]);
    platform::write_window(window, reply_count, 0);
    platform::write_window(window, cmd_count, sizeof request);
    platform::wait_for_reply(window, 0);
    std::uint8_t reply[70] = {};
    const std::uint8_t length = platform::read_window(window, reply_count);
    for (std::uint16_t i = 0; i < length && i < sizeof reply; ++i)
        reply[i] = platform::read_window(window, static_cast<std::uint16_t>(reply_data + i));
    double value;
    std::memcpy(&value, reply + 2, sizeof value);
    return value;
}

void raw_ax_real_15() {
    static const std::uint8_t packet[10] = {0x15, 0x21, 0x00, 0x00, 0x00, 0x00, 0x00, 0x40, 0x8F, 0x40};
    raw_send(packet, 10);
}

// The libraries' round trip, unchecked and checked, over the raw loop's: at most 1.05
// with the cores far apart, and a median of at most 1.10 with them close.
const vmrbench::Goal round_trip_goal{1.05, 1.10};

void get_real_52(benchmark::State& state) {
    vmrbench::RunningBoard board(vmrbench::BoardKind::binary_replying, vmrbench::placement_of(state));
    vmrbench::run_pair(
        state, [] { benchmark::DoNotOptimize(cmdlib::get_real_52(0, 1)); },
        [] { benchmark::DoNotOptimize(raw_get_real_52()); }, 256, round_trip_goal);
}

void compact_get_real_52(benchmark::State& state) {
    vmrbench::RunningBoard board(vmrbench::BoardKind::binary_replying, vmrbench::placement_of(state));
    vmrbench::run_pair(
        state, [] { benchmark::DoNotOptimize(cmdunit::get_real_52(0, 1)); },
        [] { benchmark::DoNotOptimize(raw_compact_get_real_52()); }, 256, round_trip_goal);
}

void checked_get_real_52_over_raw(benchmark::State& state) {
    vmrbench::RunningBoard board(vmrbench::BoardKind::binary_replying, vmrbench::placement_of(state));
    vmrbench::run_pair(
        state,
        [] {
            double value = 0;
            benchmark::DoNotOptimize(cmdlib::checked::get_real_52(0, 1, value));
            benchmark::DoNotOptimize(value);
        },
        [] { benchmark::DoNotOptimize(raw_get_real_52()); }, 256, round_trip_goal);
}

void checked_compact_get_real_52_over_raw(benchmark::State& state) {
    vmrbench::RunningBoard board(vmrbench::BoardKind::binary_replying, vmrbench::placement_of(state));
    vmrbench::run_pair(
        state,
        [] {
            double value = 0;
            benchmark::DoNotOptimize(cmdunit::checked::get_real_52(0, 1, value));
            benchmark::DoNotOptimize(value);
        },
        [] { benchmark::DoNotOptimize(raw_compact_get_real_52()); }, 256, round_trip_goal);
}

void ax_real_15(benchmark::State& state) {
    vmrbench::RunningBoard board(vmrbench::BoardKind::binary_replying, vmrbench::placement_of(state));
    vmrbench::run_pair(
        state, [] { cmdlib::ax_real_15(0, 1, 1000.0); }, raw_ax_real_15, 256, 1.2);
}

void paced_over_pure_spin(benchmark::State& state) {
    vmrbench::RunningBoard board(vmrbench::BoardKind::binary_replying, vmrbench::placement_of(state));
    vmrbench::run_pair(
        state, [] { benchmark::DoNotOptimize(paced_get_real_52()); },
        [] { benchmark::DoNotOptimize(raw_get_real_52()); }, 256, 1.05);
}

// The checked twin against the unchecked one: what bounding the waits costs.
void checked_get_real_52(benchmark::State& state) {
    vmrbench::RunningBoard board(vmrbench::BoardKind::binary_replying, vmrbench::placement_of(state));
    vmrbench::run_pair(
        state,
        [] {
            double value = 0;
            benchmark::DoNotOptimize(cmdlib::checked::get_real_52(0, 1, value));
            benchmark::DoNotOptimize(value);
        },
        [] { benchmark::DoNotOptimize(cmdlib::get_real_52(0, 1)); }, 256, 1.05);
}

void checked_compact_get_real_52(benchmark::State& state) {
    vmrbench::RunningBoard board(vmrbench::BoardKind::binary_replying, vmrbench::placement_of(state));
    vmrbench::run_pair(
        state,
        [] {
            double value = 0;
            benchmark::DoNotOptimize(cmdunit::checked::get_real_52(0, 1, value));
            benchmark::DoNotOptimize(value);
        },
        [] { benchmark::DoNotOptimize(cmdunit::get_real_52(0, 1)); }, 256, 1.05);
}

VMRBENCH_PAIR(get_real_52, "cmdlib_get_real_52_round_trip");
VMRBENCH_PAIR(checked_get_real_52_over_raw, "cmdlib_checked_get_real_52_round_trip");
VMRBENCH_PAIR(checked_compact_get_real_52_over_raw, "cmdunit_checked_get_real_52_round_trip");
VMRBENCH_PAIR(checked_get_real_52, "cmdlib_checked_over_unchecked_get_real_52");
VMRBENCH_PAIR(checked_compact_get_real_52, "cmdunit_checked_over_unchecked_get_real_52");
VMRBENCH_PAIR(compact_get_real_52, "cmdunit_get_real_52_round_trip");
VMRBENCH_PAIR(ax_real_15, "cmdlib_ax_real_15_send");
VMRBENCH_PAIR(paced_over_pure_spin, "paced_waits_over_pure_spin_round_trip");

}  // namespace

int main(int argc, char** argv) { return vmrbench::run_and_report_pairs(argc, argv); }
