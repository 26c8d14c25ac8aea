#include "platform/board_memory.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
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

// Which file is mapped from where, decided without opening anything, so without the
// rights to /dev/mem. The device is recognised by its number, as a node of the test's own
// (made where the test may make device nodes) and through links.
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
        const platform::RegionSource source = platform::region_source(c.setting);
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
}

}  // namespace
