/*
 * Runs the simulator and the gateway as child processes for the benchmarks and measures their
 * processor time. Both constructors make their files with work_file() and start their program
 * through spawn(); the destructors stop it with end() before removing the files. A Simulator's
 * region is what a Gateway is given to share its memory, so the Simulator is built first. Setup
 * errors go to fail(), which exits the process.
 */
#include "gateway_processes.hpp"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "bench_board.hpp"

namespace vmrbench {

void fail(const std::string& what) {
    std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, what.c_str());
    std::exit(1);
}

double seconds_since(steady::time_point start) { return std::chrono::duration<double>(steady::now() - start).count(); }

std::string work_file(const char* stem) {
    std::string path = std::string(work_folder) + "/vmr-bench-" + stem + "-XXXXXX";
    // mkstemp writes the chosen name over the X's in place, so `path` then names the created,
    // empty file.
    const int fd = mkstemp(path.data());
    if (fd < 0) fail("cannot make a file in " + std::string(work_folder));
    close(fd);
    return path;
}

pid_t spawn(const std::vector<std::string>& argv, const std::string& memory, const std::string& log) {
    const pid_t pid = fork();
    if (pid < 0) fail("cannot fork");
    if (pid == 0) {
        // Covers exits through fail(), where std::exit runs no destructors of local objects and
        // end() is not reached.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        setenv("VMR_MEMORY", memory.c_str(), 1);
        // Without these two, a child started under systemd would inherit the parent's service
        // notification and watchdog settings.
        unsetenv("NOTIFY_SOCKET");
        unsetenv("WATCHDOG_USEC");
        const int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        // There is no O_CREAT: the log must already exist, as work_file() leaves it.
        const int err = log.empty() ? null : open(log.c_str(), O_WRONLY | O_TRUNC);
        dup2(err, 2);
        std::vector<char*> args;
        for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    return pid;
}

void end(pid_t pid) {
    // A pid of -1 would make kill() signal every process it may, and 0 its own process group.
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
}

Simulator::Simulator(const char* boards) : region(work_file("gateway-region")) {
    if (truncate(region.c_str(), 65536) != 0) fail("cannot size the region");
    pid = spawn({PROGRAM_vmrsim, "serve", "--memory", region, "--boards", boards}, region, "");
}

Simulator::~Simulator() {
    end(pid);
    unlink(region.c_str());
}

Gateway::Gateway(const std::string& text, const std::string& region)
    : config(work_file("gateway-config")), log(work_file("gateway-log")) {
    // The temporary stream closes at the end of this statement, so the text is written before
    // vmrgw starts.
    std::ofstream(config) << text;
    pid = spawn({PROGRAM_vmrgw, "--config", config}, region, log);
    const auto start = steady::now();
    for (;;) {
        const std::string text_so_far = log_text();
        const std::size_t on = text_so_far.find("on 127.0.0.1:");
        if (on != std::string::npos && text_so_far.find("vmrgw: ready\n") != std::string::npos) {
            // The searched text is 13 characters long, so atoi starts at the port's first digit.
            port = std::atoi(text_so_far.c_str() + on + 13);
            break;
        }
        if (waitpid(pid, nullptr, WNOHANG) == pid) fail("vmrgw ended: " + text_so_far);
        if (seconds_since(start) > 30) fail("vmrgw was not ready within 30 s: " + text_so_far);
        usleep(10000);
    }
}

Gateway::~Gateway() {
    end(pid);
    unlink(config.c_str());
    unlink(log.c_str());
}

std::string Gateway::log_text() const {
    std::ifstream file(log);
    std::stringstream content;
    content << file.rdbuf();
    return content.str();
}

double processor_ns(pid_t pid) {
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* folder = opendir(tasks.c_str());
    if (folder == nullptr) fail("cannot read " + tasks);
    double total = 0;
    while (const dirent* entry = readdir(folder)) {
        if (entry->d_name[0] == '.') continue;
        std::ifstream stat(tasks + "/" + entry->d_name + "/schedstat");
        double ns = 0;
        // A thread that ended since the listing fails to read and adds nothing.
        if (stat >> ns) total += ns;
    }
    closedir(folder);
    return total;
}

std::string allowed_cpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return "?";
    std::string text;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (!CPU_ISSET(cpu, &set)) continue;
        int last = cpu;
        while (last + 1 < CPU_SETSIZE && CPU_ISSET(last + 1, &set)) ++last;
        if (!text.empty()) text += ",";
        // Processors 0 to 3 and 8 give "0-3,8"; a run of one has no dash.
        text += std::to_string(cpu) + (last > cpu ? "-" + std::to_string(last) : "");
        cpu = last;
    }
    return text + " of " + std::to_string(sysconf(_SC_NPROCESSORS_ONLN));
}

}  // namespace vmrbench
