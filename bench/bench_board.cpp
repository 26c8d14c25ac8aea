#include "bench_board.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/board_memory.hpp"
#include "platform/processor_pin.hpp"

extern char** environ;

namespace vmrbench {
namespace {

// Beyond board 0's window: how many characters a character_source board has left to
// send, as four bytes the host writes only while the board has none left.
constexpr std::uint32_t characters_left = 0x2000;

// The flagged top byte is read first: only once it is seen are the low bytes, written
// before it, sure to be there.
std::uint32_t load_counter() {
    std::uint32_t value = std::uint32_t{load(characters_left + 3)} << 24;
    if ((value & 0x8000'0000u) == 0) return 0;
    for (std::uint32_t i = 0; i < 3; ++i) value |= std::uint32_t{load(characters_left + i)} << (8 * i);
    return value;
}
void store_counter(std::uint32_t value) {
    for (std::uint32_t i = 0; i < 4; ++i) store(characters_left + i, static_cast<std::uint8_t>(value >> (8 * i)));
}

std::atomic<bool> thread_board_running{false};
std::string region_path;

// Host on the first processor the benchmark may use, board on the second;
// VMR_BENCH_FIRST_CPU shifts both, VMR_BENCH_PIN=0 leaves the choice to the scheduler.
void pin_to_cpu(int index) {
    const char* pin = std::getenv("VMR_BENCH_PIN");
    if (pin != nullptr && std::atoi(pin) == 0) return;
    if (const char* first = std::getenv("VMR_BENCH_FIRST_CPU")) index += std::atoi(first);
    platform::pin_to_processor(index);
}

bool keeps_running(const std::atomic<bool>* running) {
    return running == nullptr || running->load(std::memory_order_relaxed);
}

// A turn of a board with nothing to do: it also sends back the floor's bounce, so that
// every pair measures the floor between the same two cores in its own batches (the
// bounce's line stays in this core's cache while nobody bounces, and costs a load).
void idle_turn() {
    if (load(bounce_byte) == 1)
        store(bounce_byte, 0);
    else
        platform::poll_hint();
}

void serve_bounces(const std::atomic<bool>* running) {
    while (keeps_running(running)) idle_turn();
}

// Answers every packet at once with a ten-byte reply: the command word and 2000.0.
void serve_binary(const std::atomic<bool>* running) {
    const std::uint8_t value[8] = {0x00, 0x00, 0x00, 0x00, 0x00, 0x40, 0x9F, 0x40};
    while (keeps_running(running)) {
        if (load(cmd_count) == 0) {
            idle_turn();
            continue;
        }
        store(reply_data, load(cmd_data));
        store(reply_data + 1, load(cmd_data + 1));
        for (std::uint32_t i = 0; i < 8; ++i) store(reply_data + 2 + i, value[i]);
        store(reply_count, 10);
        store(cmd_count, 0);
    }
}

// Takes every character from CHAR_IN at once, with READY_FOR_DATA always set.
void serve_characters(const std::atomic<bool>* running) {
    store(status, ready_for_data);
    while (keeps_running(running)) {
        if (load(char_in) != 0)
            store(char_in, 0);
        else
            idle_turn();
    }
}

void serve_characters_out(const std::atomic<bool>* running) {
    std::uint32_t left = 0;
    std::uint8_t next = 'A';
    while (keeps_running(running)) {
        if (left == 0) {
            // A count is there once its top byte carries the flag 0x80, written last.
            const std::uint32_t asked = load_counter();
            if ((asked & 0x8000'0000u) == 0) {
                idle_turn();
                continue;
            }
            left = asked & 0x7FFF'FFFFu;
            store_counter(0);
            store(status, busy);
        }
        if (load(char_out) != 0) {
            platform::poll_hint();
            continue;
        }
        store(char_out, next);
        next = next == 'Z' ? 'A' : static_cast<std::uint8_t>(next + 1);
        if (--left == 0) {
            // BUSY clears only once the last character has been taken.
            spin_until([] { return load(char_out) == 0; });
            store(status, 0);
        }
    }
}

void serve(BoardKind kind, const std::atomic<bool>* running) {
    switch (kind) {
    case BoardKind::bouncer: serve_bounces(running); break;
    case BoardKind::binary_replying: serve_binary(running); break;
    case BoardKind::character_sink: serve_characters(running); break;
    case BoardKind::character_source: serve_characters_out(running); break;
    }
}

}  // namespace

void pin_to_bench_cpu(int index) { pin_to_cpu(index); }

volatile std::uint8_t* shared_region() {
    static volatile std::uint8_t* region = [] {
        char path[] = "/dev/shm/vmr-bench-XXXXXX";
        int fd = mkstemp(path);
        if (fd < 0) {
            std::snprintf(path, sizeof path, "/tmp/vmr-bench-XXXXXX");
            fd = mkstemp(path);
        }
        if (fd < 0 || ftruncate(fd, 0x10000) != 0) std::abort();
        void* wanted = reinterpret_cast<void*>(raw_region_address);
        void* mapped = mmap(wanted, 0x10000, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED_NOREPLACE, fd, 0);
        if (mapped != wanted) {
            std::fprintf(stderr, "cannot map the benchmark's region at %p: %s\n", wanted,
                         mapped == MAP_FAILED ? std::strerror(errno) : "the system put it elsewhere");
            std::abort();
        }
        close(fd);
        region_path = path;
        std::atexit([] { unlink(region_path.c_str()); });
        if (const char* reason = platform::map_board_memory(path)) {
            std::fprintf(stderr, "cannot map %s: %s\n", path, reason);
            std::abort();
        }
        return static_cast<volatile std::uint8_t*>(mapped);
    }();
    return region;
}

const char* shared_region_path() {
    shared_region();
    return region_path.c_str();
}

void set_characters_to_send(std::uint32_t count) {
    // The low bytes first, the flagged top byte last, so the board never sees half a count.
    for (std::uint32_t i = 0; i < 3; ++i) store(characters_left + i, static_cast<std::uint8_t>(count >> (8 * i)));
    store(characters_left + 3, static_cast<std::uint8_t>((count >> 24) | 0x80));
    // BUSY goes up as the board takes the count; until then the host must not look.
    spin_until([] { return (load(status) & busy) != 0; });
}

RunningBoard::RunningBoard(BoardKind kind, Placement placement) {
    shared_region();
    pin_to_cpu(0);
    for (std::uint32_t i = 0; i < 0x3000; ++i) store(i, 0);
    if (placement == Placement::process) {
        pid_ = fork();
        if (pid_ == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            pin_to_cpu(1);
            serve(kind, nullptr);
            _exit(0);
        }
    } else {
        thread_board_running = true;
        thread_ = new std::thread([kind] {
            pin_to_cpu(1);
            serve(kind, &thread_board_running);
        });
    }
}

RunningBoard::~RunningBoard() {
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    if (thread_ != nullptr) {
        thread_board_running = false;
        auto* thread = static_cast<std::thread*>(thread_);
        thread->join();
        delete thread;
    }
}

void set_turn_counters(benchmark::State& state, const char* prefix, TurnSums& sums) {
    if (sums.operations == 0) return;
    const std::string start = prefix[0] == '\0' ? "" : std::string(prefix) + "_";
    const auto per = [](std::chrono::steady_clock::duration time, long count) {
        return std::chrono::duration<double, std::nano>(time).count() / static_cast<double>(count);
    };
    const double library_ns = per(sums.library, sums.operations);
    const double raw_ns = per(sums.raw, sums.operations);
    state.counters[start + "library_ns"] = library_ns;
    state.counters[start + "raw_ns"] = raw_ns;
    state.counters[start + "ratio"] = library_ns / raw_ns;
    if (!sums.ratios.empty()) {
        std::sort(sums.ratios.begin(), sums.ratios.end());
        const std::size_t middle = sums.ratios.size() / 2;
        state.counters[start + "median_ratio"] =
            sums.ratios.size() % 2 == 1 ? sums.ratios[middle] : (sums.ratios[middle - 1] + sums.ratios[middle]) / 2;
    }
    if (sums.bounces > 0) state.counters[start + "floor_ns"] = per(sums.floor, sums.bounces);
    state.counters[start + "turns"] = static_cast<double>(sums.ratios.size());
}

namespace {

// Collects every pair's counters while the console reporter prints as usual; with
// repetitions, the medians.
class PairCollector : public benchmark::ConsoleReporter {
public:
    // One placement's figures: the whole run's where the floor was not measured.
    struct Figures {
        double library_ns, raw_ns, ratio, median_ratio, floor_ns, turns;  // floor_ns 0: not measured
        double goal;                                                      // 0: none
        bool goal_is_median;
    };
    struct Pair {
        std::string label;
        std::vector<std::pair<std::string, Figures>> placements;  // "close", "far", or "-"
    };
    std::map<std::string, Pair> pairs;
    struct Cost {
        double measured, goal;  // a goal below 0 is a floor: at least -goal
        double floor;           // the least it can be, measured beside it (0: none)
        std::string unit;
    };
    std::map<std::string, Cost> costs;
    std::map<std::string, std::pair<double, double>> peaks;  // input MiB, peak resident KiB
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            if (!median && run.run_type != Run::RT_Iteration) continue;
            const std::string name = run.run_name.str();
            if (!median && has_median.count(name)) continue;
            if (median) has_median.insert(name);
            auto counter = [&](const std::string& key) {
                const auto found = run.counters.find(key);
                return found == run.counters.end() ? 0.0 : static_cast<double>(found->second);
            };
            if (run.counters.count("peak_rss_KiB")) peaks[name] = {counter("input_MiB"), counter("peak_rss_KiB")};
            if (run.counters.count("ratio")) {
                Pair pair{run.report_label, {}};
                auto figures = [&](const std::string& start, double goal, bool goal_is_median) {
                    return Figures{counter(start + "library_ns"),
                                   counter(start + "raw_ns"),
                                   counter(start + "ratio"),
                                   counter(start + "median_ratio"),
                                   counter(start + "floor_ns"),
                                   counter(start + "turns"),
                                   goal,
                                   goal_is_median};
                };
                if (run.counters.count("close_ratio"))
                    pair.placements.push_back(
                        {"close", figures("close_", counter("close_goal"), counter("close_goal_is_median") > 0)});
                if (run.counters.count("far_ratio"))
                    pair.placements.push_back({"far", figures("far_", counter("goal"), false)});
                if (pair.placements.empty()) pair.placements.push_back({"-", figures("", counter("goal"), false)});
                pairs[name] = pair;
            }
            if (run.counters.count("cost"))
                costs[name] = {counter("cost"), counter("cost_goal"), counter("cost_floor"), run.report_label};
        }
    }

private:
    std::set<std::string> has_median;
};

}  // namespace

std::string plot_text(std::size_t size) {
    static const std::string line = "PU1200,3400;PD5600,7800,9000,1200;PA-300,450;\r\n";
    std::string text;
    text.reserve(size);
    while (text.size() < size) text += line;
    text.resize(size);
    return text;
}

std::string file_in_work_folder(const std::string& text) {
    std::string path = std::string(work_folder) + "/vmr-bench-load-XXXXXX";
    const int fd = mkstemp(path.data());
    if (fd < 0 || write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) std::abort();
    close(fd);
    return path.substr(std::string(work_folder).size() + 1);
}

int start_in_work_folder(const std::vector<std::string>& argv, int input_fd) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (input_fd >= 0)
        posix_spawn_file_actions_adddup2(&actions, input_fd, 0);
    else
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addchdir_np(&actions, work_folder);
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) std::abort();
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

int run_and_report_pairs(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    PairCollector collector;
    benchmark::RunSpecifiedBenchmarks(&collector);
    // Each pair once for each placement of the cores that its turns met, told by the floor
    // of each turn (its quickest bounces under close_cores_floor_ns: close), with the ratio
    // of the placement's whole times and the median of its turns' ratios.
    std::printf("\n%-56s %-14s %-5s %6s %11s %9s %7s %8s %9s %7s  %s\n", "pair (alternating batches, one run)", "board",
                "cores", "turns", "library ns", "raw ns", "/raw", "median", "floor ns", "/floor", "goal (library/raw)");
    for (const auto& [name, pair] : collector.pairs) {
        for (const auto& [cores, figures] : pair.placements) {
            char goal[48] = "";
            if (figures.goal > 0) {
                const double measured = figures.goal_is_median ? figures.median_ratio : figures.ratio;
                std::snprintf(goal, sizeof goal, "%s%.2f %s", figures.goal_is_median ? "median " : "", figures.goal,
                              measured <= figures.goal ? "met" : "MISSED");
            }
            // A pair whose floor was not measured shows a dash for it.
            char floor[2][16] = {"-", "-"};
            if (figures.floor_ns > 0) {
                std::snprintf(floor[0], sizeof floor[0], "%.1f", figures.floor_ns);
                std::snprintf(floor[1], sizeof floor[1], "%.2f", figures.library_ns / figures.floor_ns);
            }
            char median[16] = "-";
            if (figures.median_ratio > 0) std::snprintf(median, sizeof median, "%.2f", figures.median_ratio);
            std::printf("%-56s %-14s %-5s %6.0f %11.1f %9.1f %7.2f %8s %9s %7s  %s\n", name.c_str(), pair.label.c_str(),
                        cores.c_str(), figures.turns, figures.library_ns, figures.raw_ns, figures.ratio, median,
                        floor[0], floor[1], goal);
        }
    }
    if (!collector.costs.empty())
        std::printf("\n%-64s %12s %10s  %s\n", "cost (one run each)", "measured", "goal", "unit");
    for (const auto& [name, cost] : collector.costs) {
        const bool at_least = cost.goal < 0;
        const double goal = at_least ? -cost.goal : cost.goal;
        const bool met = at_least ? cost.measured >= goal : cost.measured <= goal;
        std::printf("%-64s %12.2f %s%9.2f  %s, %s", name.c_str(), cost.measured, at_least ? ">=" : "<=", goal,
                    cost.unit.c_str(), met ? "met" : "MISSED");
        if (cost.floor > 0) std::printf("; floor %.2f, %.2f times it", cost.floor, cost.measured / cost.floor);
        std::printf("\n");
    }
    if (!collector.peaks.empty()) std::printf("\n%-58s %12s %16s\n", "peak memory", "input MiB", "peak resident KiB");
    for (const auto& [name, figures] : collector.peaks)
        std::printf("%-58s %12.0f %16.0f\n", name.c_str(), figures.first, figures.second);
    benchmark::Shutdown();
    return 0;
}

}  // namespace vmrbench
