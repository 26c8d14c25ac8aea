// Whether the waits spin or hand their core over, on a clock of the test's own. The
// decision is the process's; each test begins long after the one before it has ended,
// so that they also hold when run one after another in one process.

#include <gtest/gtest.h>

#include <cstdint>

#include "platform/spin_policy.hpp"

namespace {

constexpr std::int64_t ms = 1'000'000;
constexpr std::int64_t second = 1000 * ms;
// How a spin began, as spin_lost_core takes it. The thread's count of involuntary
// switches then: lower than any it can have after the gap (it was switched out
// meanwhile), or higher (it was not). Its run delay: not looked at (a first loss after a
// free spell), one the system does not tell (a second loss soon after then suffices), or
// one higher than any it can have (it did not wait for a core through the gap).
constexpr platform::SpinStart switched{-1, -1};
constexpr platform::SpinStart switched_and_looked_at{-1, -2};
constexpr platform::SpinStart not_switched{INT64_MAX, -1};
constexpr platform::SpinStart switched_but_not_waiting{-1, INT64_MAX / 2};

TEST(SpinPolicy, OnlyAGapLongerThanPollsTakeInWhichTheThreadWasSwitchedOutIsALostCore) {
    const std::int64_t start = 1000 * second;
    EXPECT_FALSE(platform::handing_over());
    EXPECT_FALSE(platform::hand_over_now(start));
    for (const std::int64_t at : {start, start + ms}) {
        EXPECT_FALSE(platform::spin_lost_core(at, at + platform::lost_core_gap_ns, switched_and_looked_at));
        // The whole virtual processor stopped for a while: nothing else ran in the spin's place.
        EXPECT_FALSE(platform::spin_lost_core(at, at + 1000 * ms, not_switched));
        // Switched out, but not for want of a core (the process was stopped, say).
        EXPECT_FALSE(platform::spin_lost_core(at, at + 10 * ms, switched_but_not_waiting));
    }
    EXPECT_FALSE(platform::handing_over());
}

TEST(SpinPolicy, OneLossAfterAFreeSpellIsOnlySuspectedUntilASpinLooksCloser) {
    const std::int64_t start = 2000 * second;
    EXPECT_FALSE(platform::spin_lost_core(start, start + ms, switched));
    EXPECT_FALSE(platform::handing_over());
    // A spin that begins soon after looks at its run delay; one that begins later does not.
    EXPECT_GE(platform::start_spin(start + ms + platform::confirming_loss_ns).run_delay_ns, -2);
    EXPECT_EQ(platform::start_spin(start + ms + platform::confirming_loss_ns + 1).run_delay_ns, -1);
    // The next loss comes later than a confirming one may: it is a first one again.
    const std::int64_t later = start + ms + platform::confirming_loss_ns + 1;
    EXPECT_FALSE(platform::spin_lost_core(later - ms, later, switched));
    EXPECT_FALSE(platform::handing_over());
    const std::int64_t soon = later + platform::confirming_loss_ns;
    EXPECT_TRUE(platform::spin_lost_core(soon - ms, soon, switched_and_looked_at));
    EXPECT_TRUE(platform::handing_over());
}

// Hands the process's waits over at `now`, by two losses in a row.
void lose_core_twice(std::int64_t now) {
    platform::spin_lost_core(now - 2 * ms, now - ms, switched);
    ASSERT_TRUE(platform::spin_lost_core(now - ms, now, switched_and_looked_at));
}

TEST(SpinPolicy, AHandOverLastsItsLengthThenOneWaitSpinsAgain) {
    const std::int64_t lost = 3000 * second;
    lose_core_twice(lost);
    EXPECT_TRUE(platform::hand_over_now(lost + platform::first_hand_over_ns - 1));
    EXPECT_FALSE(platform::hand_over_now(lost + platform::first_hand_over_ns));  // the probe
    EXPECT_FALSE(platform::handing_over());
    EXPECT_FALSE(platform::hand_over_now(lost + platform::first_hand_over_ns + 1));
}

TEST(SpinPolicy, LossesRightAfterEachHandOverDoubleItUpToASecondAndALateOneStartsAgain) {
    std::int64_t now = 4000 * second;
    lose_core_twice(now);
    std::int64_t length = platform::first_hand_over_ns;
    for (int loss = 0; loss < 12; ++loss) {
        EXPECT_TRUE(platform::hand_over_now(now + length - 1)) << "loss " << loss;
        now += length;
        EXPECT_FALSE(platform::hand_over_now(now)) << "loss " << loss;
        now += ms;  // the probe loses its core at once, which is enough
        ASSERT_TRUE(platform::spin_lost_core(now - ms, now, switched_and_looked_at)) << "loss " << loss;
        length = std::min(2 * length, platform::longest_hand_over_ns);
    }
    EXPECT_EQ(length, platform::longest_hand_over_ns);
    // Lost again long after the last hand-over ended: the machine was free meanwhile.
    now += 10 * platform::longest_hand_over_ns;
    EXPECT_FALSE(platform::spin_lost_core(now - ms, now, switched));
    now += ms;
    ASSERT_TRUE(platform::spin_lost_core(now - ms, now, switched_and_looked_at));
    EXPECT_TRUE(platform::hand_over_now(now + platform::first_hand_over_ns - 1));
    EXPECT_FALSE(platform::hand_over_now(now + platform::first_hand_over_ns));
}

}  // namespace
