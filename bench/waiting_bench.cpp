// What waiting costs: the share of a core that a program takes while it waits on a board
// that takes long, that vmrsim takes while its host is quiet, and that loader and vmrsim
// each take over a download at the board's rate; and how soon vmrsim answers after a
// quiet spell, beside a board that does nothing but sleep and answer. Each scenario runs
// once, against vmrsim on the benchmark's region file, and prints its figure beside its
// goal.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "bench_board.hpp"
#include "cmdlib/cmdlib.hpp"
#include "platform/doorbell.hpp"
#include "platform/hpgl_filter.hpp"
#include "platform/text_file.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using vmrbench::work_folder;

struct Child {
    pid_t pid = -1;
    Clock::time_point started;
};

// Starts a program in the work folder (see vmrbench::start_in_work_folder).
Child start(const std::vector<std::string>& argv, int input_fd = -1) {
    Child child;
    child.started = Clock::now();
    child.pid = vmrbench::start_in_work_folder(argv, input_fd);
    return child;
}

// Waits for the child (after `signal`, if one is given) and gives the share of one core
// it used while it ran, in percent.
double core_percent_of(Child& child, int signal = 0) {
    if (signal != 0) kill(child.pid, signal);
    int status = 0;
    rusage usage{};
    if (wait4(child.pid, &status, 0, &usage) != child.pid) std::abort();
    const double wall = std::chrono::duration<double>(Clock::now() - child.started).count();
    const double cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                       static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    child.pid = -1;
    return 100.0 * cpu / wall;
}

// vmrsim serve on the benchmark's region playing boards 0 to `boards` - 1 (two unless
// told otherwise), started once its boards have written STATUS.
Child serve(const std::vector<std::string>& options = {}, int boards = 2) {
    const std::uint32_t windows = static_cast<std::uint32_t>(std::max(boards, 3));
    for (std::uint32_t i = 0; i < windows * 0x1000; ++i) vmrbench::store(i, 0);
    const auto status_of = [](int board) { return static_cast<std::uint32_t>(board) * 0x1000 + vmrbench::status; };
    for (int board = 0; board < boards; ++board) vmrbench::store(status_of(board), 0x01);  // a bit never set
    std::vector<std::string> argv{PROGRAM_vmrsim, "serve",
                                  "--memory",     vmrbench::shared_region_path(),
                                  "--boards",     "0-" + std::to_string(boards - 1)};
    argv.insert(argv.end(), options.begin(), options.end());
    Child board = start(argv);
    for (int started = 0; started < boards;)
        if ((vmrbench::load(status_of(started)) & 0x01) == 0)
            ++started;
        else
            std::this_thread::sleep_for(1ms);
    return board;
}

void report(benchmark::State& state, double measured, double goal, const char* unit) {
    state.counters["cost"] = measured;
    state.counters["cost_goal"] = goal;
    state.SetLabel(unit);
}

// onemove through its move of 10000, which the board holds for half a second.
void onemove_through_a_held_move(benchmark::State& state) {
    Child board = serve();
    double percent = 0;
    for (auto _ : state) {
        Child onemove = start({PROGRAM_onemove});
        percent = core_percent_of(onemove);
    }
    core_percent_of(board, SIGTERM);
    report(state, percent, 2.0, "% of a core");
}

// control with nothing to do: no keys, a board that sends nothing.
void control_with_nothing_to_do(benchmark::State& state) {
    Child board = serve();
    double percent = 0;
    for (auto _ : state) {
        int keys[2];
        if (pipe(keys) != 0) std::abort();
        Child control = start({PROGRAM_control}, keys[0]);
        close(keys[0]);
        std::this_thread::sleep_for(2s);
        percent = core_percent_of(control, SIGTERM);
        close(keys[1]);
    }
    core_percent_of(board, SIGTERM);
    report(state, percent, 2.0, "% of a core");
}

// loader sending a load file to a board that takes 100 bytes a second.
void loader_behind_a_slow_board(benchmark::State& state) {
    Child board = serve({"--download-rate", "100", "--download-buffer", "16"});
    const std::string file = vmrbench::file_in_work_folder(vmrbench::plot_text(250));
    double percent = 0;
    for (auto _ : state) {
        Child loader = start({PROGRAM_loader, "/Cdownload", file});
        percent = core_percent_of(loader);
    }
    core_percent_of(board, SIGTERM);
    unlink((std::string(work_folder) + "/" + file).c_str());
    report(state, percent, 2.0, "% of a core");
}

// A download at vmrsim's default rate: loader's throughput as a share of that rate, and
// the share of a core that loader and vmrsim each take while it lasts. One download gives
// all three figures, to whichever of their benchmarks runs first.
struct DownloadFigures {
    double rate_percent = 0, loader_percent = 0, vmrsim_percent = 0;
};

