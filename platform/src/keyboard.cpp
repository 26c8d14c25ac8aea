#include "platform/keyboard.hpp"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>

#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include "platform/interrupt.hpp"

namespace platform {
namespace {

constexpr std::uint8_t ctrl_c = 3;

// Both are filled once, before any handler may look at them, and never change again.
termios original_settings{};
termios key_settings{};
volatile std::sig_atomic_t have_settings = 0;
// The terminal is in key mode by our hand (or about to be): what restore_keyboard undoes.
volatile std::sig_atomic_t in_key_mode = 0;
bool from_terminal = false;
bool input_ended = false;
bool key_held = false;
std::uint8_t held_key = 0;

// Key mode from the terminal's own settings: single keys without echo, and Ctrl-C as the
// only key the terminal acts on.
//  - ICANON, ECHO, ECHONL off, VMIN = VTIME = 0: a read returns at once with the key or
//    with nothing;
//  - ICRNL, INLCR, IGNCR off: Enter reads as 13, as under DOS;
//  - ISIG stays for Ctrl-C alone, which is made the interrupt key; the quit and suspend
//    keys are disabled, so Ctrl-\ and Ctrl-Z are keys for the board;
//  - IXON off: Ctrl-S and Ctrl-Q are keys, not flow control;
//  - IEXTEN off: no literal-next or discard key swallows Ctrl-V or Ctrl-O.
// Output processing is left alone.
termios key_mode_of(const termios& original) {
    termios settings = original;
    settings.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ECHONL | IEXTEN);
    settings.c_lflag |= ISIG;
    settings.c_iflag &= ~static_cast<tcflag_t>(ICRNL | INLCR | IGNCR | IXON);
    settings.c_cc[VMIN] = 0;
    settings.c_cc[VTIME] = 0;
    settings.c_cc[VINTR] = ctrl_c;
    settings.c_cc[VQUIT] = _POSIX_VDISABLE;
    settings.c_cc[VSUSP] = _POSIX_VDISABLE;
#ifdef VDSUSP
    settings.c_cc[VDSUSP] = _POSIX_VDISABLE;
#endif
#ifdef VSTATUS
    settings.c_cc[VSTATUS] = _POSIX_VDISABLE;
#endif
    return settings;
}

// Safe in a signal handler. A signal that lands during the change does not stop it.
bool set_terminal(const termios& settings) {
    int result;
    do result = tcsetattr(STDIN_FILENO, TCSANOW, &settings);
    while (result != 0 && errno == EINTR);
    return result == 0;
}

// Safe in a signal handler. The flag goes up first, so that a handler that interrupts
// the change still puts the terminal back.
bool set_key_mode() {
    in_key_mode = 1;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    if (set_terminal(key_settings)) return true;
    in_key_mode = 0;
    return false;
}

// SIGTERM, SIGHUP and SIGQUIT keep their usual ends (the handler is reset before it
// runs); the terminal is put back first.
void on_ending_signal(int signal_number) {
    restore_keyboard();
    raise(signal_number);
}

bool same_settings(const termios& a, const termios& b) {
    if (a.c_iflag != b.c_iflag || a.c_oflag != b.c_oflag || a.c_cflag != b.c_cflag || a.c_lflag != b.c_lflag)
        return false;
    for (std::size_t i = 0; i < NCCS; ++i)
        if (a.c_cc[i] != b.c_cc[i]) return false;
    return true;
}

// Key mode again, once the program is back in the terminal's foreground. One continued
// in the background leaves the terminal alone (changing it would stop the program
// again); its first read of a key stops it until it is brought to the front, and the
// SIGCONT of that sets key mode. What was typed while the program was stopped (after a
// stop of its own, or one that left the terminal out of key mode: SIGSTOP, and a shell
// or wrapper that put its settings back) was typed to someone else, not for the board,
// and is dropped. Async-signal-safe.
void take_keys_again(bool after_own_stop) {
    if (have_settings == 0 || tcgetpgrp(STDIN_FILENO) != getpgrp()) return;
    termios now{};
    if (after_own_stop || tcgetattr(STDIN_FILENO, &now) != 0 || !same_settings(now, key_settings))
        tcflush(STDIN_FILENO, TCIFLUSH);
    set_key_mode();
}

void on_continue(int) {
    const int saved_errno = errno;
    take_keys_again(false);
    errno = saved_errno;
}

void catch_stop();

// SIGTSTP from outside (the suspend key is a key for the board): the terminal as it was,
// then the stop that SIGTSTP means, and key mode again once continued. Where the stop is
// not taken (a process group with no shell to continue it drops it) the program simply
// goes on in key mode.
void on_stop(int) {
    const int saved_errno = errno;
    restore_keyboard();
    struct sigaction stop_by_default {};
    stop_by_default.sa_handler = SIG_DFL;
    sigemptyset(&stop_by_default.sa_mask);
    sigaction(SIGTSTP, &stop_by_default, nullptr);
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTSTP);
    raise(SIGTSTP);  // pending while this handler runs with SIGTSTP blocked
    pthread_sigmask(SIG_UNBLOCK, &stop, nullptr);
    // Stopped here; the program goes on from this point once continued.
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    catch_stop();
    take_keys_again(true);
    errno = saved_errno;
}

