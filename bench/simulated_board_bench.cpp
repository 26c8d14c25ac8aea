// The simulated board against the least board there can be: a cmdlib::get_real_52 round
// trip answered by vmrsim (`vmrsim serve` on board 1's window, in a process of its own)
// beside the same round trip answered by the minimal binary board on board 0's window
// (BoardKind::binary_replying, in a process), in alternating batches of one run.
//
// Both boards are pinned to the same core, the board's, and the host to its own. Two
// boards that spin on one core would share it by time slices, so they take turns: before
// each batch the other board is stopped (SIGSTOP, and seen stopped) and this one goes on
// (SIGCONT) and is warmed up by a few round trips, all outside the batch's time.

#include <cstdio>
#include <cstdlib>

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "bench_board.hpp"
#include "cmdlib/cmdlib.hpp"

namespace {

constexpr int minimal_board = 0;
constexpr int simulated_board = 1;
constexpr std::uint32_t simulated_status = 0x1000 + vmrbench::status;

// vmrsim serving board 1 of the benchmark's region, pinned to the board's core.
struct SimulatedBoard {
    pid_t pid = -1;
};

SimulatedBoard start_vmrsim() {
    SimulatedBoard board;
    vmrbench::store(simulated_status, 0);
    board.pid = fork();
    if (board.pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        vmrbench::pin_to_bench_cpu(1);
        // VMR_BENCH_VMRSIM names another build of vmrsim to set beside the minimal board.
        const char* program = std::getenv("VMR_BENCH_VMRSIM");
        execl(program != nullptr && *program != '\0' ? program : PROGRAM_vmrsim, "vmrsim", "serve", "--memory",
              vmrbench::shared_region_path(), "--boards", "1", static_cast<char*>(nullptr));
        std::perror("vmrsim");
        _exit(127);
    }
    // vmrsim shows its STATUS (READY_FOR_DATA while idle) once its board has started.
    for (int wait = 0; wait < 5000 && vmrbench::load(simulated_status) == 0; ++wait) usleep(1000);
    if (vmrbench::load(simulated_status) == 0) {
        std::fprintf(stderr, "vmrsim serve did not start its board within 5 s\n");
        std::exit(1);
    }
    return board;
}

void stop_vmrsim(SimulatedBoard& board) {
    kill(board.pid, SIGCONT);
    kill(board.pid, SIGTERM);
    waitpid(board.pid, nullptr, 0);
}

// Stops `paused` and waits until it has stopped, then lets `going` go on and warms it up.
// A board stopped already (its batch comes second in this turn, and came first in the
// last) is left as it is: a second stop would bring no notice to wait for.
void take_turn(pid_t paused, pid_t going, int going_board, pid_t& stopped) {
    if (stopped != paused) {
        kill(paused, SIGSTOP);
        int status = 0;
        waitpid(paused, &status, WUNTRACED);
        stopped = paused;
    }
    kill(going, SIGCONT);
    for (int i = 0; i < 32; ++i) benchmark::DoNotOptimize(cmdlib::get_real_52(going_board, 1));
}

void vmrsim_get_real_52(benchmark::State& state) {
    vmrbench::RunningBoard minimal(vmrbench::BoardKind::binary_replying, vmrbench::Placement::process);
    SimulatedBoard simulated = start_vmrsim();
    const pid_t minimal_pid = minimal.process();
    pid_t stopped = -1;
    vmrbench::run_pair(
        state, [] { benchmark::DoNotOptimize(cmdlib::get_real_52(simulated_board, 1)); },
        [] { benchmark::DoNotOptimize(cmdlib::get_real_52(minimal_board, 1)); }, 256, 1.2,
        [&] { take_turn(minimal_pid, simulated.pid, simulated_board, stopped); },
        [&] { take_turn(simulated.pid, minimal_pid, minimal_board, stopped); });
    kill(minimal_pid, SIGCONT);
    stop_vmrsim(simulated);
}

// Placement 1 only: both boards are processes.
BENCHMARK(vmrsim_get_real_52)->Name("vmrsim_over_minimal_board_get_real_52_round_trip")->Arg(1)->UseRealTime();

}  // namespace

int main(int argc, char** argv) { return vmrbench::run_and_report_pairs(argc, argv); }
