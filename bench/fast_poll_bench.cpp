// The gateway's fastest rate: 4 points at every_ms = 1 on one board of vmrsim serve.
// - The intervals between one point's polls, from timestamps taken on the owner thread
//   (a watch of the gateway's own BoardOwner, in this process), beside a bare loop that
//   makes the same four checked calls each millisecond, woken at each millisecond by an
//   absolute timer, and beside that timer alone (the floor: how closely this machine
//   wakes a thread at all). Figure: p99 of how far an interval lies from 1 ms.
// - The whole gateway's time on a processor: vmrgw run as the program it is, beside the
//   bare loop's thread, both over the same seconds.
// Each side has a board of its own on the same vmrsim and runs alone in its turn; the
// turns alternate, each side first in turn. Every process is left to the scheduler on
// the processors the benchmark may use (the label says which).

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <pthread.h>
#include <unistd.h>

#include "bench_board.hpp"
#include "cmdlib/checked.hpp"
#include "gateway/core/board_owner.hpp"
#include "gateway/core/clock.hpp"
#include "gateway/core/config.hpp"
#include "gateway_processes.hpp"
#include "platform/waits.hpp"

namespace {

using vmrbench::fail;
using vmrgw::ns_per_ms;

constexpr int points = 4;
constexpr std::int64_t period_ns = ns_per_ms;
constexpr int owner_board = 0;  // the gateway's BoardOwner in this process
constexpr int bare_board = 1;   // the bare loop
constexpr int process_board = 2;  // vmrgw as a program
constexpr int turns = 4;
constexpr double turn_s = 3;

std::string board_file(int board) {
    std::string text = "[gateway]\nwait_limit_ms = 1000\n\n[modbus]\nlisten = \"127.0.0.1:0\"\n\n[[board]]\nnumber = " +
                       std::to_string(board) + "\n";
    for (int axis = 1; axis <= points; ++axis)
        text += "  [[board.point]]\n  name = \"axis" + std::to_string(axis) +
                "/position\"\n  read = \"get_real_52\"\n  axis = " + std::to_string(axis) +
                "\n  every_ms = 1\n  register = " + std::to_string(100 + 4 * axis) + "\n";
    return text;
}

// The intervals between successive timestamps of each point, in ns.
struct Intervals {
    std::vector<double> ns;
    void add(const std::vector<std::int64_t>& stamps) {
        for (std::size_t i = 1; i < stamps.size(); ++i) ns.push_back(static_cast<double>(stamps[i] - stamps[i - 1]));
    }
    double percentile(double fraction) const {
        if (ns.empty()) return 0;
        std::vector<double> sorted = ns;
        std::sort(sorted.begin(), sorted.end());
        return sorted[std::min(sorted.size() - 1, static_cast<std::size_t>(fraction * static_cast<double>(sorted.size())))];
    }
    // p99 of |interval - period|, in ms.
    double p99_off_ms() const {
        std::vector<double> off;
        off.reserve(ns.size());
        for (const double interval : ns) off.push_back(std::fabs(interval - static_cast<double>(period_ns)));
        std::sort(off.begin(), off.end());
        if (off.empty()) return 0;
        return off[std::min(off.size() - 1, static_cast<std::size_t>(0.99 * static_cast<double>(off.size())))] / 1e6;
    }
};

// Each point's timestamps, taken on the owner thread as it tells of each poll; room for
// a whole turn is made first, so that the watch allocates nothing.
struct Stamps {
    std::vector<std::vector<std::int64_t>> of_point;
    std::atomic<bool> failed{false};
    Stamps() : of_point(points) {
        for (auto& stamps : of_point) stamps.reserve(static_cast<std::size_t>(turn_s * 1000 * 2));
    }
    static void polled(void* context, std::size_t, std::size_t point, bool good, double) {
        auto& self = *static_cast<Stamps*>(context);
        if (!good) self.failed.store(true, std::memory_order_relaxed);
        auto& stamps = self.of_point[point];
        if (stamps.size() < stamps.capacity()) stamps.push_back(vmrgw::clock_ns());
    }
    static void state(void*, std::size_t, cmdlib::Status, std::uint32_t) {}
};

void wake_nothing(void*) {}

// One turn of the gateway's owner thread on owner_board.
void owner_turn(const vmrgw::Config& config, Intervals& intervals) {
    Stamps stamps;
    const vmrgw::PollWatch watch{&Stamps::polled, &Stamps::state, &stamps};
    vmrgw::BoardOwner owner(config.boards[0], config.modbus.word_order, config.wait_limit_ms * ns_per_ms,
                            &wake_nothing, nullptr);
    owner.watch(&watch, 0);
    owner.start();
    std::this_thread::sleep_for(std::chrono::duration<double>(turn_s));
    owner.stop();
    if (stamps.failed.load()) fail("a poll of the owner thread failed");
    for (const auto& of_point : stamps.of_point) intervals.add(of_point);
}

// The bare loop: woken by an absolute timer each period, then the same four checked
// calls, each timestamped as it ends; with no calls, the timer alone. Its thread's time
// on a processor in `cpu_ns`.
void bare_turn(bool with_calls, Intervals& intervals, double& cpu_ns) {
    std::thread thread([&] {
        // The same waits as the owner's polls: a sleep at the doorbell, no spin.
        const platform::ThreadWaits waits{false, 0, nullptr, nullptr, true};
        platform::set_thread_waits(&waits);
        std::vector<std::vector<std::int64_t>> stamps(points);
        for (auto& of_point : stamps) of_point.reserve(static_cast<std::size_t>(turn_s * 1000 + 10));
        timespec cpu_start{}, cpu_end{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu_start);
        std::int64_t due = vmrgw::clock_ns();
        const std::int64_t until = due + static_cast<std::int64_t>(turn_s * 1e9);
        while (due < until) {
            due += period_ns;
            const timespec wake{static_cast<time_t>(due / 1'000'000'000), static_cast<long>(due % 1'000'000'000)};
            while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &wake, nullptr) != 0) {
            }
            for (int point = 0; point < points; ++point) {
                if (with_calls) {
                    double value = 0;
                    if (cmdlib::checked::get_real_52(bare_board, static_cast<std::int16_t>(point + 1), value) !=
                        cmdlib::Status::ok)
                        fail("a checked get_real_52 of the bare loop failed");
                }
                stamps[static_cast<std::size_t>(point)].push_back(vmrgw::clock_ns());
                if (!with_calls) break;
            }
            const std::int64_t now = vmrgw::clock_ns();
            if (due <= now - period_ns) due = now;  // no burst to catch up, as the owner
        }
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu_end);
        cpu_ns += static_cast<double>(cpu_end.tv_sec - cpu_start.tv_sec) * 1e9 +
                  static_cast<double>(cpu_end.tv_nsec - cpu_start.tv_nsec);
        platform::set_thread_waits(nullptr);
        for (const auto& of_point : stamps) intervals.add(of_point);
    });
    thread.join();
}