void catch_stop() {
    struct sigaction action {};
    // A SIGTSTP ignored by whoever started the program stays ignored.
    sigaction(SIGTSTP, nullptr, &action);
    if (action.sa_handler == SIG_IGN) return;
    action.sa_handler = on_stop;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    sigaddset(&action.sa_mask, SIGCONT);  // on_stop sets key mode itself once continued
    sigaction(SIGTSTP, &action, nullptr);
}

void handle_signals() {
    struct sigaction action {};
    action.sa_handler = on_ending_signal;
    action.sa_flags = static_cast<int>(SA_RESETHAND | SA_NODEFER);
    sigemptyset(&action.sa_mask);
    const int ending_signals[] = {SIGTERM, SIGHUP, SIGQUIT};
    for (const int signal_number : ending_signals) sigaction(signal_number, &action, nullptr);

    struct sigaction continued {};
    continued.sa_handler = on_continue;
    continued.sa_flags = SA_RESTART;
    sigemptyset(&continued.sa_mask);
    sigaction(SIGCONT, &continued, nullptr);
    catch_stop();
}

void enter_key_mode() {
    termios settings{};
    if (tcgetattr(STDIN_FILENO, &settings) != 0) return;
    original_settings = settings;
    key_settings = key_mode_of(settings);
    // A signal handler that sees the flag set must find both settings whole: the
    // compiler may not move the copies past the flag.
    std::atomic_signal_fence(std::memory_order_release);
    have_settings = 1;
    from_terminal = set_key_mode();
}

// One byte of input, if one can be had without waiting: 1 taken, 0 none now, -1 the
// input has ended (a read error reads the same).
int take_byte(std::uint8_t& byte) {
    if (!from_terminal) {
        pollfd input{STDIN_FILENO, POLLIN, 0};
        const int ready = poll(&input, 1, 0);
        if (ready == 0 || (ready < 0 && errno == EINTR)) return 0;
        if (ready < 0) return -1;
    }
    const ssize_t got = read(STDIN_FILENO, &byte, 1);
    if (got == 1) return 1;
    if (got == 0) return from_terminal ? 0 : -1;  // a terminal in key mode reads 0 when no key waits
    return errno == EINTR || errno == EAGAIN ? 0 : -1;
}

}  // namespace

void open_keyboard() {
    end_on_ctrl_c(restore_keyboard);
    if (isatty(STDIN_FILENO) == 0) return;
    handle_signals();
    std::atexit(restore_keyboard);
    enter_key_mode();
}

bool key_waiting() {
    if (key_held) return true;
    if (input_ended) return false;
    const int taken = take_byte(held_key);
    if (taken < 0) input_ended = true;
    key_held = taken > 0;
    return key_held;
}

std::uint8_t read_key() {
    if (!key_held) return 0;
    key_held = false;
    if (held_key == ctrl_c) end_as_ctrl_c();
    return held_key;
}

bool ctrl_c_waiting() { return key_held && held_key == ctrl_c; }

bool keys_ended() { return !key_held && input_ended; }

void restore_keyboard() {
    if (in_key_mode == 0) return;
    std::atomic_signal_fence(std::memory_order_acquire);
    // From the background too (a program stopped by SIGSTOP and continued there, then
    // ended): with SIGTTOU blocked the change is made instead of stopping the program.
    sigset_t ttou, before;
    sigemptyset(&ttou);
    sigaddset(&ttou, SIGTTOU);
    // The calling thread's mask only: the program may have other threads.
    pthread_sigmask(SIG_BLOCK, &ttou, &before);
    const int saved_errno = errno;
    set_terminal(original_settings);
    errno = saved_errno;
    in_key_mode = 0;
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

}  // namespace platform
