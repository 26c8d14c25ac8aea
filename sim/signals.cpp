/*
 * Builds the signal sets that vmrsim waits on and sorts out what arrives from them. These
 * functions block nothing themselves: the sets must already be blocked in the process, or a signal
 * could act before sigtimedwait takes it. The two predicates read the sender's details in
 * siginfo_t, so they need the info filled in by that same wait.
 */
#include "sim/signals.hpp"

#include <ctime>

#include <unistd.h>

namespace vmrsim {

sigset_t ending_signals() {
    sigset_t set;
    sigemptyset(&set);
    for (const int signal : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2, SIGALRM, SIGPIPE, SIGVTALRM, SIGPROF,
                             SIGXCPU, SIGXFSZ, SIGPOLL})
        sigaddset(&set, signal);
#ifdef SIGPWR
    sigaddset(&set, SIGPWR);
#endif
#ifdef SIGSTKFLT
    sigaddset(&set, SIGSTKFLT);
#endif
    // In glibc SIGRTMIN is a call, not a constant, so the range is walked at run time.
    for (int signal = SIGRTMIN; signal <= SIGRTMAX; ++signal) sigaddset(&set, signal);
    return set;
}

sigset_t waited_signals() {
    sigset_t set = ending_signals();
    sigaddset(&set, SIGCHLD);
    return set;
}

bool own_broken_pipe(int signal, const siginfo_t& info) {
    return signal == SIGPIPE && info.si_code == SI_USER && info.si_pid == getpid();
}

bool reached_the_program_too(int signal, const siginfo_t& info) {
    if (info.si_code != SI_KERNEL) return false;
    if (signal == SIGINT || signal == SIGQUIT) return true;
    return signal == SIGHUP && getsid(0) != getpid();
}

void wait_for_stop_signal(const Recording* recording, const std::function<bool()>& go_on) {
    const sigset_t signals = ending_signals();
    for (;;) {
        if (recording != nullptr && recording->differed.load()) return;
        if (!go_on()) return;
        siginfo_t info{};
        const timespec timeout{0, 50'000'000};
        const int signal = sigtimedwait(&signals, &info, &timeout);
        // A timeout or an interrupted wait returns -1 and goes round to the checks again.
        if (signal > 0 && !own_broken_pipe(signal, info)) return;
    }
}

}  // namespace vmrsim
