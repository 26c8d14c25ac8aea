#include "platform/board_memory.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "support/board_process.hpp"
#include "support/fake_region.hpp"
#include "support/temp_dir.hpp"

namespace {

using vmrtest::read_of;
using vmrtest::write_of;

TEST(BoardMemory, WindowSegmentsReachTheirBytesOfTheRegion) {
    vmrtest::FakeRegion region;
    region.memory[0x3900] = 0x42;
    EXPECT_EQ(platform::read_board_byte(0xD300, 0x900), 0x42);
    platform::write_board_byte(0xDF00, 0xAFF, 0x17);
    platform::write_board_byte(0xD000, 0x0, 0x01);
    platform::write_board_byte(0xD010, 0x0, 0x02);  // segments need not be 4 KiB apart
    EXPECT_EQ(region.log(), (std::vector<vmrtest::Access>{read_of(0x3900, 0x42), write_of(0xFAFF, 0x17),
                                                          write_of(0x0000, 0x01), write_of(0x0100, 0x02)}));
}

TEST(BoardMemory, AccessesNoBoardWindowCanHaveTouchNothing) {
    vmrtest::FakeRegion region;
    const struct {
        std::uint16_t segment;
        std::uint16_t offset;
    } outside[] = {{0xCFFF, 0x900},  {0xDF01, 0x0},    {0xE000, 0x0},   {0x0000, 0x900},
                   {0xFFFF, 0xFFFF}, {0xDF00, 0x1000}, {0xDF00, 0xFFFF}};
    for (const auto& place : outside) {
        EXPECT_EQ(platform::read_board_byte(place.segment, place.offset), 0xFF);
        platform::write_board_byte(place.segment, place.offset, 0x55);
    }
    EXPECT_TRUE(region.log().empty());
    // The last byte of the region is still in reach.
    platform::write_board_byte(0xDF00, 0x0FFF, 0x01);
    EXPECT_EQ(region.log(), (std::vector<vmrtest::Access>{write_of(0xFFFF, 0x01)}));
}

// The only test of this program that maps a real region: the mapping is made once.
TEST(BoardMemory, MapsTheFileNamedByTheSettingOnFirstAccess) {
    static vmrtest::RegionFile file;  // outlives the mapping's use in this process
    ASSERT_EQ(setenv("VMR_MEMORY", file.path().c_str(), 1), 0);
    platform::write_board_byte(0xD100, 0x804, 0x5A);
    EXPECT_EQ(vmrtest::load(file.bytes(), 0x1804), 0x5A);
    vmrtest::store(file.bytes(), 0xF900, 0xC3);
    EXPECT_EQ(platform::read_board_byte(0xDF00, 0x900), 0xC3);
}

// Which file is mapped from where, decided from a descriptor of the path (one that does
// not open the device, so without the rights to /dev/mem). The device is recognised by
// its number, as a node of the test's own (made where the test may make device nodes)
// and through links.
TEST(BoardMemory, ThePhysicalMemoryDeviceIsAlwaysMappedFromTheBoardsAddress) {
    vmrtest::TempDir dir;
    const std::string file = (dir.path() / "region").string(), missing = (dir.path() / "missing").string();
    std::ofstream(file) << "region";
    const std::string file_link = (dir.path() / "file-link").string();
    ASSERT_EQ(symlink(file.c_str(), file_link.c_str()), 0);
    const std::string device = (dir.path() / "mem").string(), device_link = (dir.path() / "mem-link").string();
    const bool have_device = mknod(device.c_str(), S_IFCHR | 0600, makedev(1, 1)) == 0;
    if (!have_device) std::printf("no device node made here (%s): the real /dev/mem only\n", std::strerror(errno));
    ASSERT_EQ(symlink(device.c_str(), device_link.c_str()), 0);
    const std::string other_device = (dir.path() / "port").string();  // 1:4 is /dev/port
    const bool have_other = mknod(other_device.c_str(), S_IFCHR | 0600, makedev(1, 4)) == 0;

    const struct {
        const char* setting;
        bool needs;  // false: the row holds only where its node exists
        const char* path;
        long offset;
    } cases[] = {
        {nullptr, true, "/dev/mem", 0xD0000},
        {"", true, "/dev/mem", 0xD0000},
        {"/dev/mem", access("/dev/mem", F_OK) == 0, "/dev/mem", 0xD0000},
        {device.c_str(), have_device, device.c_str(), 0xD0000},
        {device_link.c_str(), have_device, device_link.c_str(), 0xD0000},
        {other_device.c_str(), have_other, other_device.c_str(), 0},
        {"/dev/null", true, "/dev/null", 0},
        {file.c_str(), true, file.c_str(), 0},
        {file_link.c_str(), true, file_link.c_str(), 0},
        {missing.c_str(), true, missing.c_str(), 0},
    };
    for (const auto& c : cases) {
        if (!c.needs) continue;
        const char* shown = c.setting == nullptr ? "(unset)" : c.setting;
        // O_PATH: the node is looked at as the open found it, without opening the device.
        const int descriptor = c.setting == nullptr ? -1 : open(c.setting, O_PATH | O_CLOEXEC);
        const platform::RegionSource source = platform::region_source(c.setting, descriptor);
        if (descriptor >= 0) close(descriptor);
        EXPECT_STREQ(source.path, c.path) << shown;
        EXPECT_EQ(source.offset, c.offset) << shown;
        EXPECT_EQ(source.physical, c.offset != 0) << shown;
    }
}

TEST(BoardMemory, AnEmptySettingIsNamedAsTheDeviceItMaps) {
    const char* kept = std::getenv("VMR_MEMORY");
    const std::string saved = kept == nullptr ? "" : kept;
    ASSERT_EQ(setenv("VMR_MEMORY", "", 1), 0);
    EXPECT_STREQ(platform::board_memory_path(), "/dev/mem");
    ASSERT_EQ(setenv("VMR_MEMORY", "/tmp/region", 1), 0);
    EXPECT_STREQ(platform::board_memory_path(), "/tmp/region");
    if (kept == nullptr) {
        unsetenv("VMR_MEMORY");
    } else {
        setenv("VMR_MEMORY", saved.c_str(), 1);
    }
}

std::string only_line(const std::string& text) {
    EXPECT_FALSE(text.empty());
    EXPECT_EQ(text.find('\n'), text.size() - 1) << text;
    return text;
}

TEST(BoardMemory, ARegionThatCannotBeMappedEndsTheProgramWithOneLine) {
    const std::string missing = "/nonexistent/vmr-region";
    vmrtest::RunResult run = vmrtest::run_program({PROGRAM_onemove}, missing);
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(only_line(run.err), "onemove: cannot map board memory " + missing + ": No such file or directory\n");

    vmrtest::RegionFile file;
    const std::string small = file.path() + ".small";
    std::ofstream(small) << "too short";
    run = vmrtest::run_program({PROGRAM_onemove}, small);
    unlink(small.c_str());
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(only_line(run.err), "onemove: cannot map board memory " + small + ": it is smaller than 65536 bytes\n");

    run = vmrtest::run_program({PROGRAM_onemove}, "/");
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(only_line(run.err), "onemove: cannot map board memory /: Is a directory\n");

    // Whoever may write the region plays the board: a file the world may write, or
    // another user's, is refused.
    ASSERT_EQ(chmod(file.path().c_str(), 0666), 0);
    run = vmrtest::run_program({PROGRAM_onemove}, file.path());
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(only_line(run.err), "onemove: cannot map board memory " + file.path() + ": anyone may write it\n");
    if (geteuid() == 0) {
        ASSERT_EQ(chmod(file.path().c_str(), 0600), 0);
        ASSERT_EQ(chown(file.path().c_str(), 65534, 65534), 0);
        run = vmrtest::run_program({PROGRAM_onemove}, file.path());
        EXPECT_EQ(run.exit_code, 1);
        EXPECT_EQ(only_line(run.err),
                  "onemove: cannot map board memory " + file.path() + ": it belongs to another user\n");
    }
}

// VMR_MEMORY naming a link that someone flips between the physical-memory device and a
// regular file while programs start: what is mapped, and from where, is decided from the
// file that was opened, so a regular file is always mapped from its byte 0 and the device
// always from 0xD0000 and uncached. Each start is a process of its own, as the region is
// mapped once per process.
TEST(BoardMemory, ALinkFlippedWhileTheRegionIsOpenedIsMappedAsWhatWasOpened) {
    vmrtest::TempDir dir;
    const std::string file = (dir.path() / "region").string(), device = (dir.path() / "mem").string();
    const std::string link = (dir.path() / "link").string(), next = (dir.path() / "next").string();
    vmrtest::write_file(file, std::string(65536, '\0'));
    if (mknod(device.c_str(), S_IFCHR | 0600, makedev(1, 1)) != 0)
        GTEST_SKIP() << "no device node can be made here: " << std::strerror(errno);
    ASSERT_EQ(symlink(file.c_str(), link.c_str()), 0);

    std::fflush(nullptr);
    const pid_t flipper = fork();
    ASSERT_GE(flipper, 0);
    if (flipper == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        for (;;)
            for (const std::string* target : {&device, &file}) {
                unlink(next.c_str());
                if (symlink(target->c_str(), next.c_str()) == 0) rename(next.c_str(), link.c_str());
            }
    }
    int mapped_files = 0, mapped_devices = 0, wrong = 0;
    for (int start = 0; start < 1000; ++start) {
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            setenv("VMR_MEMORY", link.c_str(), 1);
            if (platform::try_map_board_memory() != nullptr) _exit(2);  // the device, where it cannot be opened
            const bool uncached = (fcntl(platform::detail::region_descriptor, F_GETFL) & O_SYNC) == O_SYNC;
            const long offset = platform::detail::region_file_offset;
            if (platform::detail::region_is_file.load()) _exit(offset == 0 ? 0 : 1);
            _exit(offset == 0xD0000 && uncached ? 3 : 1);
        }
        int status = 0;
        waitpid(child, &status, 0);
        const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        mapped_files += code == 0;
        mapped_devices += code == 3;
        wrong += code == 1 || code == -1;
    }
    kill(flipper, SIGKILL);
    waitpid(flipper, nullptr, 0);
    EXPECT_EQ(wrong, 0) << "of " << mapped_files + wrong << " mapped";
    EXPECT_GT(mapped_files, 0);
    std::printf("mapped: %d as the file, %d as the device\n", mapped_files, mapped_devices);
}

}  // namespace
