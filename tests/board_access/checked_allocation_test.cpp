// The checked calls allocate nothing: every checked twin runs with the global allocator
// counting, against a fake board that answers, and on one that never frees its mailbox.

#include <gtest/gtest.h>

#include <chrono>

#include "checked_calls.hpp"
#include "cmdunit/checked.hpp"
#include "support/counting_allocator.hpp"
#include "support/fake_region.hpp"

namespace {

TEST(CheckedAllocation, CheckedCallsAllocateNothing) {
    vmrtest::FakeRegion region;
    region.on_write = vmrtest::take_packets_at_once;
    region.keep_log = false;  // the timed-out waits poll for milliseconds
    std::uint8_t buffer[255] = {};
    std::int16_t copied = 0;
    double value = 0;
    const vmrtest::CallArguments arguments;
    const long before = vmrtest::allocations_so_far();
    for (vmrtest::CheckedCall call : vmrtest::checked_calls) call(arguments);
    cmdlib::checked::send_command(2, 255, buffer);
    cmdlib::checked::receive_reply(2, buffer, sizeof buffer, copied);
    cmdunit::checked::get_real_52(2, 1, value);
    cmdunit::checked::take_reply(2, 240, buffer, copied);
    // A timed-out wait, too.
    region.on_write = nullptr;
    cmdlib::checked::set_wait_limit(std::chrono::milliseconds(5));
    cmdlib::checked::ax_none_13(2, 1);
    EXPECT_EQ(cmdlib::checked::ax_none_13(2, 1), cmdlib::Status::timed_out);
    EXPECT_EQ(vmrtest::allocations_so_far() - before, 0);
}

}  // namespace
