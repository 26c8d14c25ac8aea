// The character channel, through the real console tools: loader sending a large load
// file to a board that empties CHAR_IN at once, and loader showing what a board sends,
// each beside a raw handshake of one byte each way over the same mapping; and the peak
// resident size of loader and control with a small and a very large input, which stays
// the same because both stream their files.

#include <array>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "bench_board.hpp"
#include "platform/poll_pace.hpp"

namespace {

using vmrbench::load;
using vmrbench::store;

using vmrbench::char_in, vmrbench::char_out, vmrbench::status, vmrbench::ready_for_data;

using vmrbench::work_folder;

struct Finished {
    int status;
    long peak_rss_kib;
};

// The high-water mark of the program's resident size, from /proc while it runs: the
// rusage of a child would also count what the parent had mapped before the exec.
long resident_high_water_kib(pid_t pid) {
    const std::string path = "/proc/" + std::to_string(pid) + "/status";
    std::FILE* status_file = std::fopen(path.c_str(), "r");
    if (status_file == nullptr) return 0;
    char line[256];
    long kib = 0;
    while (std::fgets(line, sizeof line, status_file) != nullptr)
        if (std::sscanf(line, "VmHWM: %ld kB", &kib) == 1) break;
    std::fclose(status_file);
    return kib;
}

// Runs a program in the work folder with standard input and output on /dev/null and
// waits for it, watching its peak resident size.
Finished run(const std::vector<std::string>& argv) {
    const pid_t pid = vmrbench::start_in_work_folder(argv);
    long peak = 0;
    int wait_status = 0;
    for (;;) {
        // Looked at before the wait, so that the last look is of the running program.
        const long now = resident_high_water_kib(pid);
        if (now > peak) peak = now;
        const pid_t ended = waitpid(pid, &wait_status, WNOHANG);
        if (ended == pid) break;
        if (ended < 0) std::abort();
        usleep(2000);
    }
    if (!WIFEXITED(wait_status) || WEXITSTATUS(wait_status) != 0) {
        std::fprintf(stderr, "%s did not end normally (status %d)\n", argv[0].c_str(), wait_status);
        std::abort();
    }
    return {wait_status, peak};
}

// One byte each way: the host places a byte when CHAR_IN is empty and the board is
// ready for data; the board takes it.
void raw_send(const std::string& bytes) {
    for (char byte : bytes) {
        vmrbench::spin_until([] { return load(char_in) == 0 && (load(status) & ready_for_data) != 0; });
        store(char_in, static_cast<std::uint8_t>(byte));
    }
    vmrbench::spin_until([] { return load(char_in) == 0; });
}

// raw_send with every wait paced as the tools' loops pace theirs (one pace kept across
// the waits, begun anew after each byte): what pacing costs a board that takes at once.
void paced_send(const std::string& bytes) {
    platform::PollPace pace;
    for (char byte : bytes) {
        while (!(load(char_in) == 0 && (load(status) & ready_for_data) != 0)) platform::pace_poll(pace);
        store(char_in, static_cast<std::uint8_t>(byte));
        platform::restart_pace(pace);
    }
    while (load(char_in) != 0) platform::pace_poll(pace);
}

// Takes `count` characters from CHAR_OUT and shows none of them.
void raw_take(std::uint32_t count) {
    while (count > 0) {
        vmrbench::spin_until([] { return load(char_out) != 0; });
        store(char_out, 0);
        --count;
    }
}

void per_character(benchmark::State& state, std::size_t characters) {
    for (const char* cores : {"", "close_", "far_"})
        for (const char* figure : {"library_ns", "raw_ns"}) {
            const std::string name = std::string(cores) + figure;
            if (state.counters.count(name)) state.counters[name] = state.counters[name] / characters;
        }
    state.counters["library_chars_per_s"] = 1e9 / state.counters["library_ns"];
    state.counters["raw_chars_per_s"] = 1e9 / state.counters["raw_ns"];
}

constexpr std::size_t load_size = 1u << 20;

void loader_send(benchmark::State& state) {
    vmrbench::RunningBoard board(vmrbench::BoardKind::character_sink, vmrbench::placement_of(state));
    const std::string text = vmrbench::plot_text(load_size);
    const std::string path = vmrbench::file_in_work_folder(text);
    const std::string sent = text + '\x1A';
    vmrbench::run_pair(
        state,
        [&] {
            run({PROGRAM_loader, path});
        },
        [&] { raw_send(sent); }, 1, 1.25);  // at least 0.8 of the raw throughput
    per_character(state, sent.size());
    unlink((std::string(work_folder) + "/" + path).c_str());
}

void paced_character_waits(benchmark::State& state) {
    vmrbench::RunningBoard board(vmrbench::BoardKind::character_sink, vmrbench::placement_of(state));
    const std::string sent = vmrbench::plot_text(1u << 16);
    vmrbench::run_pair(
        state, [&] { paced_send(sent); }, [&] { raw_send(sent); }, 1, 1.05);
    per_character(state, sent.size());
}

constexpr std::uint32_t shown_count = 1u << 18;

void loader_show(benchmark::State& state) {
    vmrbench::RunningBoard board(vmrbench::BoardKind::character_source, vmrbench::placement_of(state));
    vmrbench::run_pair(
        state,
        [] {
            vmrbench::set_characters_to_send(shown_count);
            run({PROGRAM_loader});
        },
        [] {
            vmrbench::set_characters_to_send(shown_count);
            raw_take(shown_count);
        },
        1);
    per_character(state, shown_count);
}

// A run of a program is long and its start is noisy: more time gives more pairs.
VMRBENCH_PAIR(loader_send, "loader_load_file_to_board")->MinTime(3.0);
VMRBENCH_PAIR(loader_show, "loader_board_characters_shown")->MinTime(3.0);
VMRBENCH_PAIR(paced_character_waits, "paced_waits_over_pure_spin_per_character");

// A named pipe in the work folder, fed from a thread, so that a gigabyte of input needs
// no disk.
struct FedPipe {
    std::string name;
    std::string path;
    std::thread feeder;
};

FedPipe feed_pipe(std::size_t size, std::string line) {
    const std::string name = "vmr-bench-pipe-" + std::to_string(getpid());
    FedPipe pipe{name, std::string(work_folder) + "/" + name, {}};
    unlink(pipe.path.c_str());
    if (mkfifo(pipe.path.c_str(), 0600) != 0) std::abort();
    pipe.feeder = std::thread([path = pipe.path, size, line] {
        const int fd = open(path.c_str(), O_WRONLY);
        if (fd < 0) std::abort();
        std::string block;
        while (block.size() < (1u << 16)) block += line;
        std::size_t left = size;
        while (left > 0) {
            const std::size_t piece = left < block.size() ? left : block.size();
            const ssize_t written = write(fd, block.data(), piece);
            if (written <= 0) break;
            left -= static_cast<std::size_t>(written);
        }
        close(fd);
    });
    return pipe;
}

// Peak resident size of a tool reading an input of state.range(1) MiB.
void peak_memory(benchmark::State& state, bool loader) {
    const std::size_t size = static_cast<std::size_t>(state.range(1)) << 20;
    vmrbench::RunningBoard board(vmrbench::BoardKind::character_sink, vmrbench::Placement::thread);
    long peak = 0;
    for (auto _ : state) {
        FedPipe pipe = feed_pipe(size, loader ? "PU1200,3400;PD5600,7800;\r\n" : "MOVE 1 1000\r\n");
        const Finished finished = loader ? run({PROGRAM_loader, pipe.name}) : run({PROGRAM_control, "/T", pipe.name});
        pipe.feeder.join();
        unlink(pipe.path.c_str());
        peak = finished.peak_rss_kib;
    }
    state.counters["input_MiB"] = static_cast<double>(state.range(1));
    state.counters["peak_rss_KiB"] = static_cast<double>(peak);
}

void loader_memory(benchmark::State& state) { peak_memory(state, true); }
void control_memory(benchmark::State& state) { peak_memory(state, false); }

// Sizes in MiB: VMR_BENCH_LARGE_MIB sets the large one (1024 by default).
long large_input_mib() {
    const char* large = std::getenv("VMR_BENCH_LARGE_MIB");
    return large != nullptr ? std::atol(large) : 1024;
}

const bool registered_memory = [] {
    for (auto* function : {&loader_memory, &control_memory}) {
        const char* name = function == &loader_memory ? "loader_peak_memory" : "control_peak_memory";
        benchmark::RegisterBenchmark(name, function)
            ->Args({0, 1})
            ->Args({0, large_input_mib()})
            ->Iterations(1)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
    }
    return true;
}();

}  // namespace

int main(int argc, char** argv) {
    // The programs run here reach the benchmark's region as a user's would: through
    // their VMR_MEMORY.
    setenv("VMR_MEMORY", vmrbench::shared_region_path(), 1);
    return vmrbench::run_and_report_pairs(argc, argv);
}
