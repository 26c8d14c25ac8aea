// One simulated board driven step by step on the fake board memory: the replies every
// entry point of the library reads, the faults that shape them, the motion a wait
// waits for, and the order of the character channel's bytes.

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>

#include "support/catalogue_rows.hpp"
#include "sim/board.hpp"
#include "support/fake_region.hpp"

namespace {

using vmrtest::catalogue_calls;
using vmrtest::catalogue_rows;
using vmrtest::window_byte;

constexpr std::uint32_t cmd_count = window_byte(0, 0x900);
constexpr std::uint32_t reply_count = window_byte(0, 0xA00);
constexpr std::uint32_t char_in = window_byte(0, 0x800);
constexpr std::uint32_t char_out = window_byte(0, 0x804);
constexpr std::uint32_t status = window_byte(0, 0x808);

// The board under test and the time it sees; the fake region's write reaction plays it.
struct Bench {
    vmrsim::Options options;
    vmrsim::Transcript transcript;
    vmrsim::Board board;
    double now = 100.0;
};

// The board takes a packet as soon as CMD_COUNT is written; a hold it can end at once
// (a wait for an axis that stands) ends in the same turn.
vmrtest::FakeRegion::WriteReaction board_takes_packets(Bench& bench) {
    return [&bench](vmrtest::FakeRegion& region, std::uint32_t address, std::uint8_t value) {
        if (address != cmd_count || value == 0) return;
        for (int turn = 0; turn < 3 && region.memory[cmd_count] != 0; ++turn)
            vmrsim::step_board(bench.board, bench.now);
    };
}

class BoardTest : public ::testing::Test {
protected:
    void SetUp() override { options.boards = {0}; }
    void start() {
        state.options = options;
        vmrsim::start_board(state.board, 0, state.options, state.transcript, state.now);
        region.on_write = board_takes_packets(state);
    }
    void step(double at) {
        state.now = at;
        vmrsim::step_board(state.board, at);
    }
    // Puts a packet in the mailbox as a host does, without the board's reaction.
    void put_packet(std::initializer_list<int> bytes) {
        std::uint32_t i = 0;
        for (int byte : bytes) region.memory[window_byte(0, 0x901 + i++)] = static_cast<std::uint8_t>(byte);
        region.memory[cmd_count] = static_cast<std::uint8_t>(bytes.size());
    }

