// The floor of a handover between two processes: a parent and its child bounce one byte
// through a pair of pipes for a given time, and the parent prints the round trips a
// second. Each side blocks in read(), so that a round trip costs two wake-ups and
// nothing else: what the kernel's own handover costs where both sides share a core.
//
//     pipe_pair SECONDS

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 2.0;
    int there[2], back[2];
    if (pipe(there) != 0 || pipe(back) != 0) return 1;
    const pid_t child = fork();
    if (child < 0) return 1;
    char byte = 0;
    if (child == 0) {
        close(there[1]);  // so that the parent's close ends the loop
        while (read(there[0], &byte, 1) == 1 && write(back[1], &byte, 1) == 1) {
        }
        _exit(0);
    }
    close(there[0]);
    close(back[1]);
    using clock = std::chrono::steady_clock;
    const auto start = clock::now();
    const auto end = start + std::chrono::duration<double>(seconds);
    long trips = 0;
    for (auto now = start; now < end; now = clock::now()) {
        for (int i = 0; i < 64; ++i) {
            if (write(there[1], &byte, 1) != 1 || read(back[0], &byte, 1) != 1) return 1;
        }
        trips += 64;
    }
    const double taken = std::chrono::duration<double>(clock::now() - start).count();
    close(there[1]);
    waitpid(child, nullptr, 0);
    std::printf("%.0f\n", static_cast<double>(trips) / taken);
    return 0;
}
