// Console output on a standard output that was handed over non-blocking: a full pipe is
// waited for, as a blocking one would be, and nothing is lost or reported as a failure.

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

#include "platform/console.hpp"

namespace {

TEST(Console, ANonBlockingOutputThatIsFullIsWaitedFor) {
    int pipe_ends[2];
    ASSERT_EQ(pipe(pipe_ends), 0);
    ASSERT_EQ(fcntl(pipe_ends[1], F_SETFL, O_NONBLOCK), 0);
    const int saved_output = dup(STDOUT_FILENO);
    ASSERT_GE(dup2(pipe_ends[1], STDOUT_FILENO), 0);

    // Far more than a pipe holds, drained only after the writer has met a full pipe.
    std::string text(1 << 20, 'x');
    for (std::size_t i = 0; i < text.size(); i += 997) text[i] = static_cast<char>('a' + i % 26);
    std::string received;
    std::thread reader([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        char buffer[65536];
        ssize_t n;
        while ((n = read(pipe_ends[0], buffer, sizeof buffer)) > 0)
            received.append(buffer, static_cast<std::size_t>(n));
    });
    const int error = platform::write_console(text);

    dup2(saved_output, STDOUT_FILENO);
    close(saved_output);
    close(pipe_ends[1]);
    reader.join();
    close(pipe_ends[0]);
    EXPECT_EQ(error, 0);
    EXPECT_TRUE(received == text) << "received " << received.size() << " of " << text.size() << " bytes";
}

}  // namespace