    vmrtest::FakeRegion region;
    vmrsim::Options options;
    Bench state;
};

std::size_t value_bytes(std::string_view family) { return family == "get_real" ? 8 : 4; }

TEST_F(BoardTest, EveryReportingEntryPointGetsAWholeReplyOfItsType) {
    for (std::size_t i = 0; i < std::size(catalogue_rows); ++i) {
        const auto& row = catalogue_rows[i];
        if (!row.is_reporting()) continue;
        SCOPED_TRACE(row.name);
        // Opcode 0x57 is read by three entry points; the board answers in the layout set.
        options.reply_57 = row.family == "get_long"     ? vmrsim::ReplyKind::get_long
                           : row.family == "get_single" ? vmrsim::ReplyKind::get_single
                                                        : vmrsim::ReplyKind::get_real;
        state.board = vmrsim::Board{};
        start();
        state.board.axes[3].target = 42.0;  // an axis standing at 42
        vmrtest::CallArguments call;
        call.axis = 3;
        const std::uint64_t bits = catalogue_calls[i](call);
        const double expected = row.opcode == 0x52 || row.opcode == 0x59 ? 42.0 : 3.0;
        const double returned = row.family == "get_real"     ? std::bit_cast<double>(bits)
                                : row.family == "get_single" ? std::bit_cast<float>(static_cast<std::uint32_t>(bits))
                                                             : static_cast<std::int32_t>(bits);
        EXPECT_EQ(returned, expected);
        EXPECT_EQ(region.memory[reply_count], 2 + value_bytes(row.family));
        EXPECT_EQ(region.memory[cmd_count], 0);
    }
}

TEST_F(BoardTest, EveryCommandIsTakenAndOnlyRequestsAreAnswered) {
    start();
    for (std::size_t i = 0; i < std::size(catalogue_rows); ++i) {
        const auto& row = catalogue_rows[i];
        if (row.is_reporting() || row.opcode == 0x15) continue;  // moves are tried below
        SCOPED_TRACE(row.name);
        catalogue_calls[i]({});
        EXPECT_EQ(region.memory[cmd_count], 0);
        bool is_request = false;
        for (const auto& other : catalogue_rows) is_request |= other.is_reporting() && other.opcode == row.opcode;
        EXPECT_EQ(region.memory[reply_count] != 0, is_request);
    }
    // The default layout of 0x57 is the real one.
    cmdlib::bd_int_57(0, 5);
    EXPECT_EQ(region.memory[reply_count], 10);
    EXPECT_EQ(cmdlib::get_real_57(0, 5), 5.0);
}

TEST(Replies, FaultsShapeTheReply) {
    struct Case {
        vmrsim::ValueType type;
        vmrsim::Faults faults;
        std::size_t size;
    };
    vmrsim::Faults none, short_reply, long_reply;
    short_reply.short_reply = true;
    long_reply.long_reply = true;
    const Case cases[] = {
        {vmrsim::ValueType::real64, none, 10},        {vmrsim::ValueType::long32, none, 6},
        {vmrsim::ValueType::single32, none, 6},       {vmrsim::ValueType::real64, short_reply, 6},
        {vmrsim::ValueType::long32, short_reply, 4},  {vmrsim::ValueType::real64, long_reply, 255},
        {vmrsim::ValueType::long32, long_reply, 255},
    };
    for (const Case& c : cases) {
        vmrsim::MailboxBytes reply{};
        ASSERT_EQ(vmrsim::encode_reply(reply, 0x52, 0x01, c.type, 10000.0, c.faults), c.size);
        EXPECT_EQ(reply[0], 0x52);
        EXPECT_EQ(reply[1], 0x01);
        if (c.type == vmrsim::ValueType::real64 && c.size >= 10) {
            std::uint64_t bits = 0;
            for (int k = 7; k >= 0; --k) bits = bits << 8 | reply[2 + k];
            EXPECT_EQ(std::bit_cast<double>(bits), 10000.0);  // a long reply still holds it first
        }
    }
}

TEST(Transcript, AWriteThatFailsIsReportedOnce) {
    vmrsim::Transcript transcript;
    transcript.file = std::fopen("/dev/full", "w");
    transcript.owns_file = true;
    transcript.path = "/dev/full";
    ASSERT_NE(transcript.file, nullptr);
    testing::internal::CaptureStderr();
    const std::uint8_t byte = 'a';
    for (int i = 0; i < 3; ++i) vmrsim::record(transcript, 1.0, 0, "char", &byte, 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "vmrsim: cannot write transcript /dev/full: No space left on device; it stops here\n");
    vmrsim::close_transcript(transcript);
}

TEST_F(BoardTest, HeldMailboxAndWithheldReplies) {
    options.faults.hold_mailbox = 2;
    options.faults.no_reply = true;
    start();
    region.on_write = nullptr;
    put_packet({0x52, 0x01, 0x01, 0, 0, 0});
    step(1.0);
    EXPECT_EQ(region.memory[cmd_count], 0);
    EXPECT_EQ(region.memory[reply_count], 0);  // no reply, and REPLY_COUNT left alone
    put_packet({0x13, 0x61});
    for (double t = 1.0; t < 5.0; t += 1.0) step(t);
    EXPECT_EQ(region.memory[cmd_count], 2);
}

TEST(Motion, AMoveTakesTimeAndEndsOnItsTarget) {
    const vmrsim::MotionLimits limits;
    vmrsim::Axis axis;
    vmrsim::move_axis(axis, limits, 10000.0, 0.0);
    const auto halfway = vmrsim::axis_state(axis, limits, 0.25);
    EXPECT_FALSE(halfway.stopped);
    EXPECT_GT(halfway.commanded, 0.0);
    EXPECT_LT(halfway.commanded, 10000.0);
    EXPECT_LT(halfway.measured, halfway.commanded);  // the encoder trails while moving
    EXPECT_FALSE(vmrsim::axis_state(axis, limits, axis.end_time - 1e-6).stopped);
    const auto after = vmrsim::axis_state(axis, limits, axis.end_time);
    EXPECT_TRUE(after.stopped);
    EXPECT_EQ(after.commanded, 10000.0);
    EXPECT_EQ(after.measured, 10000.0);
    EXPECT_NEAR(axis.end_time, 0.5, 0.01);  // 0.2 s up, 0.05 cruising, 0.2 down, 0.05 settling
}

TEST(Motion, MovesMadeWhileMovingAddUp) {
    const vmrsim::MotionLimits limits;
    struct Case {
        double first, second, at, end;
    };
    const Case cases[] = {{1000, 1000, 0.05, 2000}, {1000, -3000, 0.05, -2000}, {10000, -10000, 0.3, 0}};
    for (const Case& c : cases) {
        vmrsim::Axis axis;
        vmrsim::move_axis(axis, limits, c.first, 0.0);
        vmrsim::move_axis(axis, limits, c.second, c.at);
        const auto state = vmrsim::axis_state(axis, limits, axis.end_time);
        EXPECT_TRUE(state.stopped);
        EXPECT_DOUBLE_EQ(state.commanded, c.end);
        // The velocity limit holds all the way.
        for (double t = 0; t < axis.end_time; t += 0.001)
            ASSERT_LE(std::fabs(vmrsim::axis_state(axis, limits, t).velocity), limits.velocity * (1 + 1e-9));
    }
}

// A target beyond the travel (or past the finite range, as two moves of 1.7e308 add up
// to) is refused, and the axis goes on as it was, moving or standing.
TEST(Motion, AMoveWhoseTargetLeavesTheTravelIsRefused) {
    const vmrsim::MotionLimits limits;
    const double travel = vmrsim::axis_travel;
    struct Case {
        double first, second;
        bool taken;
    };
    const Case cases[] =
        {
            {0, travel, true},         {0, -travel, true}, {0, travel + 1, false}, {0, 1.7e308, false},
            {0, -1.7e308, false},      {2e9, 2e9, false},  {2e9, -4e9, true},      {travel, 1e-3, false},
            {1.7e308, 1.7e308, false},  // the first refused too: the second starts from 0
        };
    for (const Case& c : cases) {
        vmrsim::Axis axis;
        const bool first_taken = vmrsim::move_axis(axis, limits, c.first, 0.0);
        EXPECT_EQ(first_taken, std::fabs(c.first) <= travel) << c.first;
        const vmrsim::Axis before = axis;
        const double at = axis.end_time / 2;  // moving, when the first was taken
        EXPECT_EQ(vmrsim::move_axis(axis, limits, c.second, at), c.taken) << c.first << " then " << c.second;
        const double ends_at = c.taken ? before.target + c.second : before.target;
        if (!c.taken) {
            EXPECT_EQ(axis.target, before.target);
            EXPECT_EQ(axis.phase_count, before.phase_count);
            EXPECT_EQ(axis.end_time, before.end_time);
        }
        EXPECT_TRUE(std::isfinite(axis.end_time));
        const auto state = vmrsim::axis_state(axis, limits, axis.end_time);
        EXPECT_TRUE(state.stopped);
        EXPECT_EQ(state.commanded, ends_at);
    }
}

TEST_F(BoardTest, AMoveBeyondTheTravelLeavesTheWaitForTheStopFree) {
    start();
    region.on_write = nullptr;
    const std::initializer_list<int> move_far = {0x15, 0x21, 0x76, 0x3B, 0x77,
                                                 0x30, 0xD1, 0x42, 0xEE, 0x7F};  // 1.7e308
    put_packet(move_far);
    step(10.0);
    put_packet(move_far);
    step(10.0);
    put_packet({0x69, 0x21, 0, 0, 0, 0, 0, 0, 0xE0, 0x3F});
    step(10.0);  // taken, and the hold set
    step(10.0);  // the axis stands: freed at the next look
    EXPECT_EQ(region.memory[cmd_count], 0);
    EXPECT_EQ(state.board.axes[1].target, 0.0);
    EXPECT_TRUE(vmrsim::axis_state(state.board.axes[1], options.limits, 10.0).stopped);
}

TEST_F(BoardTest, AWaitForTheStopHoldsTheMailboxUntilTheAxisHasStopped) {
    start();
    region.on_write = nullptr;
    put_packet({0x15, 0x21, 0, 0, 0, 0, 0, 0x88, 0xC3, 0x40});  // move axis 1 by 10000
    step(10.0);
    put_packet({0x69, 0x21, 0, 0, 0, 0, 0, 0, 0xE0, 0x3F});
    step(10.0);
    const double end = state.board.axes[1].end_time;
    for (double t = 10.0; t < end; t += 0.01) {
        step(t);
        ASSERT_EQ(region.memory[cmd_count], 10) << "freed at " << t << " before the stop at " << end;
    }
    step(end);
    EXPECT_EQ(region.memory[cmd_count], 0);
}

// A pass reads the clock only for what hangs on the time, once at most, and the board
// answers as it would with the time read at the pass's start.
TEST_F(BoardTest, APassReadsTheClockOnlyWhenAStepNeedsTheTime) {
    struct Clock {
        double seconds;
        int reads = 0;
    } clock{10.0};
    vmrsim::StepTime time{[](void* context) {
                              auto& c = *static_cast<Clock*>(context);
                              ++c.reads;
                              return c.seconds;
                          },
                          &clock};
    start();
    region.on_write = nullptr;
    auto pass = [&](double at) {
        clock.seconds = at;
        clock.reads = 0;
        vmrsim::next_pass(time);
        vmrsim::step_board(state.board, time);
        return clock.reads;
    };
    auto commanded = [&] {
        double value = 0;
        std::memcpy(&value, &region.memory[window_byte(0, 0xA03)], sizeof value);
        return value;
    };
    const std::initializer_list<int> position = {0x52, 0x01, 0x01, 0, 0, 0};
    EXPECT_EQ(pass(10.0), 0);  // nothing new
    put_packet(position);
    EXPECT_EQ(pass(10.0), 0);  // an axis that never moved
    EXPECT_EQ(commanded(), 0.0);
    put_packet({0x15, 0x21, 0, 0, 0, 0, 0, 0x88, 0xC3, 0x40});  // move axis 1 by 10000
    EXPECT_EQ(pass(10.0), 1);
    const double end = state.board.axes[1].end_time;
    put_packet(position);
    EXPECT_EQ(pass(10.25), 1);  // moving
    EXPECT_GT(commanded(), 0.0);
    EXPECT_LT(commanded(), 10000.0);
    put_packet(position);
    EXPECT_EQ(pass(end), 1);  // the last reading is before the end: read again
    EXPECT_EQ(commanded(), 10000.0);
    put_packet(position);
    EXPECT_EQ(pass(end + 1), 0);  // at rest since the last reading
    EXPECT_EQ(commanded(), 10000.0);
    region.memory[char_in] = 'v';
    EXPECT_EQ(pass(end + 2), 1);
    EXPECT_EQ(region.memory[char_in], 0);
}

// Types `text` into CHAR_IN one character at a time, stepping the board until it has
// taken each, and takes every character it sends back.
std::string type_in(BoardTest& test, vmrtest::FakeRegion& region, std::string_view text, double& now,
                    void (*step)(BoardTest&, double)) {
    std::string out;
    auto take_output = [&] {
        if (region.memory[char_out] != 0) {
            out += static_cast<char>(region.memory[char_out]);
            region.memory[char_out] = 0;
        }
    };
    for (char c : text) {
        region.memory[char_in] = static_cast<std::uint8_t>(c);
        for (int turn = 0; turn < 100000 && region.memory[char_in] != 0; ++turn) {
            step(test, now += 0.0001);
            take_output();
        }
    }
    for (int turn = 0; turn < 100000 && (region.memory[status] & 0x10) != 0; ++turn) {
        step(test, now += 0.0001);
        take_output();
    }
    return out;
}

class CharacterTest : public BoardTest {
public:
    static void step_it(BoardTest& test, double at) { static_cast<CharacterTest&>(test).step(at); }
};

TEST_F(CharacterTest, BusyIsUpBeforeTheCarriageReturnIsTaken) {
    start();
    double now = 1.0;
    type_in(*this, region, "hel", now, step_it);
    region.clear_log();
    region.memory[char_in] = 'p';
    step(now += 0.001);
    region.memory[char_in] = '\r';
    step(now += 0.001);
    // In the log: STATUS with BUSY, and only then CHAR_IN emptied of the CR.
    const auto writes = region.writes();
    std::size_t busy_at = writes.size(), emptied_at = writes.size();
    for (std::size_t i = 0; i < writes.size(); ++i) {
        if (writes[i].address == status && (writes[i].value & 0x10) && busy_at == writes.size()) busy_at = i;
        if (writes[i].address == char_in && writes[i].value == 0) emptied_at = i;  // the last one: the CR
    }
    ASSERT_LT(busy_at, writes.size());
    EXPECT_LT(busy_at, emptied_at);
}

// A host ends once it reads BUSY clear and CHAR_OUT empty (loader, control /T), so the
// board may look like that only when it has nothing more to send. Each case types its
// characters, and the board's writes are replayed one by one on the three bytes as the
// host sees them between any two of them.
TEST_F(CharacterTest, TheBoardNeverLooksIdleWhileItStillHasSomethingToSend) {
    start();
    double now = 1.0;
    const char* cases[] = {"a", "xy\b", "z\x18", "\r", "help\r"};
    for (const char* typed : cases) {
        SCOPED_TRACE(testing::PrintToString(std::string(typed)));
        for (const char* c = typed; *c != 0; ++c) {
            region.memory[char_in] = static_cast<std::uint8_t>(*c);
            bool looked_idle = false;
            for (int turn = 0; turn < 5000; ++turn) {
                std::uint8_t in = region.memory[char_in], out = region.memory[char_out], st = region.memory[status];
                region.clear_log();
                step(now += 0.0001);
                for (const auto& write : region.writes()) {
                    if (write.address == char_out) {
                        ASSERT_FALSE(looked_idle && write.value != 0)
                            << "sent after looking idle: " << int(write.value);
                        out = write.value;
                    }
                    if (write.address == char_in) in = write.value;
                    if (write.address == status) st = write.value;
                    looked_idle = looked_idle || (in == 0 && out == 0 && (st & 0x10) == 0);
                }
                region.memory[char_out] = 0;  // the host takes what was sent
                looked_idle = looked_idle || (in == 0 && (st & 0x10) == 0);
            }
            ASSERT_EQ(region.memory[char_in], 0);
        }
    }
}

// A host that types and never takes CHAR_OUT: the board stops taking characters once
// its output is backed up, and goes on, losing nothing, when the host takes it.
TEST_F(CharacterTest, OutputBacksUpToABoundAndThenHoldsTheHostBack) {
    start();
    double now = 1.0;
    int taken = 0;
    for (int i = 0; i < 100000; ++i) {
        region.memory[char_in] = '\r';
        step(now += 0.0001);
        if (region.memory[char_in] != 0) break;
        ++taken;
    }
    EXPECT_LT(taken, 100000);
    EXPECT_LE(state.board.output.size(), 4096u);
    int shown = 0;
    for (int turn = 0; turn < 20000 && (region.memory[char_in] != 0 || region.memory[char_out] != 0); ++turn) {
        if (region.memory[char_out] != 0) {
            EXPECT_EQ(region.memory[char_out], '\n');
            region.memory[char_out] = 0;
            ++shown;
        }
        step(now += 0.0001);
    }
    EXPECT_EQ(region.memory[char_in], 0);  // the waiting CR was taken in the end
    EXPECT_EQ(shown, taken + 1);
}

TEST_F(CharacterTest, CommandsEchoAndAnswer) {
    start();
    double now = 1.0;
    struct Case {
        const char* typed;
        const char* shown;
    };
    const Case cases[] = {
        {"frob\r", "frob\nunknown command 'frob': type help for the list\n"},
        {"mova\be 1 250\r", "mova\be 1 250\naxis 1 at 250\n"},
        {"pos 1\r", "pos 1\naxis 1: commanded 250 measured 250\n"},
        {"\r", "\n"},
        {"junk\x18wait 0.05\r", "junk\nwait 0.05\ndone\n"},
        {"move 1\r", "move 1\nusage: move AXIS DISTANCE, AXIS 0 to 31\n"},
        {"move,1,-50\r", "move,1,-50\naxis 1 at 200\n"},  // commas part words too
        {"ZERO 1\r", "ZERO 1\naxis 1 at 0\n"},            // a name in any case
        {"zero\r", "zero\nusage: zero AXIS, AXIS 0 to 31\n"},
        {"?\r",
         "?\n"
         "commands, one per line (CR ends it, Ctrl-X aborts it), words apart by blanks or commas:\n"
         "  help                this list\n"
         "  version             the firmware's version\n"
         "  pos [AXIS]          commanded and measured position (axis 1 if none is given)\n"
         "  zero AXIS           sets the axis's position to 0 where it stands\n"
         "  move AXIS DISTANCE  moves the axis by DISTANCE and waits for the stop\n"
         "  wait SECONDS        waits 0 to 3600 seconds, busy all the while\n"
         "  download            takes data paced by READY_FOR_DATA until Ctrl-Z\n"},
        {"version\r", "version\nvmrsim simulated VMR-KQ500, firmware 1.0, board 0\n"},
    };
    for (const Case& c : cases) EXPECT_EQ(type_in(*this, region, c.typed, now, step_it), c.shown) << c.typed;
}

TEST_F(CharacterTest, DownloadTakesNoMoreThanItsBufferAndDrainsAtItsPace) {
    options.download_buffer = 4;
    options.download_rate = 100.0;  // a byte every 10 ms
    start();
    region.keep_log = false;  // thousands of steps, checked in memory, not in the log
    double now = 1.0;
    type_in(*this, region, "download\r", now, step_it);
    ASSERT_EQ(region.memory[status] & 0x90, 0x90);  // BUSY and READY_FOR_DATA
    int taken = 0;
    for (int i = 0; i < 10; ++i) {
        region.memory[char_in] = static_cast<std::uint8_t>('a' + i);
        step(now);
        if (region.memory[char_in] != 0) break;
        ++taken;
    }
    EXPECT_EQ(taken, 5);                         // four held, the first of them drained at once; the sixth waits
    EXPECT_EQ(region.memory[status] & 0x80, 0);  // and READY_FOR_DATA is down
    step(now += 0.0101);                         // one byte drained
    EXPECT_EQ(region.memory[char_in], 0);
}

// A host slower than the board's passes, whose every byte comes after a pass that found
// the buffer empty: the bytes still leave at the rate, not one each pass.
TEST_F(CharacterTest, BytesThatComeOneAtATimeLeaveAtTheDownloadRate) {
    options.download_buffer = 4;
    options.download_rate = 100.0;  // a byte every 10 ms
    start();
    region.keep_log = false;
    double now = 1.0;
    type_in(*this, region, "download\r", now, step_it);
    int sent = 0;
    for (int turn = 0; turn < 1000; ++turn) {  // 0.1 s in passes 0.1 ms apart
        if (turn % 2 == 0 && region.memory[char_in] == 0) {
            region.memory[char_in] = 'a';
            ++sent;
        }
        step(now += 0.0001);
    }
    // 10 bytes left in the 0.1 s, 4 are held, one waits in CHAR_IN.
    EXPECT_LE(sent, 16);
    EXPECT_GE(sent, 14);
}

// READY_FOR_DATA, down once the buffer is full, comes back only once a quarter of it is
// free (a FIFO's trigger level), so that a host that heeds it sends in bursts.
TEST_F(CharacterTest, ADownloadFullBufferAsksForMoreOnceAQuarterIsFree) {
    options.download_buffer = 16;
    options.download_rate = 100.0;  // a byte every 10 ms
    start();
    region.keep_log = false;
    double now = 1.0;
    type_in(*this, region, "download\r", now, step_it);
    const auto ready = [&] { return (region.memory[status] & 0x80) != 0; };
    for (int burst = 0; burst < 3; ++burst) {
        SCOPED_TRACE(burst);
        int sent = 0;
        while (ready() && sent < 100) {
            region.memory[char_in] = 'a';
            step(now);
            ASSERT_EQ(region.memory[char_in], 0);
            ++sent;
        }
        EXPECT_EQ(state.board.download.size(), 15u);  // full but the spare place
        std::size_t room = 1;
        while (!ready() && room < 16) {
            step(now += 0.0101);  // one byte drained
            room = 16 - state.board.download.size();
        }
        EXPECT_EQ(room, 4u);
    }
}

// The board writes no files: a finished download's picture waits for the caller, and the
// download lasts, BUSY up, until the caller has said how the writing went.
TEST_F(CharacterTest, AFinishedPlotWaitsForTheCallerWithBusyUp) {
    start();
    region.keep_log = false;
    state.board.plot_path = "plot.svg";
    double now = 1.0;
    type_in(*this, region, "download\r", now, step_it);
    const std::string before = type_in(*this, region, "PD1,1;\x1a", now, step_it);
    EXPECT_EQ(before, "");
    EXPECT_TRUE(state.board.picture_ended);
    EXPECT_EQ(state.board.picture_path, "plot.svg");
    EXPECT_EQ(state.board.plot.drawn(), "<path stroke=\"#000000\" d=\"M 0 0 L 1 -1");
    EXPECT_NE(state.board.plot.svg_head().find("<svg"), std::string::npos);
    EXPECT_NE(region.memory[status] & 0x10, 0);
    vmrsim::report_plot(state.board, false, "No space left on device");
    EXPECT_EQ(type_in(*this, region, "", now, step_it),
              "download done: 6 bytes, plot not written to plot.svg: No space left on device\n");
    EXPECT_FALSE(state.board.picture_ended);
    EXPECT_EQ(region.memory[status] & 0x10, 0);
}

// An answer longer than the room the board set aside for its output (here one that
// quotes a very long file name) still reaches the host whole and in order.
TEST_F(CharacterTest, AnAnswerLongerThanTheOutputRoomArrivesWhole) {
    start();
    region.keep_log = false;
    const std::string path = std::string(6000, 'p') + ".svg";
    state.board.plot_path = path;
    double now = 1.0;
    type_in(*this, region, "download\r", now, step_it);
    type_in(*this, region, "PD1,1;\x1a", now, step_it);
    vmrsim::report_plot(state.board, false, "File name too long");
    EXPECT_EQ(type_in(*this, region, "", now, step_it),
              "download done: 6 bytes, plot not written to " + path + ": File name too long\n");
}

// A long download keeps nothing of its picture in the board: with a plot, what one step
// drew is all the board holds until the caller takes it (so the plot's text stays at a
// few bytes, however many points the download brings); without one, nothing is drawn.
TEST_F(CharacterTest, ALongDownloadKeepsNoPictureInTheBoard) {
    options.download_rate = 1e9;  // each byte drawn in the step that takes it
    for (const bool plotted : {true, false}) {
        SCOPED_TRACE(plotted ? "with a plot" : "without a plot");
        state.board = vmrsim::Board{};
        start();
        region.keep_log = false;
        state.board.plot_path = plotted ? "plot.svg" : "";
        double now = 1.0;
        type_in(*this, region, "download\r", now, step_it);
        std::string points;
        for (int i = 0; i < 1000; ++i) points += std::to_string(i) + "," + std::to_string(i % 7) + ",";
        const std::string data = "IN;PD" + points;
        const int rounds = 200;  // 200 times the points: 1.4 MB, 200000 points
        std::size_t most_held = 0, most_room = 0, taken = 0;
        auto take_drawn = [&] {
            most_held = std::max(most_held, state.board.plot.drawn().size());
            most_room = std::max(most_room, state.board.plot.drawn().capacity());
            taken += state.board.plot.drawn().size();
            state.board.plot.clear_drawn();
        };
        for (int round = 0; round < rounds; ++round) {
            for (std::size_t i = round == 0 ? 0 : 5; i < data.size(); ++i) {
                region.memory[char_in] = static_cast<std::uint8_t>(data[i]);
                for (int turn = 0; turn < 100 && region.memory[char_in] != 0; ++turn) {
                    step(now += 1e-6);
                    take_drawn();
                }
                ASSERT_EQ(region.memory[char_in], 0);
            }
        }
        if (plotted) {
            EXPECT_LE(most_room, 256u);
            EXPECT_GE(taken, rounds * points.size());  // every point in the picture, " L x -y" each
        } else {
            EXPECT_EQ(most_held, 0u);
            EXPECT_EQ(taken, 0u);
        }
        EXPECT_LE(most_held, most_room);
        EXPECT_LE(state.board.download.size(), 256u);
    }
}

}  // namespace
