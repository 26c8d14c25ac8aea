// The gateway against the least a Modbus server can do: a bare libmodbus server (its own
// process, one select loop, every register in memory) is the floor. vmrgw runs as the
// program it is, on vmrsim serve, and both answer the same libmodbus clients of this
// process, in alternating batches of one run:
// - a read of 10 input registers, one client: p50 beside the floor's;
// - the same read from 16 clients at once: total requests per second beside the floor's;
// - a write of a float64 point (ax_real_15): p50 beside the floor's write p50 plus a
//   checked ax_real_15 round trip on another board of the same vmrsim, made here;
// - 16 boards with 4 points each polled every 50 ms and no client: the gateway's time on
//   the processor, as a share of one core.
// Every process is left to the scheduler (no pinning): the gateway is a service among
// others on its machine.

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <modbus/modbus.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "bench_board.hpp"
#include "gateway_processes.hpp"
#include "cmdlib/checked.hpp"

namespace {

using clock_type = vmrbench::steady;
using vmrbench::end;
using vmrbench::fail;
using vmrbench::Gateway;
using vmrbench::processor_ns;
using vmrbench::seconds_since;
using vmrbench::Simulator;

constexpr int read_first = 100;  // two float64 points and a float32: 10 registers
constexpr int read_count = 10;
constexpr int write_first = 1000;  // axis1/move, float64
constexpr int clients = 16;
constexpr int gateway_board = 0;
constexpr int direct_board = 1;  // the checked round trip, beside the gateway's board

double median(std::vector<double> samples) {
    if (samples.empty()) return 0;
    std::nth_element(samples.begin(), samples.begin() + static_cast<long>(samples.size() / 2), samples.end());
    return samples[samples.size() / 2];
}

// The floor: libmodbus's own server loop over a mapping in memory, in a process of its
// own as the gateway is, one select loop for every client.
struct FloorServer {
    pid_t pid = -1;
    int port = 0;
    FloorServer() {
        int ports[2];
        if (pipe(ports) != 0) fail("cannot make a pipe");
        pid = fork();
        if (pid == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            close(ports[0]);
            serve(ports[1]);
            _exit(0);
        }
        close(ports[1]);
        if (read(ports[0], &port, sizeof port) != sizeof port) fail("the floor server did not start");
        close(ports[0]);
    }
    ~FloorServer() { end(pid); }

    static void serve(int tell) {
        modbus_t* context = modbus_new_tcp("127.0.0.1", 0);
        modbus_mapping_t* mapping = modbus_mapping_new(0, 0, 2000, 200);
        const int listener = modbus_tcp_listen(context, 32);
        if (context == nullptr || mapping == nullptr || listener < 0) _exit(1);
        for (int i = 0; i < read_count; ++i) mapping->tab_input_registers[read_first + i] = static_cast<uint16_t>(i);
        sockaddr_in bound{};
        socklen_t size = sizeof bound;
        getsockname(listener, reinterpret_cast<sockaddr*>(&bound), &size);
        const int port = ntohs(bound.sin_port);
        (void)!write(tell, &port, sizeof port);
        close(tell);
        fd_set open_ones;
        FD_ZERO(&open_ones);
        FD_SET(listener, &open_ones);
        int highest = listener;
        std::uint8_t request[MODBUS_TCP_MAX_ADU_LENGTH];
        for (;;) {
            fd_set ready = open_ones;
            if (select(highest + 1, &ready, nullptr, nullptr, nullptr) < 0) {
                if (errno == EINTR) continue;
                _exit(1);
            }
            for (int fd = 0; fd <= highest; ++fd) {
                if (!FD_ISSET(fd, &ready)) continue;
                if (fd == listener) {
                    const int client = accept(listener, nullptr, nullptr);
                    if (client < 0) continue;
                    const int on = 1;
                    setsockopt(client, IPPROTO_TCP, 1 /* TCP_NODELAY */, &on, sizeof on);
                    FD_SET(client, &open_ones);
                    highest = std::max(highest, client);
                    continue;
                }
                modbus_set_socket(context, fd);
                const int length = modbus_receive(context, request);
                if (length > 0) {
                    modbus_reply(context, request, length, mapping);
                } else if (length < 0) {
                    close(fd);
                    FD_CLR(fd, &open_ones);
                }
            }
        }
    }
};

modbus_t* connect_to(int port) {
    modbus_t* client = modbus_new_tcp("127.0.0.1", port);
    if (client == nullptr || modbus_connect(client) != 0) fail("cannot connect to port " + std::to_string(port));
    modbus_set_slave(client, 1);
    modbus_set_response_timeout(client, 5, 0);
    return client;
}

void disconnect(modbus_t* client) {
    modbus_close(client);
    modbus_free(client);
}

// One request's time, in ns; a failure ends the benchmark.
template <typename Request>
double timed(Request request, const char* what) {
    const auto start = clock_type::now();
    if (!request()) fail(std::string(what) + " failed: " + modbus_strerror(errno));
    return std::chrono::duration<double, std::nano>(clock_type::now() - start).count();
}

bool read_10(modbus_t* client) {
    std::uint16_t registers[read_count];
    return modbus_read_input_registers(client, read_first, read_count, registers) == read_count;
}

bool write_move(modbus_t* client) {
    // A move of 0: the axis stays where it is, however many are sent.
    const std::uint16_t zero[4] = {0, 0, 0, 0};
    return modbus_write_registers(client, write_first, 4, zero) == 4;
}

const char* gateway_file = R"([gateway]
wait_limit_ms = 1000

[modbus]
listen = "127.0.0.1:0"
write_from = ["127.0.0.1/32"]
max_connections_per_address = 16   # the 16 clients, all from this process

[[board]]
number = 0

