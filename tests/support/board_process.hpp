// Running the real programs against a board played by another process.
//
// A RegionFile is a 64 KiB file in a private directory that stands for the board memory;
// a program gets it through VMR_MEMORY. A BoardProcess plays the board on it from a
// forked child, and records what it saw in a SharedLog that the test reads afterwards.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "support/temp_dir.hpp"

namespace vmrtest {

class RegionFile {
public:
    RegionFile();
    ~RegionFile();
    RegionFile(const RegionFile&) = delete;
    RegionFile& operator=(const RegionFile&) = delete;

    const std::string& path() const { return path_; }
    // The private directory it lies in, which goes with it.
    const std::filesystem::path& directory() const { return directory_.path(); }
    volatile std::uint8_t* bytes() const { return bytes_; }

private:
    TempDir directory_;
    std::string path_;
    volatile std::uint8_t* bytes_ = nullptr;
};

// Byte-wide, ordered access to a shared region from the test's own side.
std::uint8_t load(volatile std::uint8_t* region, std::uint32_t address);
void store(volatile std::uint8_t* region, std::uint32_t address, std::uint8_t value);

// An append-only byte log in memory shared between the test and its children.
class SharedLog {
public:
    explicit SharedLog(std::size_t capacity = 64u << 20);
    ~SharedLog();
    SharedLog(const SharedLog&) = delete;
    SharedLog& operator=(const SharedLog&) = delete;

    void append(const std::uint8_t* data, std::size_t size);
    void append(std::uint8_t byte) { append(&byte, 1); }
    std::vector<std::uint8_t> contents() const;

private:
    std::size_t capacity_;
    void* mapping_;
};

class BoardProcess {
public:
    using Serve = std::function<void(volatile std::uint8_t* region, SharedLog& log)>;
    // Forks a child that runs `serve` on the region until stop().
    BoardProcess(const RegionFile& region, Serve serve);
    ~BoardProcess();
    BoardProcess(const BoardProcess&) = delete;
    BoardProcess& operator=(const BoardProcess&) = delete;

    void stop();
    std::vector<std::uint8_t> log() const { return log_.contents(); }

private:
    SharedLog log_;
    pid_t pid_ = -1;
};

// The binary channel from the board's side: takes every packet of `board`, records it
// as its length byte followed by its bytes, places the reply that `answer` gives (none
// if empty) and frees the mailbox. Never returns.
using Answer = std::function<std::vector<std::uint8_t>(const std::vector<std::uint8_t>& packet)>;
[[noreturn]] void serve_packets(volatile std::uint8_t* region, int board, SharedLog& log, Answer answer);
// The packets recorded by serve_packets, in order.
std::vector<std::vector<std::uint8_t>> packets_in(const std::vector<std::uint8_t>& log);

// A reply of two echo bytes and a double.
std::vector<std::uint8_t> real_reply(const std::vector<std::uint8_t>& packet, double value);

struct RunResult {
    int exit_code = -1;  // 128 + signal when killed
    std::string out;
    std::string err;
    bool timed_out = false;
};

// Runs a program with VMR_MEMORY naming `region_path` (unset if empty), `input` on
// standard input, and standard output and error captured. At `limit` it is sent
// `limit_signal` (SIGKILL by default); after any other signal it gets five seconds to
// end by itself before it is killed. With `signal_when`, asked every few milliseconds,
// the program is sent `limit_signal` as soon as it gives true (not a time-out), so that
// a test signals once the state it checks has come, however long that takes.
RunResult run_program(const std::vector<std::string>& argv, const std::string& region_path,
                      const std::string& input = {}, std::chrono::milliseconds limit = std::chrono::seconds(60),
                      int limit_signal = SIGKILL, const std::function<bool()>& signal_when = {});

// Bytes as "15 21 00 ..." for readable failures; a string's characters as bytes.
std::string hex(const std::vector<std::uint8_t>& bytes);
std::string hex(std::string_view bytes);
std::vector<std::uint8_t> bytes_of(std::initializer_list<int> values);

}  // namespace vmrtest
