// A fake board memory for unit tests: 64 KiB of plain bytes behind the platform's test
// hooks, a log of every access the code under test makes, reads that can be scripted,
// and an optional reaction to writes that plays the board.
//
// Its storage is reserved up front, so that code under test can be checked for
// allocations while it runs against the fake.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <numeric>
#include <ostream>
#include <vector>

namespace vmrtest {

struct Access {
    bool is_read;
    std::uint32_t address;  // in the region: board n's window starts at n * 4096
    std::uint8_t value;
    friend bool operator==(const Access&, const Access&) = default;
};
std::ostream& operator<<(std::ostream& out, const Access& access);

inline Access read_of(std::uint32_t address, std::uint8_t value) { return {true, address, value}; }
inline Access write_of(std::uint32_t address, std::uint8_t value) { return {false, address, value}; }

// The bytes 1, 2, 3, ... n: a packet whose every byte tells where it came from.
inline std::vector<std::uint8_t> counting_bytes(std::size_t n) {
    std::vector<std::uint8_t> bytes(n);
    std::iota(bytes.begin(), bytes.end(), std::uint8_t{1});
    return bytes;
}

// The region address of byte `offset` of board `board`'s window.
constexpr std::uint32_t window_byte(int board, std::uint32_t offset) {
    return static_cast<std::uint32_t>(board) * 4096u + offset;
}

class FakeRegion {
public:
    // Installs this region as the board memory until destruction.
    FakeRegion();
    ~FakeRegion();
    FakeRegion(const FakeRegion&) = delete;
    FakeRegion& operator=(const FakeRegion&) = delete;

    // The board's side: changes memory without appearing in the log.
    std::array<std::uint8_t, 0x10000> memory{};

    // Reads of `address` return these values, one per read, before memory is read again.
    void script_reads(std::uint32_t address, std::initializer_list<std::uint8_t> values);

    // Called after every write the code under test makes, to play the board. It may
    // capture the state it plays with; set it before the code under test runs, so that
    // the calls allocate nothing.
    using WriteReaction = std::function<void(FakeRegion& region, std::uint32_t address, std::uint8_t value)>;
    WriteReaction on_write;

    // Off for a long run whose accesses the test does not read, which would fill the log.
    bool keep_log = true;

    std::vector<Access> log() const;
    std::vector<Access> writes() const;
    void clear_log() {
        log_.clear();
        log_overflowed_ = false;
    }

    std::uint8_t read(std::uint32_t address);
    void write(std::uint32_t address, std::uint8_t value);

private:
    static constexpr std::size_t log_capacity = 1 << 16;
    static constexpr std::size_t script_capacity = 8;
    static constexpr std::size_t script_length = 64;
    struct Script {
        std::uint32_t address;
        std::array<std::uint8_t, script_length> values;
        std::size_t count;
        std::size_t next;
    };
    std::vector<Access> log_;  // reserved to log_capacity, never grown
    bool log_overflowed_ = false;
    std::array<Script, script_capacity> scripts_{};
    std::size_t script_count_ = 0;
    void record(const Access& access);
};

// A board for FakeRegion::on_write that takes every packet at once and leaves a ten-byte
// reply (of zeros) in any window.
inline void take_packets_at_once(FakeRegion& region, std::uint32_t address, std::uint8_t value) {
    if (address % 4096 == 0x900 && value != 0) {
        region.memory[address + 0x100] = 10;
        region.memory[address] = 0;
    }
}

}  // namespace vmrtest
