// What the gateway's benchmarks share: vmrsim serve and vmrgw run as the programs they
// are, each in a process of its own on a region file of the work folder, and their time
// on a processor.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include <sys/types.h>

namespace vmrbench {

using steady = std::chrono::steady_clock;

// Says what went wrong on standard error and ends the benchmark (exit code 1).
[[noreturn]] void fail(const std::string& what);

double seconds_since(steady::time_point start);

// A file of its own in the work folder, removed by its owner at the end.
std::string work_file(const char* stem);

// Starts `argv` with VMR_MEMORY set to `memory`, standard error to `log` (empty: none);
// it ends with this process.
pid_t spawn(const std::vector<std::string>& argv, const std::string& memory, const std::string& log);
// SIGTERM, then waits for it.
void end(pid_t pid);

// vmrsim serve on a region file of its own, boards `boards` ("0,1", "0-15").
struct Simulator {
    std::string region;
    pid_t pid = -1;
    explicit Simulator(const char* boards);
    ~Simulator();
    Simulator(const Simulator&) = delete;
    Simulator& operator=(const Simulator&) = delete;
};

// vmrgw on a file holding `text`, its log in a file, ready (its log says so) once
// constructed; `port` is its Modbus port, read from its start line.
struct Gateway {
    std::string config;
    std::string log;
    pid_t pid = -1;
    int port = 0;
    Gateway(const std::string& text, const std::string& region);
    ~Gateway();
    Gateway(const Gateway&) = delete;
    Gateway& operator=(const Gateway&) = delete;
    std::string log_text() const;
};

// A process's threads' time on a processor so far, in ns (each thread's schedstat).
double processor_ns(pid_t pid);

// The processors this process may run on, as "9-11" (for a figure's placement).
std::string allowed_cpus();

}  // namespace vmrbench