// The characters a download of the file in the work folder puts in CHAR_IN: what loader's
// reader and filter make of it (a CR before LF is not one of them), the end mark included.
std::size_t download_characters(const std::string& file) {
    platform::TextFile text;
    if (!platform::open_text_file(text, (std::string(work_folder) + "/" + file).c_str())) std::abort();
    platform::HpglFilter filter;
    std::size_t characters = 0;
    for (bool ended = false; !ended;) {
        const platform::LoadItem item = platform::next_load_item(filter, text);
        ended = item.step == platform::FilterStep::end_of_file;
        if (item.step == platform::FilterStep::send || ended)
            ++characters;
        else if (item.step != platform::FilterStep::nothing)
            std::abort();
    }
    platform::close_text_file(text);
    return characters;
}

double cpu_seconds_of(pid_t pid) {
    clockid_t clock{};
    timespec used{};
    if (clock_getcpuclockid(pid, &clock) != 0 || clock_gettime(clock, &used) != 0) std::abort();
    return static_cast<double>(used.tv_sec) + static_cast<double>(used.tv_nsec) / 1e9;
}

const DownloadFigures& download_at_the_default_rate() {
    static const DownloadFigures figures = [] {
        DownloadFigures measured;
        Child board = serve();
        const std::size_t size = 20'000;
        const std::string file = vmrbench::file_in_work_folder(vmrbench::plot_text(size));
        const double board_before = cpu_seconds_of(board.pid);
        const auto started = Clock::now();
        Child loader = start({PROGRAM_loader, "/Cdownload", file});
        measured.loader_percent = core_percent_of(loader);
        const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
        measured.vmrsim_percent = 100.0 * (cpu_seconds_of(board.pid) - board_before) / seconds;
        // The rate is the board's, in the characters it takes; the file's CRs never reach it.
        const double characters = static_cast<double>(download_characters(file));
        measured.rate_percent = 100.0 * (characters / seconds) / 10'000.0;
        core_percent_of(board, SIGTERM);
        unlink((std::string(work_folder) + "/" + file).c_str());
        return measured;
    }();
    return figures;
}

void loader_at_the_default_rate(benchmark::State& state) {
    for (auto _ : state) download_at_the_default_rate();
    report(state, download_at_the_default_rate().rate_percent, -95.0,  // at least: a negative goal is a floor
           "% of the board's rate");
}

void loader_at_the_default_rate_loader_core(benchmark::State& state) {
    for (auto _ : state) download_at_the_default_rate();
    report(state, download_at_the_default_rate().loader_percent, 20.0, "% of a core");
}

void loader_at_the_default_rate_vmrsim_core(benchmark::State& state) {
    for (auto _ : state) download_at_the_default_rate();
    report(state, download_at_the_default_rate().vmrsim_percent, 20.0, "% of a core");
}

// vmrsim, idle, and with a host that asks once every 50 ms (on board 1: this process
// owns its command mailbox, the programs above use board 0's).
void vmrsim_idle(benchmark::State& state) {
    double percent = 0;
    for (auto _ : state) {
        Child board = serve();
        std::this_thread::sleep_for(2s);
        percent = core_percent_of(board, SIGTERM);
    }
    report(state, percent, 1.0, "% of a core");
}

void vmrsim_asked_every_50_ms(benchmark::State& state) {
    double percent = 0;
    for (auto _ : state) {
        Child board = serve();
        for (int i = 0; i < 40; ++i) {
            benchmark::DoNotOptimize(cmdlib::get_real_52(1, 1));
            std::this_thread::sleep_for(50ms);
        }
        percent = core_percent_of(board, SIGTERM);
    }
    report(state, percent, 5.0, "% of a core");
}

// The floor of a first answer: a board that sleeps at its doorbell and does nothing but
// answer, on board 3's window in a process of its own. A host's ring wakes it, and it
// rings back once it has answered, as vmrsim does; what is left is the time the system
// takes to wake a sleeping process, twice at the most.
constexpr int floor_board = 3;