struct Run {
    vmrbench::Simulator simulator{"0-2"};
    vmrgw::Config config;
    Run() {
        setenv("VMR_MEMORY", simulator.region.c_str(), 1);
        cmdlib::checked::set_wait_limit(std::chrono::milliseconds(1000));
        const std::string path = vmrbench::work_file("fast-poll-config");
        std::ofstream(path) << board_file(owner_board);
        std::vector<vmrgw::ConfigError> errors;
        const bool loaded = vmrgw::load_config(path, config, errors);
        unlink(path.c_str());
        if (!loaded) fail("the owner's file was refused: " + (errors.empty() ? std::string() : errors[0].what));
        // Every board answers before the turns begin.
        const auto start = vmrbench::steady::now();
        for (const int board : {owner_board, bare_board}) {
            double value = 0;
            while (cmdlib::checked::get_real_52(static_cast<std::int16_t>(board), 1, value) != cmdlib::Status::ok) {
                if (vmrbench::seconds_since(start) > 30) fail("vmrsim never answered");
                usleep(10000);
            }
        }
    }
};

// One for the whole process: the region it maps is the one of its first call.
Run& shared_run() {
    static Run run;
    return run;
}

std::string placement() { return "processors " + vmrbench::allowed_cpus() + ", unpinned"; }

