// The checked calls against a board played by another process on a shared region: each
// status as a program meets it, and waits that end within the limit.

#include <gtest/gtest.h>

#include <bit>
#include <chrono>
#include <thread>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "cmdlib/checked.hpp"
#include "cmdunit/checked.hpp"
#include "platform/board_memory.hpp"
#include "support/board_process.hpp"
#include "support/fake_region.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;
using cmdlib::Status;

// The board of these tests: answers each packet with what `answer` says, after its
// delay; a packet it holds is never freed.
struct Answer {
    Bytes reply;
    std::chrono::milliseconds delay{0};
    bool hold = false;
};
using Script = Answer (*)(int packet_number, const Bytes& packet);

void play(volatile std::uint8_t* region, vmrtest::SharedLog& log, Script script) {
    int number = 0;
    vmrtest::serve_packets(region, 0, log, [&](const Bytes& packet) {
        const Answer answer = script(++number, packet);
        if (answer.hold) pause();
        std::this_thread::sleep_for(answer.delay);
        return answer.reply;
    });
}

// One region and its board per test; the library in this process maps the region.
struct BoardFixture {
    vmrtest::RegionFile region;
    vmrtest::BoardProcess board;
    explicit BoardFixture(Script script)
        : board(region, [script](volatile std::uint8_t* bytes, vmrtest::SharedLog& log) { play(bytes, log, script); }) {
        EXPECT_EQ(platform::map_board_memory(region.path().c_str()), nullptr);
    }
};

double elapsed_seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

struct Limit {
    explicit Limit(std::chrono::milliseconds limit) { cmdlib::checked::set_wait_limit(limit); }
    ~Limit() { cmdlib::checked::set_wait_limit(5000ms); }
};

TEST(CheckedBoard, OkWithTheBoardsValue) {
    BoardFixture fixture([](int, const Bytes& packet) { return Answer{vmrtest::real_reply(packet, 1234.5)}; });
    double real = 0;
    EXPECT_EQ(cmdlib::checked::get_real_52(0, 1, real), Status::ok);
    EXPECT_EQ(real, 1234.5);
    EXPECT_EQ(cmdunit::checked::get_real_59(0, 1, real), Status::ok);
    EXPECT_EQ(real, 1234.5);
    EXPECT_EQ(cmdlib::checked::ax_real_15(0, 1, 10000.0), Status::ok);
    std::int16_t copied = -1;
    EXPECT_EQ(cmdlib::checked::receive_reply(0, nullptr, 0, copied), Status::ok);  // the board has taken it
    EXPECT_EQ(copied, 0);
    const auto packets = vmrtest::packets_in(fixture.board.log());
    ASSERT_EQ(packets.size(), 3u);
    EXPECT_EQ(vmrtest::hex(packets[2]), "15 21 00 00 00 00 00 88 C3 40");
}

