/*
 * Plays a board in a forked child and runs a program against it, with a mapped file as the memory
 * between them. The host puts a packet in a window's mailbox at 0x900; the child logs it, places a
 * reply at 0xA00 and then clears 0x900. In both directions the length byte is written last,
 * because a nonzero length tells the other side that the bytes are there. The log lives in memory
 * shared across the fork, so the test can still read it after the child has gone.
 */
#include "support/board_process.hpp"

#include "support/board_pace.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <bit>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vmrtest {
namespace {

// Room for 16 windows of 4096 bytes, so board numbers run from 0 to 15.
constexpr std::size_t region_size = 0x10000;

// Follows the shell's convention for a death by signal: SIGINT, which is 2, gives 130.
int exit_code_of(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

}  // namespace

// directory_ is declared before path_, so the directory exists when the path is built from it.
// ftruncate fills the new file with zeros, which leaves every mailbox empty at the start, and the
// mapping outlives the closed descriptor.
RegionFile::RegionFile() : path_((directory_.path() / "region").string()) {
    const int fd = open(path_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 || ftruncate(fd, region_size) != 0) std::abort();
    void* mapped = mmap(nullptr, region_size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (mapped == MAP_FAILED) std::abort();
    close(fd);
    bytes_ = static_cast<volatile std::uint8_t*>(mapped);
}

RegionFile::~RegionFile() { munmap(const_cast<std::uint8_t*>(bytes_), region_size); }

// The acquire pairs with the release in store: whoever sees a new length byte also sees the bytes
// stored before it.
std::uint8_t load(volatile std::uint8_t* region, std::uint32_t address) {
    return __atomic_load_n(region + address, __ATOMIC_ACQUIRE);
}

void store(volatile std::uint8_t* region, std::uint32_t address, std::uint8_t value) {
    __atomic_store_n(region + address, value, __ATOMIC_RELEASE);
}

// Layout: a 64-bit count of bytes used, then the bytes.
SharedLog::SharedLog(std::size_t capacity) : capacity_(capacity) {
    // The mapping must be made before the fork to be shared with the child. MAP_NORESERVE keeps
    // the large default capacity cheap, as pages are taken only when touched.
    mapping_ = mmap(nullptr, capacity_ + 8, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (mapping_ == MAP_FAILED) std::abort();
}

SharedLog::~SharedLog() { munmap(mapping_, capacity_ + 8); }

// Meant for one writer at a time: the start is read and the new count stored in separate steps.
// The count is stored after the copy, so contents never includes bytes that are still being
// written.
void SharedLog::append(const std::uint8_t* data, std::size_t size) {
    auto* used = static_cast<std::uint64_t*>(mapping_);
    auto* bytes = static_cast<std::uint8_t*>(mapping_) + 8;
    const std::uint64_t start = __atomic_load_n(used, __ATOMIC_RELAXED);
    if (start + size > capacity_) std::abort();
    std::memcpy(bytes + start, data, size);
    __atomic_store_n(used, start + size, __ATOMIC_RELEASE);
}

std::vector<std::uint8_t> SharedLog::contents() const {
    const auto* used = static_cast<const std::uint64_t*>(mapping_);
    const auto* bytes = static_cast<const std::uint8_t*>(mapping_) + 8;
    const std::uint64_t size = __atomic_load_n(used, __ATOMIC_ACQUIRE);
    return {bytes, bytes + size};
}

BoardProcess::BoardProcess(const RegionFile& region, Serve serve) {
    // Empties the stdio buffers first, or the child would inherit pending output and could print
    // it again.
    std::fflush(nullptr);
    pid_ = fork();
    if (pid_ < 0) std::abort();
    if (pid_ == 0) {
        // The board goes when the test does, even if the test dies before stop().
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        serve(region.bytes(), log_);
        // Ends the child here, without running the rest of the test or its destructors, which
        // would remove the region's directory under the parent.
        _exit(0);
    }
}

BoardProcess::~BoardProcess() { stop(); }

// Can be called again, as the destructor does: pid_ is -1 after the first time. A child that has
// already ended is still reaped here.
void BoardProcess::stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
}

// Board 2, for example, has its window at 0x2000, its packet length at 0x2900 and its reply length
// at 0x2A00.
void serve_packets(volatile std::uint8_t* region, int board, SharedLog& log, Answer answer) {
    const std::uint32_t window = static_cast<std::uint32_t>(board) * 4096u;
    BoardPace pace(region + window + 0x900);
    for (;;) {
        // The watch has to start before the mailbox is read; otherwise a packet arriving between
        // the two could be missed by the sleep in after_pass.
        pace.before_pass();
        const std::uint8_t count = load(region, window + 0x900);
        if (count == 0) {
            pace.after_pass(false);
            continue;
        }
        std::vector<std::uint8_t> packet(count);
        for (std::uint32_t i = 0; i < count; ++i) packet[i] = load(region, window + 0x901 + i);
        log.append(count);
        log.append(packet.data(), packet.size());
        const std::vector<std::uint8_t> reply = answer(packet);
        if (!reply.empty()) {
            for (std::uint32_t i = 0; i < reply.size(); ++i) store(region, window + 0xA01 + i, reply[i]);
            store(region, window + 0xA00, static_cast<std::uint8_t>(reply.size()));
        }
        // Cleared last, so that by the time the host finds the mailbox free, the packet is logged
        // and its reply is in place.
        store(region, window + 0x900, 0);
        pace.after_pass(true);
    }
}

// Needs a log of whole records. The bytes 02 15 21 01 07 give the packets 15 21 and 07, with i
// going from 0 to 3 to 5.
std::vector<std::vector<std::uint8_t>> packets_in(const std::vector<std::uint8_t>& log) {
    std::vector<std::vector<std::uint8_t>> packets;
    for (std::size_t i = 0; i < log.size();) {
        const std::size_t count = log[i];
        packets.emplace_back(log.begin() + static_cast<std::ptrdiff_t>(i + 1),
                             log.begin() + static_cast<std::ptrdiff_t>(i + 1 + count));
        i += 1 + count;
    }
    return packets;
}

// Puts the double's lowest byte first, so 1.0 ends the reply with F0 3F after six zero bytes. A
// packet of fewer than two bytes makes at() throw.
std::vector<std::uint8_t> real_reply(const std::vector<std::uint8_t>& packet, double value) {
    std::vector<std::uint8_t> reply{packet.at(0), packet.at(1)};
    const auto bits = std::bit_cast<std::uint64_t>(value);
    for (int i = 0; i < 8; ++i) reply.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
    return reply;
}

RunResult run_program(const std::vector<std::string>& argv, const std::string& region_path, const std::string& input,
                      std::chrono::milliseconds limit, int limit_signal, const std::function<bool()>& signal_when) {
    int in_pipe[2], out_pipe[2], err_pipe[2];
    // The program keeps only the dup2 copies, which do not carry O_CLOEXEC. If it also kept the
    // write end of its own input, it would never see that input end.
    if (pipe2(in_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0)
        std::abort();
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid < 0) std::abort();
    if (pid == 0) {
        dup2(in_pipe[0], STDIN_FILENO);
        dup2(out_pipe[1], STDOUT_FILENO);
        dup2(err_pipe[1], STDERR_FILENO);
        // An earlier setenv in the test process would otherwise reach the program through the
        // inherited environment.
        if (region_path.empty())
            unsetenv("VMR_MEMORY");
        else
            setenv("VMR_MEMORY", region_path.c_str(), 1);
        std::vector<char*> args;
        for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        std::perror("execv");
        _exit(127);
    }
    close(in_pipe[0]);
    // While the parent held these write ends, its reads would never report the end of the output.
    close(out_pipe[1]);
    close(err_pipe[1]);

    RunResult result;
    // Standard input goes from a thread of its own so that a program that never reads
    // it, or writes much before it does, cannot block the test.
    std::thread feeder([fd = in_pipe[1], &input] {
        // A program may end without reading all its input; the write then fails and ends the loop
        // instead of killing the test. The setting holds for the whole test process.
        signal(SIGPIPE, SIG_IGN);
        std::size_t done = 0;
        while (done < input.size()) {
            const ssize_t n = write(fd, input.data() + done, input.size() - done);
            if (n <= 0) break;
            done += static_cast<std::size_t>(n);
        }
        close(fd);
    });

    auto deadline = std::chrono::steady_clock::now() + limit;
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    int open_streams = 2;
    bool signalled = false;
    while (open_streams > 0) {
        if (signal_when && !signalled && signal_when()) {
            signalled = true;
            kill(pid, limit_signal);
            deadline = std::min(deadline, std::chrono::steady_clock::now() + std::chrono::seconds(5));
        }
        auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // With a 1500 ms limit and SIGINT, the signal goes out at 1500 ms and SIGKILL follows
        // about 5 s later if a stream is still open. With SIGKILL as the limit signal, the first
        // expiry ends the loop.
        if (left.count() <= 0) {
            if (!result.timed_out && limit_signal != SIGKILL) {
                result.timed_out = true;
                kill(pid, limit_signal);
                deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
                continue;
            }
            result.timed_out = true;
            kill(pid, SIGKILL);
            break;
        }
        // Caps the poll so that signal_when is asked again within about 5 ms even when the program
        // is silent.
        if (signal_when && !signalled) left = std::min(left, std::chrono::milliseconds(5));
        if (poll(fds, 2, static_cast<int>(left.count())) < 0 && errno != EINTR) break;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            char buffer[4096];
            const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<std::size_t>(n));
            } else {
                close(fds[i].fd);
                // poll skips negative descriptors, and the cleanup below uses the same mark to
                // avoid closing twice.
                fds[i].fd = -1;
                --open_streams;
            }
        }
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    for (const pollfd& fd : fds)
        if (fd.fd >= 0) close(fd.fd);
    // The thread refers to the caller's input, so it must finish before this returns.
    feeder.join();
    result.exit_code = exit_code_of(status);
    return result;
}

std::string hex(const std::vector<std::uint8_t>& bytes) {
    return hex(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::string hex(std::string_view bytes) {
    std::string text;
    char piece[4];
    for (const char byte : bytes) {
        // Without the cast a byte such as E9 could be negative as a char and print as FFFFFFE9,
        // cut short by the four-character buffer.
        std::snprintf(piece, sizeof piece, "%02X ", static_cast<unsigned char>(byte));
        text += piece;
    }
    if (!text.empty()) text.pop_back();
    return text;
}

std::vector<std::uint8_t> bytes_of(std::initializer_list<int> values) {
    std::vector<std::uint8_t> bytes;
    for (int value : values) bytes.push_back(static_cast<std::uint8_t>(value));
    return bytes;
}

}  // namespace vmrtest
