// The file `vmrsim serve` plays: what it refuses (and leaves as it was), the empty
// mailboxes it starts with, and the empty bus it leaves behind for a program still on it.

#include <gtest/gtest.h>

#include <linux/kcmp.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>
#include <thread>

#include "support/board_process.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const std::string vmrsim = PROGRAM_vmrsim;
constexpr std::uint32_t cmd_count = 0x900, reply_count = 0xA00, char_in = 0x800, char_out = 0x804, status = 0x808;
constexpr std::uint8_t not_started = 0x01;  // a STATUS bit the board never sets

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 10s) {
    for (const auto deadline = Clock::now() + limit; Clock::now() < deadline; std::this_thread::sleep_for(1ms))
        if (condition()) return true;
    return condition();
}

// `vmrsim serve` on `region` in the background, started once board 0 has written STATUS.
struct Serve {
    Serve(const vmrtest::RegionFile& region, std::vector<std::string> options = {}) {
        vmrtest::store(region.bytes(), status, not_started);
        std::vector<std::string> argv{vmrsim, "serve", "--memory", region.path()};
        argv.insert(argv.end(), options.begin(), options.end());
        pid = fork();
        if (pid == 0) {
            std::vector<char*> args;
            for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            execv(args[0], args.data());
            _exit(127);
        }
        started = eventually([&] { return (vmrtest::load(region.bytes(), status) & not_started) == 0; });
    }
    // SIGTERM, and the exit code it ended with.
    int stop() {
        if (pid <= 0) return -1;
        kill(pid, SIGTERM);
        int wait_status = 0;
        waitpid(pid, &wait_status, 0);
        pid = -1;
        return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
    }
    ~Serve() { stop(); }
    pid_t pid = -1;
    bool started = false;
};

std::string bytes_or_kind(const fs::path& path) {
    std::error_code error;
    if (fs::is_symlink(fs::symlink_status(path, error))) return "link to " + fs::read_symlink(path).string();
    if (!fs::is_regular_file(fs::symlink_status(path, error))) return "not a file";
    return vmrtest::read_file(path);
}

TEST(ServeRegion, AFileItCannotPlayIsRefusedInOneLineAndLeftAsItWas) {
    vmrtest::TempDir place;
    const fs::path good = place.path() / "good";
    vmrtest::write_file(good, std::string(65536, 'g'));
    const struct {
        const char* name;
        std::function<void(const fs::path&)> make;
        std::string line;  // after "vmrsim: ", with the path where {} stands
    } cases[] = {
        {"short", [](const fs::path& p) { vmrtest::write_file(p, std::string(100, 's')); },
         "region file {} is not a regular file of 65536 bytes"},
        {"long", [](const fs::path& p) { vmrtest::write_file(p, std::string(65537, 'l')); },
         "region file {} is not a regular file of 65536 bytes"},
        {"fifo", [](const fs::path& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); },
         "region file {} is not a regular file of 65536 bytes"},
        {"directory", [](const fs::path& p) { fs::create_directory(p); }, "cannot open region file {}: Is a directory"},
        {"link", [&](const fs::path& p) { fs::create_symlink(good, p); },
         "cannot open region file {}: Too many levels of symbolic links"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path path = place.path() / c.name;
        c.make(path);
        const std::string before = bytes_or_kind(path);
        const auto result = vmrtest::run_program({vmrsim, "serve", "--memory", path.string()}, "", "", 10s);
        std::string line = c.line;
        line.replace(line.find("{}"), 2, path.string());
        EXPECT_EQ(result.exit_code, 1);
        EXPECT_EQ(result.err, "vmrsim: " + line + "\n");
        EXPECT_EQ(bytes_or_kind(path), before);
    }
    EXPECT_EQ(vmrtest::read_file(good), std::string(65536, 'g'));
}

TEST(ServeRegion, AFileAnotherVmrsimPlaysIsRefused) {
    vmrtest::RegionFile region;
    Serve first(region);
    ASSERT_TRUE(first.started);
    vmrtest::store(region.bytes(), 0x1234, 0x5A);  // a byte no board touches
    const auto second = vmrtest::run_program({vmrsim, "serve", "--memory", region.path()}, "", "", 10s);
    EXPECT_EQ(second.exit_code, 1);
    EXPECT_EQ(second.err, "vmrsim: region file " + region.path() + " is played by another vmrsim\n");
    EXPECT_EQ(vmrtest::load(region.bytes(), 0x1234), 0x5A);
    EXPECT_EQ(first.stop(), 0);
    // Once the first has ended, the file is free again.
    Serve third(region);
    EXPECT_TRUE(third.started);
}

