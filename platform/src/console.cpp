#include "platform/console.hpp"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <poll.h>
#include <unistd.h>

namespace platform {

int write_console(std::string_view text) {
    const char* next = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        const ssize_t written = write(STDOUT_FILENO, next, left);
        if (written < 0) {
            if (errno == EINTR) continue;
            // Standard output handed over non-blocking and full for now: wait until it
            // takes more, as a blocking one would.
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                pollfd output{STDOUT_FILENO, POLLOUT, 0};
                poll(&output, 1, -1);
                continue;
            }
            return errno;
        }
        if (written == 0) return EIO;  // a device that takes nothing would be retried forever
        next += written;
        left -= static_cast<std::size_t>(written);
    }
    return 0;
}

void fail_console_write(int error) {
    std::fprintf(stderr, "%s: cannot write to standard output: %s\n", program_invocation_short_name,
                 std::strerror(error));
    std::exit(1);
}

void write_console_or_exit(std::string_view text) {
    const int error = write_console(text);
    if (error != 0) fail_console_write(error);
}

bool output_is_terminal() {
    static const bool terminal = isatty(STDOUT_FILENO) == 1;
    return terminal;
}

void report_broken_pipe_as_error() { std::signal(SIGPIPE, SIG_IGN); }

}  // namespace platform
