/*
 * Routes the platform's board memory hooks to the current FakeRegion. A read takes its value from
 * a script for that address while one has values left, otherwise from memory; a write changes
 * memory, is logged and then goes to on_write. The hooks are plain functions that get no object,
 * so they find it through a file-level pointer that the constructor sets and the destructor
 * clears.
 */
#include "support/fake_region.hpp"

#include <gtest/gtest.h>

#include <iomanip>

#include "platform/board_memory.hpp"

namespace vmrtest {
namespace {

FakeRegion* current = nullptr;

std::uint8_t hook_read(std::uint32_t address) { return current->read(address); }
void hook_write(std::uint32_t address, std::uint8_t value) { current->write(address, value); }
const platform::BoardMemoryHooks hooks{hook_read, hook_write};

}  // namespace

std::ostream& operator<<(std::ostream& out, const Access& access) {
    return out << (access.is_read ? "read " : "write ") << std::hex << std::uppercase << "0x" << access.address
               << " = 0x" << static_cast<int>(access.value) << std::dec;
}

FakeRegion::FakeRegion() {
    log_.reserve(log_capacity);
    // Set before the hooks go in, since they use the pointer without a check; the destructor
    // undoes the two in reverse order.
    current = this;
    platform::set_board_memory_hooks(&hooks);
}

FakeRegion::~FakeRegion() {
    platform::set_board_memory_hooks(nullptr);
    current = nullptr;
}

void FakeRegion::script_reads(std::uint32_t address, std::initializer_list<std::uint8_t> values) {
    ASSERT_LT(script_count_, script_capacity);
    ASSERT_LE(values.size(), script_length);
    Script& script = scripts_[script_count_++];
    script.address = address;
    std::copy(values.begin(), values.end(), script.values.begin());
    script.count = values.size();
    script.next = 0;
}

std::uint8_t FakeRegion::read(std::uint32_t address) {
    std::uint8_t value = memory[address];
    // Scripts for one address are used up in the order they were added: after {1, 2} and then {3},
    // reads give 1, 2, 3 and then memory.
    for (std::size_t i = 0; i < script_count_; ++i) {
        Script& script = scripts_[i];
        if (script.address == address && script.next < script.count) {
            value = script.values[script.next++];
            break;
        }
    }
    record(read_of(address, value));
    return value;
}

void FakeRegion::write(std::uint32_t address, std::uint8_t value) {
    memory[address] = value;
    record(write_of(address, value));
    // The reaction finds the new byte already in memory and may replace it, as
    // take_packets_at_once does when it zeroes the byte at 0x900.
    if (on_write) on_write(*this, address, value);
}

void FakeRegion::record(const Access& access) {
    if (!keep_log) return;
    if (log_.size() < log_capacity) {
        log_.push_back(access);
    } else if (!log_overflowed_) {
        // A log cut short would let the test pass on what it never saw.
        log_overflowed_ = true;
        ADD_FAILURE() << "the fake region's access log is full (" << log_capacity
                      << " accesses): clear_log() between steps";
    }
}

std::vector<Access> FakeRegion::log() const { return log_; }

std::vector<Access> FakeRegion::writes() const {
    std::vector<Access> result;
    for (const Access& access : log_)
        if (!access.is_read) result.push_back(access);
    return result;
}

}  // namespace vmrtest
