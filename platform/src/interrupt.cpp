#include "platform/interrupt.hpp"

#include <csignal>

#include <unistd.h>

namespace platform {
namespace {

void (*cleanup)() = nullptr;

void on_interrupt(int) { end_as_ctrl_c(); }

}  // namespace

void end_on_ctrl_c(void (*before_exit)()) {
    cleanup = before_exit;
    struct sigaction action {};
    action.sa_handler = on_interrupt;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
}

void end_as_ctrl_c() {
    if (cleanup != nullptr) cleanup();
    _exit(ctrl_c_exit_code);
}

}  // namespace platform
