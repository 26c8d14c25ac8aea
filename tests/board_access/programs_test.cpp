// Board access as a user meets it through the programs: one owner per mailbox, and a
// word on standard error when no board answers.

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <memory>
#include <string>
#include <thread>

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "boardtext/boardtext.hpp"
#include "cmdlib/checked.hpp"
#include "platform/board_memory.hpp"
#include "support/board_process.hpp"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// A program left running in the background with no input and its output dropped,
// killed at the end of the test if it is still there.
class Background {
public:
    Background(const std::vector<std::string>& argv, const std::string& region_path) {
        std::fflush(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            const int null = open("/dev/null", O_RDWR);
            dup2(null, STDOUT_FILENO);
            dup2(null, STDERR_FILENO);
            int never[2];
            if (pipe(never) != 0) _exit(127);
            dup2(never[0], STDIN_FILENO);  // open, and never written: control keeps reading keys
            setenv("VMR_MEMORY", region_path.c_str(), 1);
            std::vector<char*> args;
            for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
            args.push_back(nullptr);
            execv(args[0], args.data());
            _exit(127);
        }
    }
    ~Background() { kill_now(); }
    Background(const Background&) = delete;
    Background& operator=(const Background&) = delete;
    void kill_now() {
        if (pid_ <= 0) return;
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
};

template <typename Condition>
bool eventually(Condition condition) {
    for (int i = 0; i < 500; ++i) {
        if (condition()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

std::string name_of(const std::string& program) { return program.substr(program.rfind('/') + 1); }

// A board that takes the first packet and never frees the mailbox.
void hold_first_packet(volatile std::uint8_t* region, vmrtest::SharedLog& log) {
    vmrtest::serve_packets(region, 0, log, [](const Bytes&) -> Bytes {
        pause();
        return {};
    });
}

const std::string onemove_banner =
    "VMR Demo Program\r\nOrvane Corp.\r\n moves axis 1, waits for stop, then displays position\r\n";

TEST(Ownership, ASecondProgramOnAnOwnedCommandMailboxEndsBeforeWritingAnything) {
    vmrtest::RegionFile region;
    auto holding = std::make_unique<vmrtest::BoardProcess>(region, hold_first_packet);
    Background first({PROGRAM_onemove}, region.path());
    ASSERT_TRUE(eventually([&] { return vmrtest::packets_in(holding->log()).size() == 1; }));
    const auto window = [&region] {
        Bytes bytes;
        for (std::uint32_t i = 0x800; i < 0xB00; ++i) bytes.push_back(vmrtest::load(region.bytes(), i));
        return bytes;
    };
    const Bytes before = window();

    for (const std::string program : {PROGRAM_onemove, PROGRAM_tenmoves}) {
        const vmrtest::RunResult second = vmrtest::run_program({program}, region.path(), "\n");
        EXPECT_EQ(second.exit_code, 1);
        EXPECT_EQ(second.err, name_of(program) + ": board 0's command mailbox is in use by another program\n");
    }
    EXPECT_EQ(window(), before);
    EXPECT_EQ(vmrtest::packets_in(holding->log()).size(), 1u);

    // The character mailbox of the same board is another mailbox: control runs beside.
    const vmrtest::RunResult control = vmrtest::run_program({PROGRAM_control, "/T"}, region.path());
    EXPECT_EQ(control.exit_code, 0) << control.err;

    // A checked call in this process is told, and goes on.
    ASSERT_EQ(platform::map_board_memory(region.path().c_str()), nullptr);
    EXPECT_EQ(cmdlib::checked::ax_none_13(0, 1), cmdlib::Status::in_use);
    EXPECT_EQ(window(), before);

    // Once the first program is gone, even by SIGKILL, the mailbox can be owned again.
    first.kill_now();
    holding.reset();
    vmrtest::store(region.bytes(), 0x900, 0);
    vmrtest::BoardProcess answering(region, [](volatile std::uint8_t* bytes, vmrtest::SharedLog& log) {
        vmrtest::serve_packets(bytes, 0, log, [](const Bytes& packet) { return vmrtest::real_reply(packet, 10000.0); });
    });
    const vmrtest::RunResult third = vmrtest::run_program({PROGRAM_onemove}, region.path());
    EXPECT_EQ(third.exit_code, 0) << third.err;
    EXPECT_EQ(third.out, onemove_banner + "AXIS  1  :  10000 \r\n");
}

TEST(Ownership, ASecondConsoleToolOnAnOwnedCharacterMailboxEnds) {
    vmrtest::RegionFile region;
    Background first({PROGRAM_control}, region.path());
    std::this_thread::sleep_for(300ms);  // past its first access
    for (const std::string program : {PROGRAM_control, PROGRAM_loader}) {
        const vmrtest::RunResult second = vmrtest::run_program({program, "/T"}, region.path());
        EXPECT_EQ(second.exit_code, 1);
        EXPECT_EQ(second.err, name_of(program) + ": board 0's character mailbox is in use by another program\n");
    }
    ASSERT_EQ(platform::map_board_memory(region.path().c_str()), nullptr);
    char reply[64];
    std::size_t length = 99;
    EXPECT_EQ(boardtext::command(0, "version", reply, sizeof reply, length), boardtext::Status::in_use);
    EXPECT_EQ(length, 0u);
    // Another board's character mailbox is free.
    EXPECT_EQ(vmrtest::run_program({PROGRAM_loader, "/B1"}, region.path()).exit_code, 0);
}

// A library user who owns a mailbox and opens the region file again, to read it, then
// closes that descriptor: the ownership is the library's descriptor's, not the process's,
// so it stays (a process-wide lock would vanish with any close of the file).
TEST(Ownership, ClosingAnotherDescriptorOfTheRegionFileKeepsTheMailboxOwned) {
    vmrtest::RegionFile region;
    vmrtest::BoardProcess answering(region, [](volatile std::uint8_t* bytes, vmrtest::SharedLog& log) {
        vmrtest::serve_packets(bytes, 0, log, [](const Bytes& packet) { return vmrtest::real_reply(packet, 250.0); });
    });
    ASSERT_EQ(platform::map_board_memory(region.path().c_str()), nullptr);
    double position = 0;
    ASSERT_EQ(cmdlib::checked::get_real_52(0, 1, position), cmdlib::Status::ok);
    EXPECT_EQ(position, 250.0);

    for (const int flags : {O_RDONLY, O_RDWR}) {
        const int reader = open(region.path().c_str(), flags | O_CLOEXEC);
        ASSERT_GE(reader, 0);
        char first[16];
        EXPECT_EQ(pread(reader, first, sizeof first, 0), static_cast<ssize_t>(sizeof first));
        close(reader);

        const vmrtest::RunResult second = vmrtest::run_program({PROGRAM_onemove}, region.path());
        EXPECT_EQ(second.exit_code, 1) << second.out;
        EXPECT_EQ(second.err, "onemove: board 0's command mailbox is in use by another program\n");
    }
    // This process still owns it and goes on.
    EXPECT_EQ(cmdlib::checked::get_real_52(0, 1, position), cmdlib::Status::ok);
    EXPECT_EQ(vmrtest::packets_in(answering.log()).size(), 2u) << "no packet of the refused programs";
}

TEST(NoBoard, AProgramOnAnEmptyBusSaysSoOnceAndGoesOnWaiting) {
    const struct {
        std::vector<std::string> argv;
        const char* input;
        const char* line;
    } cases[] = {
        {{PROGRAM_onemove}, "", "onemove: no board answers at board 0 ("},
        {{PROGRAM_tenmoves}, "\n", "tenmoves: no board answers at board 0 ("},
        {{PROGRAM_control, "/B3"}, "", "control: no board answers at board 3 ("},
        {{PROGRAM_loader, "/Bc"}, "", "loader: no board answers at board 12 ("},
    };
    // A region of 0xFF bytes each, as a bus with no board behind it reads.
    std::vector<std::unique_ptr<vmrtest::RegionFile>> regions;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        regions.push_back(std::make_unique<vmrtest::RegionFile>());
        for (std::uint32_t j = 0; j < 0x10000; ++j) vmrtest::store(regions.back()->bytes(), j, 0xFF);
    }
    std::vector<vmrtest::RunResult> results(std::size(cases));
    {
        std::vector<std::thread> runs;
        for (std::size_t i = 0; i < std::size(cases); ++i)
            runs.emplace_back([&, i] {
                results[i] = vmrtest::run_program(cases[i].argv, regions[i]->path(), cases[i].input, 3500ms);
            });
        for (std::thread& run : runs) run.join();
    }
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].argv[0]);
        EXPECT_TRUE(results[i].timed_out) << "it did not go on waiting";
        EXPECT_EQ(results[i].err, cases[i].line + regions[i]->path() + "); still waiting\n");
    }
}

}  // namespace
