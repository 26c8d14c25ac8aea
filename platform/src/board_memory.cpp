#include "platform/board_memory.hpp"

#include "platform/trace.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

// The shared file is mapped MAP_SHARED, so the board's process sees the same bytes.

namespace platform {
namespace {

constexpr off_t dev_mem_offset = 0xD0000;

// Two threads that reach the region first at the same moment map it once.
std::mutex mapping;

[[noreturn]] void fail_to_map(const char* path, const char* reason) {
    std::fprintf(stderr, "%s: cannot map board memory %s: %s\n", program_invocation_short_name, path, reason);
    std::exit(1);
}

// Maps the region from `path`: physical memory from 0xD0000, or a file from byte 0.
// Returns nullptr, or why it could not.
const char* map_from(const char* path, bool physical) {
    // O_SYNC makes the kernel map /dev/mem uncached, as device memory must be.
    const int flags = O_RDWR | O_CLOEXEC | (physical ? O_SYNC : 0);
    const int fd = open(path, flags);
    if (fd < 0) return std::strerror(errno);
    struct stat info {};
    const char* reason = nullptr;
    if (fstat(fd, &info) != 0) {
        reason = std::strerror(errno);
    } else if (S_ISREG(info.st_mode) && info.st_size < static_cast<off_t>(board_memory_size)) {
        reason = "it is smaller than 65536 bytes";
    } else {
        const off_t offset = physical ? dev_mem_offset : 0;
        void* mapped = mmap(nullptr, board_memory_size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, offset);
        if (mapped == MAP_FAILED) {
            reason = std::strerror(errno);
        } else {
            detail::region_descriptor = fd;
            detail::region_file_offset = offset;
            detail::mapped_region.store(static_cast<volatile std::uint8_t*>(mapped), std::memory_order_release);
            return nullptr;
        }
    }
    close(fd);
    return reason;
}

const char* map_from_setting() {
    const char* setting = std::getenv("VMR_MEMORY");
    const bool physical = setting == nullptr;
    return map_from(physical ? "/dev/mem" : setting, physical);
}

}  // namespace

namespace detail {

std::atomic<volatile std::uint8_t*> mapped_region{nullptr};
int region_descriptor = -1;
long region_file_offset = 0;
const BoardMemoryHooks* board_memory_hooks = nullptr;

volatile std::uint8_t* map_region() {
    if (const char* reason = try_map_board_memory()) fail_to_map(board_memory_path(), reason);
    return mapped_region.load(std::memory_order_acquire);
}

}  // namespace detail

const char* board_memory_path() {
    const char* setting = std::getenv("VMR_MEMORY");
    return setting == nullptr ? "/dev/mem" : setting;
}

const char* try_map_board_memory() {
    const std::lock_guard<std::mutex> guard(mapping);
    if (detail::mapped_region.load(std::memory_order_acquire) != nullptr) return nullptr;
    const char* reason = map_from_setting();
    // The trace's clock starts with the program's first access.
    if (reason == nullptr) start_trace();
    return reason;
}

const char* map_board_memory(const char* path) {
    const std::lock_guard<std::mutex> guard(mapping);
    return map_from(path, false);
}

void set_board_memory_hooks(const BoardMemoryHooks* hooks) { detail::board_memory_hooks = hooks; }

}  // namespace platform
