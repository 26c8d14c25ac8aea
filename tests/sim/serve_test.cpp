// `vmrsim serve` in another process, with this test as the host: the character channel
// through the console tools' own mailbox unit, and a long mixed run of packets and
// characters on every board.

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <bit>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <sstream>
#include <thread>

#include "cmdlib/checked.hpp"
#include "support/catalogue_rows.hpp"
#include "tools/char_mailbox.hpp"
#include "support/board_process.hpp"
#include "support/temp_dir.hpp"
#include "support/transcript.hpp"
#include "platform/board_memory.hpp"
#include "platform/board_window.hpp"
#include "platform/doorbell.hpp"
#include "platform/processor_pin.hpp"
#include "plot/example_drawings.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const std::string vmrsim = PROGRAM_vmrsim;

// One region for the whole test process: the platform layer maps it once.
vmrtest::RegionFile& region() {
    static vmrtest::RegionFile file;
    static const bool named = (setenv("VMR_MEMORY", file.path().c_str(), 1), true);
    (void)named;
    return file;
}

constexpr std::uint8_t not_started = 0x01;  // a STATUS bit the board never sets

class ServeTest : public ::testing::Test {
protected:
    // Starts `vmrsim serve` on the region and waits until its boards have written STATUS.
    // `on_own_cores` keeps the test on one core and the board on another.
    void serve(std::vector<std::string> options, std::vector<int> boards = {0}, bool on_own_cores = false) {
        auto& file = region();
        for (std::uint32_t i = 0; i < 0x10000; ++i) vmrtest::store(file.bytes(), i, 0);
        for (int board : boards) vmrtest::store(file.bytes(), board * 4096u + 0x808, not_started);
        std::vector<std::string> argv{vmrsim, "serve", "--memory", file.path()};
        argv.insert(argv.end(), options.begin(), options.end());
        if (on_own_cores) platform::pin_to_processor(0);
        pid = fork();
        if (pid == 0) {
            if (on_own_cores) platform::pin_to_processor(1);
            std::vector<char*> args;
            for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            execv(args[0], args.data());
            _exit(127);
        }
        for (int board : boards)
            ASSERT_TRUE(eventually([&] {
                return (vmrtest::load(file.bytes(), board * 4096u + 0x808) & not_started) == 0;
            })) << "board "
                << board << " did not start";
        tools::select_board('0');
    }
    void TearDown() override {
        if (pid <= 0) return;
        kill(pid, SIGTERM);
        int status = 0;
        const auto deadline = Clock::now() + 10s;
        while (waitpid(pid, &status, WNOHANG) == 0 && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "serve did not stop cleanly";
        EXPECT_TRUE(fs::exists(region().path()));  // a file it did not make stays
    }

    static bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 10s) {
        const auto deadline = Clock::now() + limit;
        while (!condition())
            if (Clock::now() > deadline) return false;
        return true;
    }

    std::uint16_t status() { return tools::read_window_byte(tools::STATUS); }
    void take_output() {
        if (const std::uint16_t c = tools::read_window_byte(tools::CHAR_OUT); c != 0) {
            out += static_cast<char>(c);
            tools::write_window_byte(tools::CHAR_OUT, 0);
        }
    }
    bool char_in_empty() {
        take_output();
        return tools::read_window_byte(tools::CHAR_IN) == 0;
    }
    // Sends as the console tools do: each character once CHAR_IN reads 0.
    void send(std::string_view text) {
        for (char c : text) {
            ASSERT_TRUE(eventually([&] { return char_in_empty(); }));
            tools::write_window_byte(tools::CHAR_IN, static_cast<std::uint8_t>(c));
        }
        ASSERT_TRUE(eventually([&] { return char_in_empty(); }));
    }
    // Until the board is neither busy nor sending, as control /T and loader end.
    void settle(std::chrono::milliseconds limit = 10s) {
        ASSERT_TRUE(eventually(
            [&] {
                take_output();
                return (status() & tools::BUSY) == 0 && tools::read_window_byte(tools::CHAR_OUT) == 0;
            },
            limit));
    }

    pid_t pid = -1;
    std::string out;
};

TEST_F(ServeTest, TheBoardEchoesAndAnswersItsCommands) {
    serve({});
    send("version\r");
    settle();
    send("FROB 1\r");
    settle();
    send("help\r");
    settle();
    EXPECT_TRUE(
        out.starts_with("version\nvmrsim simulated VMR-KQ500, firmware 1.0, board 0\n"
                        "FROB 1\nunknown command 'FROB': type help for the list\n"
                        "help\ncommands"))
        << out;
    EXPECT_TRUE(out.ends_with("until Ctrl-Z\n")) << out;
}

