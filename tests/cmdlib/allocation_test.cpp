// The library allocates nothing: every entry point and transfer routine runs with the
// global allocator counting.

#include <gtest/gtest.h>

#include "support/catalogue_rows.hpp"
#include "support/counting_allocator.hpp"
#include "support/fake_region.hpp"

namespace {

TEST(Allocation, EntryPointsAndTransferRoutinesAllocateNothing) {
    vmrtest::FakeRegion region;
    region.on_write = vmrtest::take_packets_at_once;
    std::uint8_t buffer[255] = {};
    const long before = vmrtest::allocations_so_far();
    const vmrtest::CallArguments arguments;
    for (vmrtest::EntryCall call : vmrtest::catalogue_calls) call(arguments);
    cmdlib::send_command(2, 255, buffer);
    cmdlib::send_command_block(2, 42, buffer);
    cmdlib::receive_reply(2, buffer, sizeof buffer);
    EXPECT_EQ(vmrtest::allocations_so_far() - before, 0);
    EXPECT_FALSE(region.log().empty());
}

}  // namespace