void intervals_at_1_ms(benchmark::State& state) {
    Run& run = shared_run();
    Intervals owner, bare, timer;
    double unused_cpu = 0;
    for (auto _ : state) {
        for (int turn = 0; turn < turns; ++turn) {
            for (int side = 0; side < 3; ++side) {
                switch ((side + turn) % 3) {
                case 0: owner_turn(run.config, owner); break;
                case 1: bare_turn(true, bare, unused_cpu); break;
                default: bare_turn(false, timer, unused_cpu); break;
                }
            }
        }
    }
    state.counters["cost"] = owner.p99_off_ms();
    state.counters["cost_goal"] = 0.5;
    state.counters["cost_floor"] = bare.p99_off_ms();
    char label[320];
    std::snprintf(label, sizeof label,
                  "ms, p99 of |interval - 1 ms|; the floor: the bare loop with the same calls; intervals p50/p99: "
                  "owner %.3f/%.3f, bare loop %.3f/%.3f, timer alone %.3f/%.3f (p99 off %.3f) ms; %s",
                  owner.percentile(0.5) / 1e6, owner.percentile(0.99) / 1e6, bare.percentile(0.5) / 1e6,
                  bare.percentile(0.99) / 1e6, timer.percentile(0.5) / 1e6, timer.percentile(0.99) / 1e6,
                  timer.p99_off_ms(), placement().c_str());
    state.SetLabel(label);
}

void cpu_at_1_ms(benchmark::State& state) {
    Run& run = shared_run();
    double gateway_ns = 0, bare_ns = 0, simulator_gateway_ns = 0, simulator_bare_ns = 0, gateway_s = 0, bare_s = 0;
    Intervals unused;
    for (auto _ : state) {
        for (int turn = 0; turn < turns; ++turn) {
            for (int side = 0; side < 2; ++side) {
                if ((side + turn) % 2 == 0) {
                    vmrbench::Gateway gateway(board_file(process_board), run.simulator.region);
                    usleep(300'000);  // past its start
                    const double before = vmrbench::processor_ns(gateway.pid);
                    const double simulator_before = vmrbench::processor_ns(run.simulator.pid);
                    const auto start = vmrbench::steady::now();
                    usleep(static_cast<useconds_t>(turn_s * 1e6));
                    gateway_ns += vmrbench::processor_ns(gateway.pid) - before;
                    simulator_gateway_ns += vmrbench::processor_ns(run.simulator.pid) - simulator_before;
                    gateway_s += vmrbench::seconds_since(start);
                } else {
                    const double simulator_before = vmrbench::processor_ns(run.simulator.pid);
                    const auto start = vmrbench::steady::now();
                    bare_turn(true, unused, bare_ns);
                    simulator_bare_ns += vmrbench::processor_ns(run.simulator.pid) - simulator_before;
                    bare_s += vmrbench::seconds_since(start);
                }
            }
        }
    }
    const double gateway_share = gateway_ns / (gateway_s * 1e9) * 100, bare_share = bare_ns / (bare_s * 1e9) * 100;
    state.counters["cost"] = gateway_share;
    state.counters["cost_goal"] = 10;
    state.counters["cost_floor"] = bare_share;
    char label[256];
    std::snprintf(label, sizeof label,
                  "%% of a core, the whole vmrgw over %.0f s; the floor: the bare loop's thread; vmrsim meanwhile "
                  "%.1f %% beside %.1f %%; %s",
                  gateway_s, simulator_gateway_ns / (gateway_s * 1e9) * 100, simulator_bare_ns / (bare_s * 1e9) * 100,
                  placement().c_str());
    state.SetLabel(label);
}

BENCHMARK(intervals_at_1_ms)->Name("owner_4_points_every_1_ms_intervals")->Iterations(1)->UseRealTime();
BENCHMARK(cpu_at_1_ms)->Name("gateway_4_points_every_1_ms_processor")->Iterations(1)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    return vmrbench::run_and_report_pairs(argc, argv);
}