TEST(CheckedBoard, AHeldMailboxTimesOutWithinTheLimit) {
    BoardFixture fixture([](int, const Bytes&) { return Answer{{}, 0ms, true}; });
    const Limit limit(200ms);
    EXPECT_EQ(cmdlib::checked::ax_none_13(0, 1), Status::ok);  // placed; the board holds it
    struct {
        const char* call;
        Status (*run)();
    } cases[] = {
        {"ax_real_15", [] { return cmdlib::checked::ax_real_15(0, 1, 1.0); }},
        {"get_real_52",
         [] {
             double value = -1;
             const Status status = cmdlib::checked::get_real_52(0, 1, value);
             EXPECT_EQ(value, 0.0);
             return status;
         }},
        {"cmdunit get_real_52",
         [] {
             double value = -1;
             const Status status = cmdunit::checked::get_real_52(0, 1, value);
             EXPECT_EQ(value, 0.0);
             return status;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.call);
        const auto start = Clock::now();
        EXPECT_EQ(c.run(), Status::timed_out);
        const double seconds = elapsed_seconds(start);
        EXPECT_GE(seconds, 0.2);
        EXPECT_LT(seconds, 0.5);
    }
    // With a limit of 0 a mailbox that is not free is not waited for.
    cmdlib::checked::set_wait_limit(0ms);
    const auto start = Clock::now();
    EXPECT_EQ(cmdlib::checked::ax_none_13(0, 1), Status::timed_out);
    EXPECT_LT(elapsed_seconds(start), 0.01);
    EXPECT_EQ(vmrtest::packets_in(fixture.board.log()).size(), 1u);  // the timed-out sends wrote nothing
}

TEST(CheckedBoard, AShortReplyGivesWhatCameWithItsStatus) {
    // The command word and the low half of 1234.5 (bits 0x4093 4A00 0000 0000).
    BoardFixture fixture([](int, const Bytes& packet) {
        Bytes reply = vmrtest::real_reply(packet, 1234.5);
        reply.resize(6);
        return Answer{reply};
    });
    double real = -1;
    EXPECT_EQ(cmdlib::checked::get_real_52(0, 1, real), Status::short_reply);
    EXPECT_EQ(real, 0.0);  // the low four bytes of 1234.5 are 0: as the unchecked twin reads it
    std::int32_t whole = 0;
    EXPECT_EQ(cmdlib::checked::get_long_57(0, 3, whole), Status::ok);  // six bytes hold a long
    double compact = -1;
    EXPECT_EQ(cmdunit::checked::get_real_52(0, 1, compact), Status::short_reply);
    EXPECT_EQ(compact, 0.0);
}

// The first request is answered late, after its wait has timed out; the second is not
// answered at all. The late answer must not pass for the second one's.
Answer late_then_silent(int number, const Bytes& packet) {
    if (number == 1) return {vmrtest::real_reply(packet, 111.0), 300ms};
    return {};
}

TEST(CheckedBoard, ALateReplyIsNeverTakenForTheAnswerToALaterRequest) {
    for (const int library : {0, 1}) {
        SCOPED_TRACE(library == 0 ? "cmdlib" : "cmdunit");
        BoardFixture fixture(late_then_silent);
        const Limit limit(100ms);
        double value = -1;
        const auto request = [library](double& v) {
            return library == 0 ? cmdlib::checked::get_real_52(0, 1, v) : cmdunit::checked::get_real_52(0, 1, v);
        };
        EXPECT_EQ(request(value), Status::timed_out);
        std::this_thread::sleep_for(400ms);  // the late reply is in the window now
        EXPECT_EQ(request(value), Status::short_reply);
        EXPECT_EQ(value, 0.0);
        // The unchecked twin after a timeout is just as safe.
        BoardFixture again(late_then_silent);
        EXPECT_EQ(request(value), Status::timed_out);
        std::this_thread::sleep_for(400ms);
        EXPECT_EQ(library == 0 ? cmdlib::get_real_52(0, 1) : cmdunit::get_real_52(0, 1), 0.0);
    }
}

// A window that reads as an empty bus, with no board behind it, and a region that cannot
// be mapped: each in a child process, as each is the process's own state.
int status_in_child(const char* memory) {
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        setenv("VMR_MEMORY", memory, 1);
        cmdlib::checked::set_wait_limit(100ms);
        double value = -1;
        const Status status = cmdlib::checked::get_real_52(0, 1, value);
        _exit(value == 0.0 ? static_cast<int>(status) : 99);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(CheckedBoard, NoBoardAndNotMappedAreToldAndTheProgramGoesOn) {
    vmrtest::RegionFile region;
    for (std::uint32_t i = 0; i < 0x10000; ++i) vmrtest::store(region.bytes(), i, 0xFF);
    EXPECT_EQ(status_in_child(region.path().c_str()), static_cast<int>(Status::no_board));
    EXPECT_EQ(status_in_child("/nonexistent/region"), static_cast<int>(Status::not_mapped));
}

// A claimed mailbox's calls go straight to the mapped window; a fake memory installed
// after the claim, and a region mapped after it, take the calls that follow, of both
// libraries, checked and unchecked.
TEST(CheckedBoard, CallsAfterAClaimGoToTheMemoryInstalledOrMappedSince) {
    const Limit limit(200ms);
    vmrtest::RegionFile first;
    ASSERT_EQ(platform::map_board_memory(first.path().c_str()), nullptr);
    const std::uint8_t packet[2] = {0x13, 0x61};
    ASSERT_EQ(cmdlib::checked::send_command(0, 2, packet), Status::ok);
    EXPECT_EQ(first.bytes()[0x900], 2);
    {
        vmrtest::FakeRegion fake;
        fake.on_write = vmrtest::take_packets_at_once;
        // Checked first: a call that reached the first region would wait there, on its
        // busy mailbox, and only a checked one comes back to tell.
        ASSERT_EQ(cmdlib::checked::send_command(0, 2, packet), Status::ok);
        std::int16_t copied = -1;
        EXPECT_EQ(cmdlib::checked::receive_reply(0, nullptr, 0, copied), Status::ok);
        cmdlib::send_command(0, 2, packet);
        cmdunit::put_packet(0, 2, packet);
        EXPECT_EQ(cmdunit::take_reply(0, 0, nullptr), 0);
        std::size_t counts = 0;
        for (const vmrtest::Access& access : fake.writes()) counts += access.address == 0x900 && access.value == 2;
        EXPECT_EQ(counts, 3u) << ::testing::PrintToString(fake.writes());
    }
    vmrtest::RegionFile second;
    ASSERT_EQ(platform::map_board_memory(second.path().c_str()), nullptr);
    EXPECT_EQ(cmdlib::checked::send_command(0, 2, packet), Status::ok);
    EXPECT_EQ(second.bytes()[0x900], 2);
    EXPECT_EQ(first.bytes()[0x900], 2);
}

// Whether another open of `path` finds board 0's command mailbox locked, as this
// process's claim locks it.
bool command_mailbox_locked(const std::string& path) {
    const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0x900;
    lock.l_len = 1;
    const bool locked = fd >= 0 && fcntl(fd, F_OFD_GETLK, &lock) == 0 && lock.l_type != F_UNLCK;
    if (fd >= 0) close(fd);
    return locked;
}

// The steps of a region whose path comes to name no file and then another, in a process
// of its own that maps it from VMR_MEMORY, as the gateway does: its exit code is the
// first step that failed.
int remap_in_child(const std::string& link, const vmrtest::RegionFile& first, const vmrtest::RegionFile& second,
                   const vmrtest::RegionFile& third) {
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid != 0) {
        int status = 0;
        waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    setenv("VMR_MEMORY", link.c_str(), 1);
    cmdlib::checked::set_wait_limit(100ms);
    const std::uint8_t packet[2] = {0x13, 0x61};
    const char* reason = nullptr;
    const auto sent_to = [&](const vmrtest::RegionFile& file) {
        const bool sent = cmdlib::checked::send_command(0, 2, packet) == Status::ok && file.bytes()[0x900] == 2;
        file.bytes()[0x900] = 0;  // taken, as a board takes it
        return sent;
    };
    if (!sent_to(first)) _exit(1);
    if (platform::recheck_board_memory_path(reason) != platform::RegionPath::same) _exit(2);
    unlink(link.c_str());
    if (platform::recheck_board_memory_path(reason) != platform::RegionPath::lost || reason == nullptr) _exit(3);
    if (cmdlib::checked::send_command(0, 2, packet) != Status::not_mapped) _exit(4);
    if (platform::recheck_board_memory_path(reason) != platform::RegionPath::not_mapped) _exit(5);
    if (symlink(second.path().c_str(), link.c_str()) != 0) _exit(6);
    if (platform::recheck_board_memory_path(reason) != platform::RegionPath::mapped_anew) _exit(7);
    // The calls go to the new file, its mailbox claimed anew; the old one gets nothing.
    if (!sent_to(second) || first.bytes()[0x900] != 0) _exit(8);
    if (!command_mailbox_locked(second.path())) _exit(9);
    if (platform::recheck_board_memory_path(reason) != platform::RegionPath::same) _exit(10);
    // Turned back to the first file, whose mailbox the old mapping's claim had locked.
    if (unlink(link.c_str()) != 0 || symlink(first.path().c_str(), link.c_str()) != 0) _exit(15);
    if (platform::recheck_board_memory_path(reason) != platform::RegionPath::mapped_anew) _exit(16);
    if (!sent_to(first) || second.bytes()[0x900] != 0) _exit(17);
    // A region the process maps itself takes the calls as well, with no other way between.
    if (platform::map_board_memory(third.path().c_str()) != nullptr) _exit(11);
    if (!sent_to(third) || second.bytes()[0x900] != 0) _exit(12);
    if (!command_mailbox_locked(third.path())) _exit(13);
    if (platform::recheck_board_memory_path(reason) != platform::RegionPath::same) _exit(14);
    _exit(0);
}

TEST(CheckedBoard, ARegionWhosePathNamesAnotherFileIsMappedAgain) {
    vmrtest::RegionFile first, second, third;
    const std::string link = (first.directory() / "link").string();
    ASSERT_EQ(symlink(first.path().c_str(), link.c_str()), 0);
    EXPECT_EQ(remap_in_child(link, first, second, third), 0) << "the step of remap_in_child that failed";
}

}  // namespace