pid_t start_sleeping_board() {
    const std::uint32_t window = floor_board * 0x1000;
    vmrbench::store(window + vmrbench::cmd_count, 0);
    const pid_t pid = fork();
    if (pid != 0) return pid;
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    const auto segment = static_cast<std::uint16_t>(platform::first_window_segment + floor_board * 0x100);
    const platform::Doorbell doorbell = platform::command_doorbell(segment);
    for (;;) {
        const platform::DoorbellWatch watch = platform::watch_doorbell(doorbell);
        if (vmrbench::load(window + vmrbench::cmd_count) == 0) {
            platform::wait_at_doorbells(&watch, 1, 1'000'000'000);
            continue;
        }
        for (std::uint32_t i = 0; i < 10; ++i) vmrbench::store(window + vmrbench::reply_data + i, 0);
        vmrbench::store(window + vmrbench::reply_count, 10);
        vmrbench::store(window + vmrbench::cmd_count, 0);
        platform::ring_doorbell(doorbell);
    }
}

double median_of(std::vector<double> times) {
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

double microseconds_of(int board) {
    const auto started = Clock::now();
    benchmark::DoNotOptimize(cmdlib::get_real_52(board, 1));
    return std::chrono::duration<double, std::micro>(Clock::now() - started).count();
}

// The round trip of the first request after a quiet spell, to vmrsim and to the sleeping
// board beside it, both quiet as long, in turns (the median of 11 each).
void first_answer_after_a_quiet_spell(benchmark::State& state) {
    double median_us = 0;
    double floor_us = 0;
    for (auto _ : state) {
        Child board = serve();
        const pid_t sleeping = start_sleeping_board();
        std::vector<double> times, floor_times;
        for (int i = 0; i < 11; ++i) {
            std::this_thread::sleep_for(state.range(0) * 1ms);
            if (i % 2 == 0) {
                times.push_back(microseconds_of(1));
                floor_times.push_back(microseconds_of(floor_board));
            } else {
                floor_times.push_back(microseconds_of(floor_board));
                times.push_back(microseconds_of(1));
            }
        }
        median_us = median_of(times);
        floor_us = median_of(floor_times);
        kill(sleeping, SIGKILL);
        waitpid(sleeping, nullptr, 0);
        core_percent_of(board, SIGTERM);
    }
    report(state, median_us, 100.0, "us, median");
    state.counters["cost_floor"] = floor_us;
}

// vmrsim playing all sixteen boards, idle, over a fixed spell, with a thread of this
// process ringing both doorbells of every board without pause, as anyone who may map
// the region file can: vmrsim's share of a core then, beside its share over the same
// spell with nobody ringing (the floor), and the round trip of a request made meanwhile
// on board 1, which still has to be answered.
constexpr int every_board = 16;
constexpr auto spell = 2s;

class HostileRinger {
public:
    HostileRinger()
        : thread_([this] {
              while (!stop_.load(std::memory_order_relaxed))
                  for (int board = 0; board < every_board; ++board) {
                      const auto segment = static_cast<std::uint16_t>(platform::first_window_segment + board * 0x100);
                      platform::ring_doorbell(platform::command_doorbell(segment));
                      platform::ring_doorbell(platform::character_doorbell(segment));
                      rings_.fetch_add(2, std::memory_order_relaxed);
                  }
          }) {}
    ~HostileRinger() {
        stop_ = true;
        thread_.join();
    }
    long rings() const { return rings_.load(std::memory_order_relaxed); }

private:
    std::atomic<bool> stop_{false};
    std::atomic<long> rings_{0};
    std::thread thread_;
};

struct RungFigures {
    double idle_percent = 0, rung_percent = 0, rings_per_s = 0, answer_us = 0;
};

const RungFigures& sixteen_boards_rung_without_pause() {
    static const RungFigures figures = [] {
        RungFigures measured;
        Child board = serve({}, every_board);
        std::this_thread::sleep_for(500ms);  // past the spin: at rest
        double before = cpu_seconds_of(board.pid);
        auto started = Clock::now();
        std::this_thread::sleep_for(spell);
        measured.idle_percent = 100.0 * (cpu_seconds_of(board.pid) - before) /
                                std::chrono::duration<double>(Clock::now() - started).count();
        {
            HostileRinger ringer;
            std::this_thread::sleep_for(100ms);
            const long rings_before = ringer.rings();
            before = cpu_seconds_of(board.pid);
            started = Clock::now();
            std::this_thread::sleep_for(spell);
            const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
            measured.rung_percent = 100.0 * (cpu_seconds_of(board.pid) - before) / seconds;
            measured.rings_per_s = static_cast<double>(ringer.rings() - rings_before) / seconds;
            std::vector<double> times;
            for (int i = 0; i < 11; ++i) {
                std::this_thread::sleep_for(50ms);
                times.push_back(microseconds_of(1));
            }
            measured.answer_us = median_of(times);
        }
        core_percent_of(board, SIGTERM);
        return measured;
    }();
    return figures;
}

void vmrsim_sixteen_boards_rung_without_pause(benchmark::State& state) {
    for (auto _ : state) sixteen_boards_rung_without_pause();
    const RungFigures& figures = sixteen_boards_rung_without_pause();
    report(state, figures.rung_percent, 1.0, "% of a core");  // the goal of vmrsim idle
    state.counters["cost_floor"] = figures.idle_percent;
    state.counters["rings_per_s"] = figures.rings_per_s;
}

void vmrsim_sixteen_boards_rung_without_pause_answer(benchmark::State& state) {
    for (auto _ : state) sixteen_boards_rung_without_pause();
    // Taken at vmrsim's next look, within its longest sleep at rest (20 ms).
    report(state, sixteen_boards_rung_without_pause().answer_us, 25'000.0, "us, median");
}

BENCHMARK(onemove_through_a_held_move)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(control_with_nothing_to_do)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(loader_behind_a_slow_board)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(loader_at_the_default_rate)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(loader_at_the_default_rate_loader_core)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(loader_at_the_default_rate_vmrsim_core)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(vmrsim_idle)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(vmrsim_asked_every_50_ms)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(vmrsim_sixteen_boards_rung_without_pause)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(vmrsim_sixteen_boards_rung_without_pause_answer)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(first_answer_after_a_quiet_spell)->Arg(1000)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    setenv("VMR_MEMORY", vmrbench::shared_region_path(), 1);
    return vmrbench::run_and_report_pairs(argc, argv);
}