  [[board.point]]
  name = "axis1/position"
  read = "get_real_52"
  axis = 1
  every_ms = 50
  register = 100

  [[board.point]]
  name = "axis1/measured"
  read = "get_real_59"
  axis = 1
  every_ms = 50
  register = 104

  [[board.point]]
  name = "axis2/position"
  read = "get_real_52"
  axis = 2
  type = "float32"
  every_ms = 50
  register = 108

  [[board.point]]
  name = "axis1/move"
  write = "ax_real_15"
  axis = 1
  register = 1000
)";

// Everything of the run that the three client figures share.
struct Served {
    Simulator simulator{"0,1"};
    Gateway gateway{gateway_file, simulator.region};
    FloorServer floor;
    Served() {
        // The gateway's values are fresh once its polls have answered.
        modbus_t* client = connect_to(gateway.port);
        const auto start = clock_type::now();
        while (!read_10(client)) {
            if (seconds_since(start) > 30) fail("the gateway's reads never answered");
            usleep(10000);
        }
        disconnect(client);
    }
};

void read_one_client(benchmark::State& state) {
    Served served;
    modbus_t* gateway = connect_to(served.gateway.port);
    modbus_t* floor = connect_to(served.floor.port);
    std::vector<double> gateway_ns, floor_ns;
    constexpr int batch = 200;
    for (auto _ : state) {
        for (int turn = 0; turn < 20; ++turn) {
            // Each goes first in turn.
            for (int side = 0; side < 2; ++side) {
                const bool gateway_side = (side == 0) == (turn % 2 == 0);
                for (int i = 0; i < batch; ++i) {
                    if (gateway_side)
                        gateway_ns.push_back(timed([&] { return read_10(gateway); }, "a read from the gateway"));
                    else
                        floor_ns.push_back(timed([&] { return read_10(floor); }, "a read from the floor"));
                }
            }
        }
    }
    disconnect(gateway);
    disconnect(floor);
    state.counters["library_ns"] = median(gateway_ns);
    state.counters["raw_ns"] = median(floor_ns);
    state.counters["ratio"] = median(gateway_ns) / median(floor_ns);
    state.counters["goal"] = 1.2;
    state.SetLabel("p50, processes");
}

// Total requests per second of `count` clients reading at once for `seconds`.
double throughput(const std::vector<modbus_t*>& connections, double seconds) {
    std::atomic<bool> go{false};
    std::atomic<long> done{0};
    std::vector<std::thread> threads;
    const auto deadline_after = std::chrono::duration<double>(seconds);
    for (modbus_t* connection : connections)
        threads.emplace_back([&, connection] {
            while (!go.load()) std::this_thread::yield();
            const auto deadline = clock_type::now() + deadline_after;
            long mine = 0;
            while (clock_type::now() < deadline) {
                if (!read_10(connection)) fail(std::string("a read failed: ") + modbus_strerror(errno));
                ++mine;
            }
            done += mine;
        });
    const auto start = clock_type::now();
    go = true;
    for (std::thread& thread : threads) thread.join();
    return static_cast<double>(done.load()) / seconds_since(start);
}

void read_16_clients(benchmark::State& state) {
    Served served;
    std::vector<modbus_t*> gateway, floor;
    for (int i = 0; i < clients; ++i) {
        gateway.push_back(connect_to(served.gateway.port));
        floor.push_back(connect_to(served.floor.port));
    }
    std::vector<double> gateway_rate, floor_rate;
    for (auto _ : state) {
        for (int turn = 0; turn < 6; ++turn) {
            if (turn % 2 == 0) {
                gateway_rate.push_back(throughput(gateway, 0.5));
                floor_rate.push_back(throughput(floor, 0.5));
            } else {
                floor_rate.push_back(throughput(floor, 0.5));
                gateway_rate.push_back(throughput(gateway, 0.5));
            }
        }
    }
    for (int i = 0; i < clients; ++i) {
        disconnect(gateway[static_cast<std::size_t>(i)]);
        disconnect(floor[static_cast<std::size_t>(i)]);
    }
    const double gateway_per_s = median(gateway_rate), floor_per_s = median(floor_rate);
    state.counters["cost"] = gateway_per_s / floor_per_s;
    state.counters["cost_goal"] = -0.8;
    char label[160];
    std::snprintf(label, sizeof label, "gateway/floor requests per second, %.0f/s beside %.0f/s (medians of 6)",
                  gateway_per_s, floor_per_s);
    state.SetLabel(label);
}

