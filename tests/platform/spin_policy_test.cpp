// Whether the waits spin or hand their core over, on a clock of the test's own. The
// decision is the process's; each test begins long after the one before it has ended,
// so that they also hold when run one after another in one process.

#include <gtest/gtest.h>

#include <cstdint>

#include "platform/spin_policy.hpp"

namespace {

constexpr std::int64_t ms = 1'000'000;
constexpr std::int64_t second = 1000 * ms;
// The count of the thread's involuntary switches before a gap: lower than any it can have
// after it (it was switched out meanwhile), or higher (it was not).
constexpr std::int64_t switched = -1;
constexpr std::int64_t not_switched = INT64_MAX;

TEST(SpinPolicy, OnlyAGapLongerThanPollsTakeInWhichTheThreadWasSwitchedOutIsALostCore) {
    const std::int64_t start = 1000 * second;
    EXPECT_FALSE(platform::handing_over());
    EXPECT_FALSE(platform::hand_over_now(start));
    EXPECT_FALSE(platform::spin_lost_core(start, start + platform::lost_core_gap_ns, switched));
    EXPECT_FALSE(platform::handing_over());
    // The whole virtual processor stopped for a while: nothing else ran in the spin's place.
    EXPECT_FALSE(platform::spin_lost_core(start, start + 1000 * ms, not_switched));
    EXPECT_FALSE(platform::handing_over());
    EXPECT_TRUE(platform::spin_lost_core(start, start + platform::lost_core_gap_ns + 1, switched));
    EXPECT_TRUE(platform::handing_over());
}

TEST(SpinPolicy, AHandOverLastsItsLengthThenOneWaitSpinsAgain) {
    const std::int64_t start = 2000 * second;
    const std::int64_t lost = start + ms;
    ASSERT_TRUE(platform::spin_lost_core(start, lost, switched));
    EXPECT_TRUE(platform::hand_over_now(lost + platform::first_hand_over_ns - 1));
    EXPECT_FALSE(platform::hand_over_now(lost + platform::first_hand_over_ns));  // the probe
    EXPECT_FALSE(platform::handing_over());
    EXPECT_FALSE(platform::hand_over_now(lost + platform::first_hand_over_ns + 1));
}

TEST(SpinPolicy, LossesRightAfterEachHandOverDoubleItUpToASecondAndALateOneStartsAgain) {
    std::int64_t now = 3000 * second;
    std::int64_t length = platform::first_hand_over_ns;
    for (int loss = 0; loss < 12; ++loss) {
        ASSERT_TRUE(platform::spin_lost_core(now - ms, now, switched)) << "loss " << loss;
        EXPECT_TRUE(platform::hand_over_now(now + length - 1)) << "loss " << loss;
        now += length;
        EXPECT_FALSE(platform::hand_over_now(now)) << "loss " << loss;
        now += ms;  // the probe loses its core at once
        length = std::min(2 * length, platform::longest_hand_over_ns);
    }
    EXPECT_EQ(length, platform::longest_hand_over_ns);
    // Lost again long after the last hand-over ended: the machine was free meanwhile.
    now += 10 * platform::longest_hand_over_ns;
    ASSERT_TRUE(platform::spin_lost_core(now - ms, now, switched));
    EXPECT_TRUE(platform::hand_over_now(now + platform::first_hand_over_ns - 1));
    EXPECT_FALSE(platform::hand_over_now(now + platform::first_hand_over_ns));
}

}  // namespace
