#include "platform/board_memory.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

// Ordering. Each access is a single-byte __atomic builtin on a volatile pointer: the
// compiler must emit exactly one byte-wide load or store for it, never cache, merge,
// widen or drop it, and keep the accesses in program order. Loads are acquire and
// stores release, which is what keeps the processor in order too:
//  - x86-64 (TSO): both compile to plain byte moves; the processor keeps loads in
//    order, stores in order, and never lets a store pass an earlier load.
//  - AArch64: they compile to LDARB and STLRB, which are ordered among themselves in
//    program order, including a load after a store.
// On x86-64 a load may still be served before an earlier store has left the store
// buffer. The mailbox handshakes do not depend on that order: every byte has one
// writer in each state, and a late store looks to the board like a slower host.
// The shared file is mapped MAP_SHARED, so the board's process sees the same bytes.

namespace platform {
namespace {

constexpr off_t dev_mem_offset = 0xD0000;

volatile std::uint8_t* region = nullptr;
const BoardMemoryHooks* hooks = nullptr;

[[noreturn]] void fail_to_map(const char* path, const char* reason) {
    std::fprintf(stderr, "%s: cannot map board memory %s: %s\n",
                 program_invocation_short_name, path, reason);
    std::exit(1);
}

volatile std::uint8_t* map_region() {
    const char* setting = std::getenv("VMR_MEMORY");
    const bool physical = setting == nullptr;
    const char* path = physical ? "/dev/mem" : setting;
    // O_SYNC makes the kernel map /dev/mem uncached, as device memory must be.
    const int flags = O_RDWR | O_CLOEXEC | (physical ? O_SYNC : 0);
    const int fd = open(path, flags);
    if (fd < 0) fail_to_map(path, std::strerror(errno));
    struct stat info {};
    if (fstat(fd, &info) != 0) fail_to_map(path, std::strerror(errno));
    if (S_ISREG(info.st_mode) && info.st_size < static_cast<off_t>(board_memory_size))
        fail_to_map(path, "it is smaller than 65536 bytes");
    void* mapped = mmap(nullptr, board_memory_size, PROT_READ | PROT_WRITE, MAP_SHARED, fd,
                        physical ? dev_mem_offset : 0);
    if (mapped == MAP_FAILED) fail_to_map(path, std::strerror(errno));
    close(fd);
    return static_cast<volatile std::uint8_t*>(mapped);
}

volatile std::uint8_t* mapped_region() {
    if (region == nullptr) region = map_region();
    return region;
}

// The byte's place in the region, or false when no board window can hold it.
bool region_address(std::uint16_t segment, std::uint16_t offset, std::uint32_t& address) {
    if (segment < first_window_segment || segment > last_window_segment) return false;
    address = static_cast<std::uint32_t>(segment - first_window_segment) * 16u + offset;
    return address < board_memory_size;
}

}  // namespace

std::uint8_t read_board_byte(std::uint16_t segment, std::uint16_t offset) {
    std::uint32_t address = 0;
    if (!region_address(segment, offset, address)) return 0xFF;
    if (hooks != nullptr) return hooks->read(address);
    return __atomic_load_n(mapped_region() + address, __ATOMIC_ACQUIRE);
}

void write_board_byte(std::uint16_t segment, std::uint16_t offset, std::uint8_t value) {
    std::uint32_t address = 0;
    if (!region_address(segment, offset, address)) return;
    if (hooks != nullptr) {
        hooks->write(address, value);
        return;
    }
    __atomic_store_n(mapped_region() + address, value, __ATOMIC_RELEASE);
}

void set_board_memory_hooks(const BoardMemoryHooks* new_hooks) { hooks = new_hooks; }

}  // namespace platform
