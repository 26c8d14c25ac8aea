#include "platform/input_line.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <poll.h>
#include <unistd.h>

namespace platform {

void skip_input_line() {
    for (;;) {
        char byte = 0;
        const ssize_t got = read(STDIN_FILENO, &byte, 1);
        if (got == 0 || (got == 1 && byte == '\n')) return;
        if (got >= 0 || errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            pollfd input{STDIN_FILENO, POLLIN, 0};
            poll(&input, 1, -1);
            continue;
        }
        std::fprintf(stderr, "%s: cannot read standard input: %s\n", program_invocation_short_name,
                     std::strerror(errno));
        std::exit(1);
    }
}

}  // namespace platform
