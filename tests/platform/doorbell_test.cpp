// The doorbell between a host and a board that sleeps: a ring wakes the board, a write
// since the board's watch keeps it from sleeping at all, and where nothing can ring the
// wait is a plain sleep. The waits below would last a minute if the doorbell failed.
#include "platform/doorbell.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/board_memory.hpp"
#include "support/board_process.hpp"
#include "support/fake_region.hpp"

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::int64_t a_minute_ns = 60'000'000'000;
constexpr std::uint16_t board_2 = 0xD200;

// Each test runs in a process of its own, which maps its region once.
void map_a_region_file() {
    static vmrtest::RegionFile file;
    ASSERT_EQ(platform::map_board_memory(file.path().c_str()), nullptr);
}

// Waits at both doorbells of board 2 from another thread, watched before it starts.
struct SleepingBoard {
    platform::DoorbellWatch watches[2] = {platform::watch_doorbell(platform::command_doorbell(board_2)),
                                          platform::watch_doorbell(platform::character_doorbell(board_2))};
    std::atomic<bool> awake{false};
    double slept_s = 0;
    std::thread thread{[this] {
        const auto start = Clock::now();
        platform::wait_at_doorbells(watches, 2, a_minute_ns);
        slept_s = std::chrono::duration<double>(Clock::now() - start).count();
        awake = true;
    }};
};

TEST(Doorbell, ARingWakesABoardAsleepAtEitherOfItsDoorbells) {
    map_a_region_file();
    for (const platform::Doorbell doorbell :
         {platform::command_doorbell(board_2), platform::character_doorbell(board_2)}) {
        SleepingBoard board;
        // Rung until it wakes, as a ring before the board sleeps wakes nobody; twenty
        // seconds of rings, and the wait would then run out its minute.
        for (int ring = 0; ring < 20'000 && !board.awake; ++ring) {
            platform::ring_doorbell(doorbell);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        board.thread.join();
        EXPECT_LT(board.slept_s, 30.0);
    }
}

TEST(Doorbell, AWriteSinceTheWatchEndsTheWaitAtOnce) {
    map_a_region_file();
    for (const std::uint16_t offset : {platform::CMD_COUNT, platform::CHAR_IN}) {
        const platform::DoorbellWatch watch = platform::watch_doorbell({board_2, offset});
        platform::write_board_byte(board_2, offset, 7);  // the host's write, without a ring
        const auto start = Clock::now();
        platform::wait_at_doorbells(&watch, 1, a_minute_ns);
        EXPECT_LT(std::chrono::duration<double>(Clock::now() - start).count(), 30.0);
        platform::write_board_byte(board_2, offset, 0);
    }
}

// No file behind the window (a test's fake memory; a device is the same): nothing to
// watch or ring, and a host's sleep between polls is the sleep it asked for.
TEST(Doorbell, WithoutARegionFileTheWaitIsASleep) {
    vmrtest::FakeRegion region;
    EXPECT_EQ(platform::watch_doorbell(platform::command_doorbell(board_2)).word, nullptr);
    platform::ring_doorbell(platform::command_doorbell(board_2));
    const auto start = Clock::now();
    platform::sleep_at_doorbell(platform::command_doorbell(board_2), 2'000'000);
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(2));
    EXPECT_TRUE(region.log().empty());
}

}  // namespace
