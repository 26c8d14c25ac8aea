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

termios original_settings{};
volatile std::sig_atomic_t settings_changed = 0;
bool from_terminal = false;
bool input_ended = false;
bool key_held = false;
std::uint8_t held_key = 0;

// SIGTERM, SIGHUP and SIGQUIT keep their usual ends (the handler is reset before it
// runs); the terminal is put back first.
void on_ending_signal(int signal_number) {
    restore_keyboard();
    raise(signal_number);
}

void restore_on_ending_signals() {
    struct sigaction action {};
    action.sa_handler = on_ending_signal;
    action.sa_flags = static_cast<int>(SA_RESETHAND | SA_NODEFER);
    sigemptyset(&action.sa_mask);
    const int ending_signals[] = {SIGTERM, SIGHUP, SIGQUIT};
    for (const int signal_number : ending_signals) sigaction(signal_number, &action, nullptr);
}

// Single keys without echo. ISIG stays, so Ctrl-C is still SIGINT; ICRNL goes, so Enter
// reads as 13 as it does under DOS; VMIN = VTIME = 0 makes a read return at once with
// the key, or with nothing.
void enter_key_mode() {
    termios settings{};
    if (tcgetattr(STDIN_FILENO, &settings) != 0) return;
    original_settings = settings;
    // A signal handler that sees the flag set must find the saved settings whole: the
    // compiler may not move the copy past the flag.
    std::atomic_signal_fence(std::memory_order_release);
    settings_changed = 1;
    settings.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ECHONL);
    settings.c_iflag &= ~static_cast<tcflag_t>(ICRNL | INLCR | IGNCR);
    settings.c_cc[VMIN] = 0;
    settings.c_cc[VTIME] = 0;
    if (tcsetattr(STDIN_FILENO, TCSANOW, &settings) == 0) {
        from_terminal = true;
    } else {
        settings_changed = 0;
    }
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
    restore_on_ending_signals();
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

void restore_keyboard() {
    if (settings_changed == 0) return;
    std::atomic_signal_fence(std::memory_order_acquire);
    tcsetattr(STDIN_FILENO, TCSANOW, &original_settings);
}

}  // namespace platform