void write_one_client(benchmark::State& state) {
    Served served;
    setenv("VMR_MEMORY", served.simulator.region.c_str(), 1);
    cmdlib::checked::set_wait_limit(std::chrono::milliseconds(1000));
    // The round trip: the packet handed over, then the board seen to have taken it (its
    // mailbox free again), as the gateway's next call on the board will wait for.
    auto checked_move = [] {
        std::uint8_t nothing[1];
        std::int16_t copied = 0;
        return cmdlib::checked::ax_real_15(direct_board, 1, 0.0) == cmdlib::Status::ok &&
               cmdlib::checked::receive_reply(direct_board, nothing, 0, copied) == cmdlib::Status::ok;
    };
    for (int i = 0; i < 100; ++i)
        if (!checked_move()) fail("a checked ax_real_15 on vmrsim's board 1 failed");
    modbus_t* gateway = connect_to(served.gateway.port);
    modbus_t* floor = connect_to(served.floor.port);
    std::vector<double> gateway_ns, floor_ns, checked_ns;
    // Batches of each in turn, each first in turn, so that what one leaves running (the
    // gateway's threads stay awake a while after a write) does not fall on another.
    constexpr int batch = 100;
    for (auto _ : state) {
        for (int turn = 0; turn < 30; ++turn) {
            for (int side = 0; side < 3; ++side) {
                const int which = (side + turn) % 3;
                for (int i = 0; i < batch; ++i) {
                    if (which == 0)
                        gateway_ns.push_back(timed([&] { return write_move(gateway); }, "a write to the gateway"));
                    else if (which == 1)
                        floor_ns.push_back(timed([&] { return write_move(floor); }, "a write to the floor"));
                    else
                        checked_ns.push_back(timed(checked_move, "a checked ax_real_15"));
                }
                usleep(1000);  // the last batch's threads asleep again
            }
        }
    }
    disconnect(gateway);
    disconnect(floor);
    const double least = median(floor_ns) + median(checked_ns);
    state.counters["library_ns"] = median(gateway_ns);
    state.counters["raw_ns"] = least;
    state.counters["ratio"] = median(gateway_ns) / least;
    state.counters["goal"] = 1.2;
    char label[96];
    std::snprintf(label, sizeof label, "p50; raw: floor %.0f + checked %.0f", median(floor_ns), median(checked_ns));
    state.SetLabel(label);
}

std::string sixteen_boards_file() {
    std::string text = "[gateway]\nwait_limit_ms = 1000\n\n[modbus]\nlisten = \"127.0.0.1:0\"\n";
    for (int board = 0; board < 16; ++board) {
        text += "\n[[board]]\nnumber = " + std::to_string(board) + "\n";
        for (int axis = 1; axis <= 4; ++axis)
            text += "  [[board.point]]\n  name = \"axis" + std::to_string(axis) +
                    "/position\"\n  read = \"get_real_52\"\n  axis = " + std::to_string(axis) +
                    "\n  every_ms = 50\n  register = " + std::to_string(100 + 4 * axis) + "\n";
    }
    return text;
}

void idle_cost(benchmark::State& state) {
    Simulator simulator("0-15");
    Gateway gateway(sixteen_boards_file(), simulator.region);
    double share = 0;
    for (auto _ : state) {
        sleep(1);  // every board polled for a while
        const double before = processor_ns(gateway.pid);
        const auto start = clock_type::now();
        sleep(10);
        share = (processor_ns(gateway.pid) - before) / (seconds_since(start) * 1e9) * 100;
    }
    state.counters["cost"] = share;
    state.counters["cost_goal"] = 3.0;
    state.SetLabel("% of a core, over 10 s");
}

BENCHMARK(read_one_client)
    ->Name("gateway_over_libmodbus_floor_read_10_registers_one_client")
    ->Iterations(1)
    ->UseRealTime();
BENCHMARK(write_one_client)
    ->Name("gateway_over_floor_plus_checked_ax_real_15_write_one_client")
    ->Iterations(1)
    ->UseRealTime();
BENCHMARK(read_16_clients)->Name("gateway_over_floor_read_10_registers_16_clients")->Iterations(1)->UseRealTime();
BENCHMARK(idle_cost)->Name("gateway_16_boards_4_points_every_50_ms_no_client")->Iterations(1)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    return vmrbench::run_and_report_pairs(argc, argv);
}
