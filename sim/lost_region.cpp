#include "sim/lost_region.hpp"

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdio>

#include <unistd.h>

#include "platform/board_memory.hpp"
#include "sim/exit_codes.hpp"
#include "sim/run_program.hpp"
#include "sim/terminal.hpp"

namespace vmrsim {
namespace {

// What the SIGBUS handler needs, made before the region is mapped, so that the handler
// itself calls only async-signal-safe functions.
struct LostRegion {
    char message[512] = {};
    std::size_t length = 0;
    const char* remove_path = nullptr;  // the region's file, if vmrsim made it
};
LostRegion lost_region;

void on_lost_region(int, siginfo_t* info, void*) {
    const volatile std::uint8_t* begin = platform::detail::mapped_region.load(std::memory_order_relaxed);
    const auto* address = static_cast<const volatile std::uint8_t*>(info->si_addr);
    if (info->si_code <= 0 || begin == nullptr || address < begin || address >= begin + platform::board_memory_size) {
        // Not the region: ends the process as it would have without the handler.
        signal(SIGBUS, SIG_DFL);
        raise(SIGBUS);
        return;
    }
    end_running_program();
    restore_terminal();
    if (lost_region.remove_path != nullptr) unlink(lost_region.remove_path);
    const ssize_t written = write(STDERR_FILENO, lost_region.message, lost_region.length);
    (void)written;  // nothing is left to tell it to
    _exit(exit_failure);
}

}  // namespace

void catch_lost_region(const RegionFile& region) {
    const int length = std::snprintf(lost_region.message, sizeof lost_region.message, "vmrsim: %s\n",
                                     cut_short_reason(region).c_str());
    lost_region.length = std::min(static_cast<std::size_t>(length), sizeof lost_region.message - 1);
    lost_region.remove_path = region.remove_at_end ? region.path.c_str() : nullptr;
    struct sigaction action {};
    action.sa_sigaction = on_lost_region;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    sigaction(SIGBUS, &action, nullptr);
}

}  // namespace vmrsim