TEST_F(ServeTest, BusyShowsFromTheCarriageReturnUntilTheCommandHasEndedAndCtrlXAborts) {
    serve({});
    send("wait 0.2");
    const auto sent = Clock::now();
    tools::write_window_byte(tools::CHAR_IN, '\r');
    ASSERT_TRUE(eventually([&] { return tools::read_window_byte(tools::CHAR_IN) == 0; }));
    EXPECT_NE(status() & tools::BUSY, 0);  // no gap between the CR taken and BUSY
    settle();
    EXPECT_GE(Clock::now() - sent, 200ms);
    EXPECT_EQ(out, "wait 0.2\ndone\n");

    out.clear();
    send("wait 100\r");
    EXPECT_NE(status() & tools::BUSY, 0);
    send("\x18");
    settle(5s);
    EXPECT_EQ(out, "wait 100\naborted\n");
}

TEST_F(ServeTest, ADownloadIsPacedByReadyForDataAndEndsWithCtrlZ) {
    const fs::path dir = fs::path(region().path()).parent_path();
    const fs::path transcript = dir / "transcript.txt", plot = dir / "plot.svg";
    serve({"--download-buffer", "16", "--download-rate", "4000", "--transcript", transcript.string(), "--plot",
           plot.string()});
    // Read before the command: the board times its drain from a pass that began after the
    // command was written, but maybe before the command was seen taken here.
    const auto started = Clock::now();
    send("download\r");
    std::string data;
    for (int i = 0; i < 400; ++i) data += static_cast<char>('A' + i % 26);
    // The loader's loop: fetch a byte only while READY_FOR_DATA is set, place it once
    // CHAR_IN reads 0, and end each pass at the tools' pace, which rings the board's
    // doorbell when it waits: a board that sleeps until it is rung (its core shared)
    // would otherwise take a byte a sleep and never fill its buffer.
    std::size_t next = 0;
    char pending = 0;
    bool saw_not_ready = false;
    ASSERT_TRUE(eventually([&] {
        if (pending == 0 && next < data.size()) {
            if (status() & tools::READY_FOR_DATA)
                pending = data[next++];
            else
                saw_not_ready = true;
        }
        if (pending != 0 && tools::read_window_byte(tools::CHAR_IN) == 0) {
            tools::write_window_byte(tools::CHAR_IN, static_cast<std::uint8_t>(pending));
            pending = 0;
        }
        take_output();
        if (next == data.size() && pending == 0) return true;
        tools::end_pass();
        return false;
    }));
    send("\x1a");
    settle();
    EXPECT_TRUE(saw_not_ready);
    EXPECT_GE(Clock::now() - started, std::chrono::microseconds((400 - 16) * 1000000 / 4000));
    EXPECT_NE(out.find("download done: 400 bytes, plot in " + plot.string() + "\n"), std::string::npos) << out;
    EXPECT_NE(vmrtest::read_file(plot).find("<svg"), std::string::npos);

    // Every byte reached the board once and in order.
    EXPECT_EQ(vmrtest::event_bytes(vmrtest::read_file(transcript), "char"), "download\r" + data + "\x1a");
    fs::remove(transcript);
    fs::remove(plot);
}

// Each download of a run is drawn to its own picture, numbered from the second on; an
// aborted one draws none. The first is long (200000 bytes, 20000 points: its picture is
// kept in pieces while it goes) and arrives whole.
TEST_F(ServeTest, EachDownloadIsDrawnWholeToAPictureOfItsOwn) {
    const fs::path dir = fs::path(region().path()).parent_path();
    const fs::path first = dir / "house.svg", second = dir / "house-2.svg", third = dir / "house-3.svg";
    serve({"--download-rate", "1e9", "--download-buffer", "65536", "--plot", first.string()});
    std::string points;
    plottest::Points expected = {{0, 0}};
    for (long i = 1; i <= 20000; ++i) {
        points += std::to_string(i) + "," + std::to_string(i % 1000) + ",";
        expected.emplace_back(i, -(i % 1000));
    }
    send("download\rIN;PD" + points + ";\x1a");
    settle(60s);
    send("download\rPD5,5;\x18");
    settle();
    send("download\rPD0,20;\x1a");
    settle();
    EXPECT_NE(
        out.find("download done: " + std::to_string(points.size() + 6) + " bytes, plot in " + first.string() + "\n"),
        std::string::npos)
        << out;
    EXPECT_NE(out.find("download aborted after 6 bytes\n"), std::string::npos);
    EXPECT_TRUE(out.ends_with("download done: 7 bytes, plot in " + second.string() + "\n")) << out;
    EXPECT_EQ(plottest::svg_paths(vmrtest::read_file(first)), std::vector<plottest::Points>{expected});
    EXPECT_EQ(plottest::svg_paths(vmrtest::read_file(second)), (std::vector<plottest::Points>{{{0, 0}, {0, -20}}}));
    EXPECT_FALSE(fs::exists(third));
    fs::remove(first);
    fs::remove(second);
}