TEST(ServeRegion, AMissingFileIsMadePrivateAndGoesWithTheBoard) {
    vmrtest::TempDir place;
    const fs::path path = place.path() / "region";
    const auto result = vmrtest::run_program({vmrsim, "serve", "--memory", path.string()}, "", "", 1s, SIGTERM);
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_FALSE(fs::exists(path));
    // While it plays: a file of the region's size that only its user reaches.
    std::thread serve([&] { vmrtest::run_program({vmrsim, "serve", "--memory", path.string()}, "", "", 2s, SIGTERM); });
    // Made exclusively first, then given its mode and size: looked at once it has its size.
    struct stat info {};
    ASSERT_TRUE(eventually([&] { return stat(path.c_str(), &info) == 0 && info.st_size == 65536; }));
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(info.st_size, 65536);
    serve.join();
}

// The descriptors that process `pid` holds on `file`.
std::vector<int> descriptors_on(pid_t pid, const fs::path& file) {
    std::vector<int> found;
    std::error_code error;
    const fs::path wanted = fs::canonical(file, error);
    for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error))
        if (fs::read_symlink(entry.path(), error) == wanted) found.push_back(std::stoi(entry.path().filename()));
    return found;
}

// The file that passed the checks is the one played: vmrsim opens its path once, and
// every descriptor it holds on the region is that one open file, so that nothing put at
// the path after the checks (a link to another user's file) is what gets mapped.
TEST(ServeRegion, TheRegionIsPlayedFromTheOneOpenFileThatWasChecked) {
    vmrtest::RegionFile existing;
    for (const fs::path& path : {fs::path(existing.path()), existing.directory() / "made"}) {
        SCOPED_TRACE(path);
        const pid_t pid = fork();
        if (pid == 0) {
            execl(vmrsim.c_str(), vmrsim.c_str(), "serve", "--memory", path.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        // Played once both descriptors are there: the region's and the mapping's.
        std::vector<int> held;
        EXPECT_TRUE(eventually([&] { return (held = descriptors_on(pid, path)).size() >= 2; }));
        for (const int fd : held) {
            const long same = syscall(SYS_kcmp, pid, pid, KCMP_FILE, held.front(), fd);
            if (same < 0 && (errno == ENOSYS || errno == EPERM)) {
                kill(pid, SIGKILL);
                waitpid(pid, nullptr, 0);
                GTEST_SKIP() << "kcmp cannot compare open files here: " << std::strerror(errno);
            }
            EXPECT_EQ(same, 0) << "descriptors " << held.front() << " and " << fd << " are two opens of the path";
        }
        kill(pid, SIGTERM);
        int wait_status = 0;
        waitpid(pid, &wait_status, 0);
        EXPECT_TRUE(WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0);
    }
}

// A board that ends leaves its window reading as an empty bus: a program left on it is
// told, and the next board on the file starts with both mailboxes empty.
TEST(ServeRegion, AnEndedBoardLeavesAnEmptyBusAndTheNextStartsAsAfterAReset) {
    vmrtest::RegionFile region;
    auto board = std::make_unique<Serve>(region, std::vector<std::string>{"--fault", "hold-mailbox"});
    ASSERT_TRUE(board->started);
    vmrtest::RunResult onemove;
    std::thread program([&] { onemove = vmrtest::run_program({PROGRAM_onemove}, region.path(), "", 4s); });
    ASSERT_TRUE(eventually([&] { return vmrtest::load(region.bytes(), cmd_count) != 0; })) << "onemove sent nothing";
    EXPECT_EQ(board->stop(), 0);
    program.join();
    EXPECT_TRUE(onemove.timed_out) << "onemove did not go on waiting";
    EXPECT_EQ(onemove.err, "onemove: no board answers at board 0 (" + region.path() + "); still waiting\n");
    for (std::uint32_t offset = 0; offset < 0x1000; ++offset)
        ASSERT_EQ(vmrtest::load(region.bytes(), offset), 0xFF) << "window byte " << offset;

    board = std::make_unique<Serve>(region);
    ASSERT_TRUE(board->started);
    for (const std::uint32_t offset : {cmd_count, reply_count, char_in, char_out})
        EXPECT_EQ(vmrtest::load(region.bytes(), offset), 0) << "offset " << offset;
    EXPECT_EQ(vmrtest::load(region.bytes(), status), 0x80);  // idle: READY_FOR_DATA alone
    // The board answers as new: a reply for onemove's next request.
    const auto again = vmrtest::run_program({PROGRAM_onemove}, region.path(), "", 10s);
    EXPECT_EQ(again.exit_code, 0) << again.err;
}

}  // namespace
