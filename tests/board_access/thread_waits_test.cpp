// A thread's own wait terms on the logging fake memory: a give_up that ends a wait
// without a limit, with nothing written and the late-reply rule kept, and a limit of the
// thread's own that leaves the other threads on the process's.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "boardtext/boardtext.hpp"
#include "cmdlib/checked.hpp"
#include "cmdunit/checked.hpp"
#include "platform/waits.hpp"
#include "support/fake_region.hpp"

namespace {

using namespace std::chrono_literals;
using cmdlib::Status;
using vmrtest::window_byte;

// Says true on its `after`-th question.
struct GiveUpAfter {
    int after;
    int asked = 0;
};
bool give_up_after(void* context) {
    auto& counter = *static_cast<GiveUpAfter*>(context);
    return ++counter.asked >= counter.after;
}

// Sets the calling thread's terms for the scope.
struct ThreadTerms {
    explicit ThreadTerms(const platform::ThreadWaits& waits) { platform::set_thread_waits(&waits); }
    ~ThreadTerms() { platform::set_thread_waits(nullptr); }
};

TEST(ThreadWaits, GiveUpEndsAWaitWithoutLimitAndNothingIsWritten) {
    vmrtest::FakeRegion region;
    region.memory[window_byte(0, 0x900)] = 6;  // a packet the board never frees
    region.memory[window_byte(0, 0x800)] = 1;  // a character the board never takes
    const struct {
        const char* name;
        Status (*call)();
    } cases[] = {
        {"cmdlib ax_real_15", [] { return cmdlib::checked::ax_real_15(0, 1, 1.0); }},
        {"cmdlib get_real_52",
         [] {
             double value = 0;
             return cmdlib::checked::get_real_52(0, 1, value);
         }},
        {"cmdunit ax_real_15", [] { return cmdunit::checked::ax_real_15(0, 1, 1.0); }},
        {"boardtext command",
         [] {
             char reply[16];
             std::size_t length = 0;
             return boardtext::command(0, "x", reply, sizeof reply, length);
         }},
    };
    region.keep_log = false;  // the polls of 30 ms would fill it: the memory tells what was written
    const auto before = region.memory;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        GiveUpAfter counter{3};
        const platform::ThreadWaits waits{true, -1, give_up_after, &counter};
        ThreadTerms terms(waits);
        EXPECT_EQ(c.call(), Status::timed_out);
        EXPECT_EQ(counter.asked, 3);
        EXPECT_EQ(region.memory, before);
    }
}

// A take of the compact unit that gives up leaves the reply to come as a late one: the
// next send drops it before it hands its packet over, as after a time-out.
TEST(ThreadWaits, ATakeGivenUpLeavesTheLateReplyToBeDropped) {
    vmrtest::FakeRegion region;
    region.on_write = [](vmrtest::FakeRegion& r, std::uint32_t address, std::uint8_t value) {
        if (address == window_byte(1, 0x900) && value != 0 && r.memory[window_byte(1, 0x901)] == 0x59)
            r.memory[address] = 0;  // the request after the late reply is taken, and not answered
    };
    region.memory[window_byte(1, 0x900)] = 6;  // the board is still on the request
    region.keep_log = false;
    {
        GiveUpAfter counter{1};
        const platform::ThreadWaits waits{true, -1, give_up_after, &counter};
        ThreadTerms terms(waits);
        std::uint8_t reply[16];
        std::int16_t taken = 0;
        EXPECT_EQ(cmdunit::checked::take_reply(1, sizeof reply, reply, taken), Status::timed_out);
    }
    // The late reply arrives.
    region.memory[window_byte(1, 0xA00)] = 10;
    region.memory[window_byte(1, 0xA03)] = 0x11;
    region.memory[window_byte(1, 0x900)] = 0;
    region.keep_log = true;
    region.clear_log();
    double value = -1;
    EXPECT_EQ(cmdunit::checked::get_real_59(1, 1, value), Status::short_reply);  // no reply of its own
    EXPECT_EQ(value, 0.0);
    ASSERT_FALSE(region.writes().empty());
    EXPECT_EQ(region.writes().front(), vmrtest::write_of(window_byte(1, 0xA00), 0));
}

TEST(ThreadWaits, AThreadsOwnLimitLeavesTheOtherThreadsOnTheProcesssLimit) {
    vmrtest::FakeRegion region;
    region.memory[window_byte(0, 0x900)] = 6;
    cmdlib::checked::set_wait_limit(5000ms);
    const platform::ThreadWaits waits{true, 0, nullptr, nullptr};
    ThreadTerms terms(waits);
    EXPECT_EQ(platform::wait_limit_ns(), 0);
    EXPECT_EQ(cmdlib::checked::ax_none_13(0, 1), Status::timed_out);
    std::int64_t other_thread_limit = 0;
    std::thread([&] { other_thread_limit = platform::wait_limit_ns(); }).join();
    EXPECT_EQ(other_thread_limit, 5'000'000'000);
    EXPECT_EQ(cmdlib::checked::wait_limit(), 5000ms);
}

}  // namespace
