#include "sim/terminal.hpp"

#include <algorithm>
#include <cerrno>
#include <iterator>

#include <termios.h>
#include <unistd.h>

namespace vmrsim {
namespace {

struct SavedTerminal {
    bool saved = false;
    termios settings{};
};
SavedTerminal terminal;
SavedTerminal program_terminal;  // the program's, while it is stopped

bool same_settings(const termios& a, const termios& b) {
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag && a.c_lflag == b.c_lflag &&
           cfgetispeed(&a) == cfgetispeed(&b) && cfgetospeed(&a) == cfgetospeed(&b) &&
           std::equal(std::begin(a.c_cc), std::end(a.c_cc), std::begin(b.c_cc));
}

}  // namespace

void save_terminal() { terminal.saved = isatty(STDIN_FILENO) == 1 && tcgetattr(STDIN_FILENO, &terminal.settings) == 0; }

void restore_terminal() {
    if (!terminal.saved || tcgetpgrp(STDIN_FILENO) != getpgrp()) return;
    termios now{};
    if (tcgetattr(STDIN_FILENO, &now) != 0 || same_settings(now, terminal.settings)) return;
    // A signal caught on the way must not leave the user's shell without echo.
    while (tcsetattr(STDIN_FILENO, TCSANOW, &terminal.settings) != 0 && errno == EINTR) {
    }
}

bool keep_program_terminal() {
    program_terminal.saved = false;
    if (!terminal.saved || tcgetpgrp(STDIN_FILENO) != getpgrp()) return false;
    termios now{};
    if (tcgetattr(STDIN_FILENO, &now) != 0 || same_settings(now, terminal.settings)) return false;
    program_terminal = {true, now};
    restore_terminal();
    return true;
}

void set_program_terminal_again() {
    if (!program_terminal.saved || tcgetpgrp(STDIN_FILENO) != getpgrp()) return;
    program_terminal.saved = false;
    // A program aware of job control has set them itself as it was continued, and may
    // be taking keys already.
    termios now{};
    if (tcgetattr(STDIN_FILENO, &now) == 0 && same_settings(now, program_terminal.settings)) return;
    // Before the settings: a program that finds them set takes keys at once. tcflush also
    // drops what the terminal has not passed on yet, which TCSAFLUSH would leave.
    tcflush(STDIN_FILENO, TCIFLUSH);
    while (tcsetattr(STDIN_FILENO, TCSANOW, &program_terminal.settings) != 0 && errno == EINTR) {
    }
}

}  // namespace vmrsim
