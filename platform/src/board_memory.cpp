#include "platform/board_memory.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

// The shared file is mapped MAP_SHARED, so the board's process sees the same bytes.

namespace platform {
namespace {

constexpr off_t dev_mem_offset = 0xD0000;

[[noreturn]] void fail_to_map(const char* path, const char* reason) {
    std::fprintf(stderr, "%s: cannot map board memory %s: %s\n",
                 program_invocation_short_name, path, reason);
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
        void* mapped = mmap(nullptr, board_memory_size, PROT_READ | PROT_WRITE, MAP_SHARED, fd,
                            physical ? dev_mem_offset : 0);
        if (mapped == MAP_FAILED)
            reason = std::strerror(errno);
        else
            detail::mapped_region = static_cast<volatile std::uint8_t*>(mapped);
    }
    close(fd);
    return reason;
}

}  // namespace

namespace detail {

volatile std::uint8_t* mapped_region = nullptr;
const BoardMemoryHooks* board_memory_hooks = nullptr;

volatile std::uint8_t* map_region() {
    const char* setting = std::getenv("VMR_MEMORY");
    const bool physical = setting == nullptr;
    const char* path = physical ? "/dev/mem" : setting;
    if (const char* reason = map_from(path, physical)) fail_to_map(path, reason);
    return mapped_region;
}

}  // namespace detail

const char* map_board_memory(const char* path) { return map_from(path, false); }

void set_board_memory_hooks(const BoardMemoryHooks* hooks) { detail::board_memory_hooks = hooks; }

}  // namespace platform
