// The doorbell between a host and a board that sleeps: a ring wakes the board, a write
// since the board's watch keeps it from sleeping at all, a host's request rings a board
// asleep at its doorbell, an answer just after a host's poll ends the host's next sleep,
// and where nothing can ring the wait is a plain sleep. The waits below would last a
// minute if the doorbell failed.
#include "platform/doorbell.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "cmdlib/checked.hpp"
#include "platform/board_memory.hpp"
#include "platform/waits.hpp"
#include "support/board_process.hpp"
#include "support/fake_region.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
constexpr std::int64_t a_minute_ns = 60'000'000'000;
constexpr std::uint16_t board_2 = 0xD200;

// Each test runs in a process of its own, which maps its region once.
vmrtest::RegionFile& map_a_region_file() {
    static vmrtest::RegionFile file;
    EXPECT_EQ(platform::map_board_memory(file.path().c_str()), nullptr);
    return file;
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// The calling thread's voluntary switches: one for each wait that really slept.
long sleeps_so_far() {
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return usage.ru_nvcsw;
}

// Waits at both doorbells of board 2 from another thread, watched before it starts.
struct SleepingBoard {
    platform::DoorbellWatch watches[2] = {platform::watch_doorbell(platform::command_doorbell(board_2)),
                                          platform::watch_doorbell(platform::character_doorbell(board_2))};
    std::atomic<bool> awake{false};
    double slept_s = 0;
    bool cut_short = false;
    std::thread thread{[this] {
        const auto start = Clock::now();
        cut_short = platform::wait_at_doorbells(watches, 2, a_minute_ns);
        slept_s = seconds_since(start);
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
        EXPECT_TRUE(board.cut_short);
    }
}

// A board tells a sleep that ran its time from one a ring cut short.
TEST(Doorbell, AWaitThatRunsOutItsTimeWasNotCutShort) {
    map_a_region_file();
    const platform::DoorbellWatch watch = platform::watch_doorbell(platform::command_doorbell(board_2));
    EXPECT_FALSE(platform::wait_at_doorbells(&watch, 1, 2'000'000));
}

TEST(Doorbell, AWriteSinceTheWatchEndsTheWaitAtOnce) {
    map_a_region_file();
    for (const std::uint16_t offset : {platform::CMD_COUNT, platform::CHAR_IN}) {
        const platform::DoorbellWatch watch = platform::watch_doorbell({board_2, offset});
        platform::write_board_byte(board_2, offset, 7);  // the host's write, without a ring
        const auto start = Clock::now();
        EXPECT_TRUE(platform::wait_at_doorbells(&watch, 1, a_minute_ns)) << "cut short";
        EXPECT_LT(seconds_since(start), 30.0);
        platform::write_board_byte(board_2, offset, 0);
    }
}

// A board that polls only when a ring wakes it, or once a minute: a host's request that
// is not answered within its first polls must ring it. The board answers every packet of
// board 2 with 2.5 and rings back.
TEST(Doorbell, AHostsRequestWakesABoardAsleepAtItsDoorbell) {
    vmrtest::RegionFile& file = map_a_region_file();
    vmrtest::BoardProcess board(file, [](volatile std::uint8_t*, vmrtest::SharedLog& log) {
        const platform::Doorbell doorbell = platform::command_doorbell(board_2);
        for (;;) {
            const platform::DoorbellWatch watch = platform::watch_doorbell(doorbell);
            const std::uint8_t count = platform::read_board_byte(board_2, platform::CMD_COUNT);
            if (count == 0) {
                log.append(0);  // asleep from here on
                platform::wait_at_doorbells(&watch, 1, a_minute_ns);
                continue;
            }
            std::vector<std::uint8_t> packet(count);
            for (std::uint16_t i = 0; i < count; ++i)
                packet[i] = platform::read_board_byte(board_2, static_cast<std::uint16_t>(platform::CMD_DATA + i));
            const std::vector<std::uint8_t> reply = vmrtest::real_reply(packet, 2.5);
            for (std::size_t i = 0; i < reply.size(); ++i)
                platform::write_board_byte(board_2, static_cast<std::uint16_t>(platform::REPLY_DATA + i), reply[i]);
            platform::write_board_byte(board_2, platform::REPLY_COUNT, static_cast<std::uint8_t>(reply.size()));
            platform::write_board_byte(board_2, platform::CMD_COUNT, 0);
            platform::ring_doorbell(doorbell);
        }
    });
    cmdlib::checked::set_wait_limit(30s);
    for (int request = 0; request < 3; ++request) {
        // Until the board has gone to sleep, and well past that.
        while (board.log().size() <= static_cast<std::size_t>(request)) std::this_thread::sleep_for(1ms);
        std::this_thread::sleep_for(50ms);
        const auto start = Clock::now();
        double position = 0;
        ASSERT_EQ(cmdlib::checked::get_real_52(2, 1, position), cmdlib::Status::ok);
        EXPECT_EQ(position, 2.5);
        EXPECT_LT(seconds_since(start), 20.0);
    }
    board.stop();
}

// A host's paced wait on a board that answers, and rings, just after one of the host's
// polls found nothing, before the sleep that follows it: the answer ends that sleep at
// once, as the host watched the doorbell before the poll. Had it watched after the poll,
// it would sleep out its time, and only then see the answer.
TEST(Doorbell, AnAnswerJustAfterAHostsPollEndsTheHostsNextSleepAtOnce) {
    map_a_region_file();
    const platform::Doorbell doorbell = platform::command_doorbell(board_2);
    platform::write_board_byte(board_2, platform::CMD_COUNT, 6);  // the host's packet
    const long at_start = sleeps_so_far();
    long at_answer = -1;
    const bool answered = platform::wait_within(
        a_minute_ns,
        [&] {
            const bool free = platform::read_board_byte(board_2, platform::CMD_COUNT) == 0;
            // Once the wait has slept, the board answers just after this poll.
            if (!free && at_answer < 0 && sleeps_so_far() > at_start) {
                platform::write_board_byte(board_2, platform::CMD_COUNT, 0);
                platform::ring_doorbell(doorbell);
                at_answer = sleeps_so_far();
            }
            return free;
        },
        doorbell);
    EXPECT_TRUE(answered);
    ASSERT_GE(at_answer, 0);
    EXPECT_EQ(sleeps_so_far(), at_answer) << "the host slept after the answer";
}

// No file behind the window (a test's fake memory; a device is the same): nothing to
// watch or ring, and a host's sleep between polls is the sleep it asked for.
TEST(Doorbell, WithoutARegionFileTheWaitIsASleep) {
    vmrtest::FakeRegion region;
    EXPECT_EQ(platform::watch_doorbell(platform::command_doorbell(board_2)).word, nullptr);
    platform::ring_doorbell(platform::command_doorbell(board_2));
    const auto start = Clock::now();
    platform::sleep_at_doorbell(platform::watch_doorbell(platform::command_doorbell(board_2)), 2'000'000);
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(2));
    EXPECT_TRUE(region.log().empty());
}

// A wait that the system refuses at once (here a word that is not aligned, which the
// kernel will not wait at) sleeps out its time instead, so that a caller that waits
// again is not turned into a spin.
TEST(Doorbell, AWaitTheSystemRefusesSleepsOutItsTime) {
    alignas(4) static std::uint8_t words[8] = {};
    const platform::DoorbellWatch refused{words + 1, 0};
    for (const bool several : {false, true}) {
        const auto start = Clock::now();
        if (several)
            EXPECT_FALSE(platform::wait_at_doorbells(&refused, 1, 2'000'000)) << "cut short";
        else
            platform::sleep_at_doorbell(refused, 2'000'000);
        EXPECT_GE(Clock::now() - start, 2ms) << (several ? "several words" : "one word");
    }
}

}  // namespace
