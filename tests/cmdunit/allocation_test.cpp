// The compact unit allocates nothing: every routine runs with the global allocator
// counting.

#include <gtest/gtest.h>

#include "cmdunit/cmdunit.hpp"
#include "support/counting_allocator.hpp"
#include "support/fake_region.hpp"

namespace {

TEST(Allocation, EveryRoutineAllocatesNothing) {
    vmrtest::FakeRegion region;
    region.on_write = vmrtest::take_packets_at_once;
    std::uint8_t buffer[240] = {};
    const long before = vmrtest::allocations_so_far();
    cmdunit::ax_none_13(0, 1);
    cmdunit::ax_real_15(0, 1, 1000.0);
    cmdunit::ax_real_69(0, 1, 1.0);
    cmdunit::ax_one_52(0, 1);
    cmdunit::ax_one_59(0, 1);
    double positions = cmdunit::get_real_52(0, 1) + cmdunit::get_real_59(0, 1);
    cmdunit::put_packet(0, 240, buffer);
    cmdunit::take_reply(0, 240, buffer);
    EXPECT_EQ(vmrtest::allocations_so_far() - before, 0);
    EXPECT_EQ(positions, 0.0);
    EXPECT_FALSE(region.log().empty());
}

}  // namespace
