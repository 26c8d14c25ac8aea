// The library allocates nothing: every entry point and transfer routine runs with the
// global allocator counting.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "catalogue_rows.hpp"
#include "support/fake_region.hpp"

namespace {
std::atomic<long> allocations{0};
}

// The replacements pair malloc with free themselves; GCC cannot see that.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t size) {
    ++allocations;
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

void free_mailbox_at_once(vmrtest::FakeRegion& region, std::uint32_t address, std::uint8_t value) {
    if (address % 4096 == 0x900 && value != 0) {
        region.memory[address + 0x100] = 10;  // a ten-byte reply
        region.memory[address] = 0;
    }
}

TEST(Allocation, EntryPointsAndTransferRoutinesAllocateNothing) {
    vmrtest::FakeRegion region;
    region.on_write = free_mailbox_at_once;
    std::uint8_t buffer[255] = {};
    const long before = allocations.load();
    const vmrtest::CallArguments arguments;
    for (vmrtest::EntryCall call : vmrtest::catalogue_calls) call(arguments);
    cmdlib::send_command(2, 255, buffer);
    cmdlib::send_command_block(2, 42, buffer);
    cmdlib::receive_reply(2, buffer, sizeof buffer);
    EXPECT_EQ(allocations.load() - before, 0);
    EXPECT_FALSE(region.log().empty());
}

}  // namespace
