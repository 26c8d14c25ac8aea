/*
 * Checks what opening a file by name yields, for input and for output: a usable descriptor, or -1
 * with a reason. Each kind of thing that may stand at a path is set up in a fresh temporary
 * folder, then opened for reading and after that for writing. Separate tests cover devices, and
 * the one file, passed as a descriptor, that an output must not touch.
 */
#include "platform/named_file.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>

#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

// A socket bound at `path`, which stays there once the descriptor is closed.
void bind_socket(const fs::path& path) {
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // One byte less than the array is copied at most, so the zero that `address{}` put at the end
    // still terminates the path.
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    EXPECT_EQ(bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    close(fd);
}

// What is at the path when it is opened, and what comes of it. Each case has a folder of
// its own holding `kept` ("kept\n"), which nothing may change.
struct Case {
    const char* name;
    std::function<void(const fs::path& path, const fs::path& kept)> prepare;
    const char* output_reason;  // nullptr: opened, blocking, and empty
    const char* input_reason;   // nullptr: opened, blocking, reading what is there
};

// Input follows a link, so a dangling one fails with the system's own text, while output is
// refused in both link cases for being a link. The system itself will not open a folder for
// writing but does open one for reading, so on input the folder's type is what refuses it.
const Case cases[] = {
    {"missing", [](const fs::path&, const fs::path&) {}, nullptr, "No such file or directory"},
    {"an own file", [](const fs::path& path, const fs::path&) { vmrtest::write_file(path, "old\n"); }, nullptr,
     nullptr},
    {"a link to a file", [](const fs::path& path, const fs::path& kept) { fs::create_symlink(kept, path); },
     "it is a symbolic link", nullptr},
    {"a link to nowhere",
     [](const fs::path& path, const fs::path& kept) { fs::create_symlink(kept.string() + "-not", path); },
     "it is a symbolic link", "No such file or directory"},
    {"a fifo", [](const fs::path& path, const fs::path&) { ASSERT_EQ(mkfifo(path.c_str(), 0600), 0); },
     "it is not a regular file", "it is not a regular file"},
    {"a socket", [](const fs::path& path, const fs::path&) { bind_socket(path); }, "it is not a regular file",
     "it is not a regular file"},
    {"a folder", [](const fs::path& path, const fs::path&) { fs::create_directory(path); }, "Is a directory",
     "it is not a regular file"},
};

// A plain blocking open of a fifo with nobody at its other end would wait, and hang this test.
TEST(NamedFile, OnlyARegularFileOrADeviceIsOpenedAndNothingWaits) {
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        vmrtest::TempDir dir;
        const fs::path path = dir.path() / "named", kept = dir.path() / "kept";
        vmrtest::write_file(kept, "kept\n");
        c.prepare(path, kept);

        // Input goes first: opening the output creates the file in the missing case, and the input
        // would then no longer fail.
        const char* reason = nullptr;
        const int input = platform::open_input_file(path.c_str(), reason);
        if (c.input_reason == nullptr) {
            ASSERT_GE(input, 0) << reason;
            EXPECT_EQ(fcntl(input, F_GETFL) & O_NONBLOCK, 0);
            EXPECT_NE(fcntl(input, F_GETFD) & FD_CLOEXEC, 0);
            close(input);
        } else {
            EXPECT_EQ(input, -1);
            EXPECT_STREQ(reason, c.input_reason);
        }

        // Cleared so that a reason left by the input cannot pass for the output's: a fifo and a
        // socket expect the same text from both.
        reason = nullptr;
        const int output = platform::open_output_file(path.c_str(), reason);
        if (c.output_reason == nullptr) {
            ASSERT_GE(output, 0) << reason;
            EXPECT_EQ(fcntl(output, F_GETFL) & O_NONBLOCK, 0);
            EXPECT_NE(fcntl(output, F_GETFD) & FD_CLOEXEC, 0);
            close(output);
            EXPECT_EQ(fs::file_size(path), 0u);
        } else {
            EXPECT_EQ(output, -1);
            EXPECT_STREQ(reason, c.output_reason);
        }
        // In the case of a link to `kept`, an output that followed the link would have emptied it.
        EXPECT_EQ(vmrtest::read_file(kept), "kept\n");
    }
}

TEST(NamedFile, ADeviceIsWrittenAsItIs) {
    const char* reason = nullptr;
    const int output = platform::open_output_file("/dev/null", reason);
    ASSERT_GE(output, 0) << reason;
    EXPECT_EQ(write(output, "x", 1), 1);
    close(output);
    // A device is taken as an output but not as an input; reading /dev/zero would never reach an
    // end.
    EXPECT_EQ(platform::open_input_file("/dev/zero", reason), -1);
    EXPECT_STREQ(reason, "it is not a regular file");
}

// The spared file, by any name (a hard link too), is refused before it is emptied.
TEST(NamedFile, TheSparedFileIsNeverAnOutput) {
    vmrtest::TempDir dir;
    const fs::path region = dir.path() / "region", other_name = dir.path() / "other-name";
    vmrtest::write_file(region, std::string(4096, 'r'));
    fs::create_hard_link(region, other_name);
    const int spared = open(region.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(spared, 0);
    // Both names lead to one inode, so comparing paths would not catch the second.
    for (const fs::path& name : {region, other_name}) {
        const char* reason = nullptr;
        EXPECT_EQ(platform::open_output_file(name.c_str(), reason, spared), -1);
        EXPECT_STREQ(reason, "it is the board memory");
    }
    // A refusal that came after truncation would also return -1, but would leave 0 bytes here.
    EXPECT_EQ(fs::file_size(region), 4096u);
    // Another file is written as ever.
    const char* reason = nullptr;
    const int output = platform::open_output_file((dir.path() / "trace").c_str(), reason, spared);
    EXPECT_GE(output, 0) << reason;
    close(output);
    close(spared);
}

}  // namespace