TEST_F(ServeTest, SeveralBoardsEachInTheirOwnWindow) {
    serve({"--boards", "0,2"}, {0, 2});
    tools::select_board('2');
    send("version\r");
    settle();
    EXPECT_EQ(out, "version\nvmrsim simulated VMR-KQ500, firmware 1.0, board 2\n");
    EXPECT_EQ(vmrtest::load(region().bytes(), 1 * 4096 + 0x808), 0xFF);  // board 1, not played: an empty bus
    EXPECT_EQ(cmdlib::get_long_49(2, 7), 7);
    EXPECT_EQ(cmdlib::get_real_4B(0, 5), 5.0);
}

// A host that rings vmrsim awake and then sleeps at the doorbell for half a minute,
// where the libraries' waits sleep 10 ms at the most: only vmrsim's ring back, once it
// has taken the packet or the character, ends that sleep early.
TEST_F(ServeTest, AnAnswerToARingWakesAHostAsleepAtTheDoorbell) {
    serve({});
    const std::uint16_t segment = platform::first_window_segment;
    std::uint8_t packet[2];
    platform::put_little_endian(packet, platform::command_word(platform::kind_no_argument, 0x52, 1), 2);
    for (const bool command : {true, false}) {
        const platform::Doorbell doorbell =
            command ? platform::command_doorbell(segment) : platform::character_doorbell(segment);
        for (int request = 0; request < 3; ++request) {
            std::this_thread::sleep_for(100ms);  // a quiet spell: vmrsim sleeps at its doorbells
            if (command) {
                platform::write_board_byte(segment, platform::CMD_DATA, packet[0]);
                platform::write_board_byte(segment, platform::CMD_DATA + 1, packet[1]);
            }
            platform::write_board_byte(segment, doorbell.offset, command ? 2 : 'A');
            const platform::DoorbellWatch watch = platform::watch_doorbell(doorbell);
            platform::ring_doorbell(doorbell);
            const auto start = Clock::now();
            platform::sleep_at_doorbell(watch, 30'000'000'000);
            ASSERT_LT(Clock::now() - start, 20s) << (command ? "packet " : "character ") << request;
            EXPECT_EQ(platform::read_board_byte(segment, doorbell.offset), 0);
            if (command) {
                EXPECT_EQ(platform::read_board_byte(segment, platform::REPLY_COUNT), 10);
            }
            settle();  // the echo taken
        }
    }
    EXPECT_EQ(out, "AAA");
}

// Anyone who may map the region file can ring its doorbells, here without pause at
// every board's two while vmrsim plays all sixteen: the rings cost it no more than a
// quiet host does (waiting_bench shows it), and a request, a packet or a line of text,
// is still answered.
TEST_F(ServeTest, RequestsAreAnsweredWhileEveryDoorbellIsRungWithoutPause) {
    std::vector<int> every_board;
    for (int board = 0; board < 16; ++board) every_board.push_back(board);
    serve({"--boards", "0-15"}, every_board);
    std::atomic<bool> ringing{true};
    std::thread ringer([&] {
        while (ringing.load(std::memory_order_relaxed))
            for (const int board : every_board) {
                const auto segment = static_cast<std::uint16_t>(platform::first_window_segment + board * 0x100);
                platform::ring_doorbell(platform::command_doorbell(segment));
                platform::ring_doorbell(platform::character_doorbell(segment));
            }
    });
    cmdlib::checked::set_wait_limit(30s);
    for (int request = 0; request < 5; ++request) {
        std::this_thread::sleep_for(100ms);  // a quiet spell: vmrsim sleeps between its looks
        double position = -1;
        EXPECT_EQ(cmdlib::checked::get_real_52(request, 1, position), cmdlib::Status::ok) << "board " << request;
        EXPECT_EQ(position, 0.0);
    }
    send("version\r");
    settle();
    ringing = false;
    ringer.join();
    EXPECT_EQ(out, "version\nvmrsim simulated VMR-KQ500, firmware 1.0, board 0\n");
}

TEST_F(ServeTest, StartUpFaults) {
    serve({"--fault", "all-bytes"});
    settle();
    std::string all;
    for (int c = 1; c <= 255; ++c) all += static_cast<char>(c);
    EXPECT_EQ(out, all);
}

TEST_F(ServeTest, BusyAtStartLastsUntilCtrlX) {
    serve({"--fault", "busy-at-start"});
    std::this_thread::sleep_for(50ms);
    EXPECT_NE(status() & tools::BUSY, 0);
    send("\x18");
    settle();
    EXPECT_EQ(out, "aborted\n");
}

TEST_F(ServeTest, NeverReadyAndSlowIntake) {
    serve({"--fault", "never-ready", "--fault", "slow-intake=30"});
    const auto started = Clock::now();
    send("download\r");
    EXPECT_GE(Clock::now() - started, 8 * 30ms);  // the first character waits too
    const auto until = Clock::now() + 100ms;
    while (Clock::now() < until) ASSERT_EQ(status() & tools::READY_FOR_DATA, 0);
    send("\x18");
    settle();
    EXPECT_EQ(out, "download\ndownload: send the data, end it with Ctrl-Z\ndownload aborted after 0 bytes\n");
}

// The region file named as an output, of the serve that plays it or of a second one
// (which is then refused as another vmrsim's file): nothing of the region is lost, and
// the serve that plays it goes on.
TEST_F(ServeTest, APlotOrTranscriptAtTheRegionFileIsRefusedAndTheRegionStays) {
    const std::string path = region().path();
    serve({"--plot", path});
    const auto second = vmrtest::run_program({vmrsim, "serve", "--memory", path, "--transcript", path}, "", "", 20s);
    EXPECT_EQ(second.exit_code, 1);
    EXPECT_EQ(second.err, "vmrsim: cannot write transcript " + path + ": it is the board memory\n");
    EXPECT_EQ(fs::file_size(path), 65536u);

    send("download\rIN;PD100,100;\x1a");
    settle();
    EXPECT_TRUE(out.ends_with("download done: 13 bytes, plot not written to " + path + ": it is the board memory\n"))
        << out;
    EXPECT_EQ(fs::file_size(path), 65536u);
}

TEST_F(ServeTest, APlotThatCannotBeWrittenIsReportedWithItsReason) {
    serve({"--plot", "/dev/full"});
    send("download\rIN;PD100,100;\x1a");
    settle();
    EXPECT_TRUE(out.ends_with("download done: 13 bytes, plot not written to /dev/full: No space left on device\n"))
        << out;
}

// Moves to 1.7e308 (twice: the second would end at infinity) and past the travel by the
// text command are refused with their reason; the wait for the stop ends at once, and
// the axis answers and moves as before.
TEST_F(ServeTest, AMoveBeyondTheTravelIsRefusedAndTheBoardGoesOnAnswering) {
    const fs::path transcript = fs::path(region().path()).parent_path() / "travel.txt";
    serve({"--transcript", transcript.string(), "--velocity", "1e7", "--acceleration", "1e10"});
    cmdlib::checked::set_wait_limit(5s);
    EXPECT_EQ(cmdlib::checked::ax_real_15(0, 1, 1.7e308), cmdlib::Status::ok);
    EXPECT_EQ(cmdlib::checked::ax_real_15(0, 1, 1.7e308), cmdlib::Status::ok);
    EXPECT_EQ(cmdlib::checked::ax_real_69(0, 1, 0.5), cmdlib::Status::ok);
    double position = -1;
    EXPECT_EQ(cmdlib::checked::get_real_52(0, 1, position), cmdlib::Status::ok);
    EXPECT_EQ(position, 0.0);
    send("move 1 3e9\r");
    settle();
    EXPECT_EQ(out,
              "move 1 3e9\nmove refused: axis 1 would end at 3000000000, outside the travel -2147483647 to "
              "2147483647\n");
    EXPECT_EQ(cmdlib::checked::ax_real_15(0, 1, 1000.0), cmdlib::Status::ok);
    EXPECT_EQ(cmdlib::checked::ax_real_69(0, 1, 0.5), cmdlib::Status::ok);
    EXPECT_EQ(cmdlib::checked::get_real_52(0, 1, position), cmdlib::Status::ok);
    EXPECT_EQ(position, 1000.0);

    std::vector<std::string> remarks;
    std::istringstream lines(vmrtest::read_file(transcript));
    for (std::string line; std::getline(lines, line);)
        if (line.find(" packet 15 ") != std::string::npos) remarks.push_back(line.substr(line.find(" ; ") + 3));
    const std::string refused =
        "move axis 1 by 1.7e+308; refused: would end at 1.7e+308, outside the travel -2147483647 to 2147483647";
    EXPECT_EQ(remarks, (std::vector<std::string>{refused, refused, "move axis 1 by 1000"}));
    fs::remove(transcript);
}

std::uint64_t stress_steps() {
    const char* setting = std::getenv("VMR_SIM_STRESS_STEPS");
    return setting != nullptr ? std::strtoull(setting, nullptr, 10) : 100000;
}

// Packets of every entry point to all sixteen boards, with characters on board 0 in
// between, against the board in its own process: every reply right, and the board's
// transcript holds every packet and character in the order sent.
TEST_F(ServeTest, ManyPacketsAndCharactersArriveWholeAndInOrder) {
    const fs::path transcript = fs::path(region().path()).parent_path() / "stress.txt";
    std::vector<int> all(16);
    for (int b = 0; b < 16; ++b) all[b] = b;
    serve({"--boards", "0-15", "--transcript", transcript.string()}, all, true);

    std::vector<std::size_t> rows;  // moves and waits carry random reals: left out here
    for (std::size_t i = 0; i < std::size(vmrtest::catalogue_rows); ++i) {
        const auto& row = vmrtest::catalogue_rows[i];
        if (row.opcode == 0x15 || row.opcode == 0x69) continue;
        if (row.opcode == 0x57 && row.family != "get_real") continue;  // laid out for get_real_57
        rows.push_back(i);
    }
    const std::string line = "the quick brown fox jumps over the lazy dog";
    std::string sent, expected_out;
    std::vector<std::vector<std::uint8_t>> expected_packets[16];
    std::uint64_t wrong = 0, first_wrong = 0;
    std::uint64_t state = 12345;
    auto next_random = [&] { return state = state * 6364136223846793005ull + 1442695040888963407ull; };
    const std::uint64_t steps = stress_steps();
    for (std::uint64_t i = 0; i < steps; ++i) {
        const std::uint64_t r = next_random() >> 16;
        const auto& row = vmrtest::catalogue_rows[rows[r % rows.size()]];
        vmrtest::CallArguments call;
        call.board = static_cast<std::int16_t>((r >> 8) & 0x0F);
        call.axis = static_cast<std::int16_t>((r >> 12) & 0x1F);
        call.int_value = static_cast<std::int16_t>(r >> 17);
        const std::uint64_t result = vmrtest::catalogue_calls[&row - vmrtest::catalogue_rows](call);
        expected_packets[call.board].push_back(vmrtest::expected_packet(row, call));
        if (row.is_reporting()) {
            const double value = row.opcode == 0x52 || row.opcode == 0x59 ? 0.0 : call.axis;
            const std::uint64_t expected = row.family == "get_real" ? std::bit_cast<std::uint64_t>(value)
                                           : row.family == "get_single"
                                               ? std::bit_cast<std::uint32_t>(static_cast<float>(value))
                                               : static_cast<std::uint32_t>(static_cast<std::int32_t>(value));
            if (result != expected && wrong++ == 0) first_wrong = i;
        }
        // One turn of the character channel per packet.
        take_output();
        if (tools::read_window_byte(tools::CHAR_IN) == 0) {
            const std::size_t at = sent.size() % (line.size() + 1);
            const char c = at < line.size() ? line[at] : '\x18';  // Ctrl-X drops the line
            tools::write_window_byte(tools::CHAR_IN, static_cast<std::uint8_t>(c));
            sent += c;
            expected_out += c == '\x18' ? '\n' : c;
        }
    }
    // Echoes come with BUSY clear: wait for all of them.
    eventually([&] {
        take_output();
        return out.size() >= expected_out.size();
    });
    EXPECT_EQ(wrong, 0u) << "first wrong result at step " << first_wrong;
    EXPECT_EQ(out, expected_out);
    kill(pid, SIGTERM);  // the transcript is whole once serve has ended
    int status = 0;
    waitpid(pid, &status, 0);
    pid = -1;

    std::vector<std::vector<std::uint8_t>> packets[16];
    std::string taken;
    vmrtest::for_each_event(vmrtest::read_file(transcript), [&](const vmrtest::TranscriptEvent& event) {
        ASSERT_LT(static_cast<unsigned>(event.board), 16u) << "transcript line " << event.line;
        if (event.name == "packet") packets[event.board].push_back(event.bytes);
        if (event.name == "char") taken += static_cast<char>(event.bytes.at(0));
    });
    for (int b = 0; b < 16; ++b) EXPECT_TRUE(packets[b] == expected_packets[b]) << "board " << b;
    EXPECT_EQ(taken, sent);
    fs::remove(transcript);
}

}  // namespace
