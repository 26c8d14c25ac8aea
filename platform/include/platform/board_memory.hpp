// Byte-wide access to the board memory region, the 64 KiB that DOS reaches at
// real-mode segments 0xD000 to 0xDFFF.
//
// The region is mapped on the first access, from the file named by VMR_MEMORY (a
// simulated board's shared file or a device node that maps the board) or, when that is
// unset or empty or names the physical-memory device itself, from /dev/mem at physical
// 0xD0000. If it cannot be mapped, the program writes one line naming the path and the
// reason to standard error and ends with exit code 1. If the file stops backing the
// region later (it is truncated, or its disk is full), the access's SIGBUS ends the
// program the same way, with the terminal restored, unless the program handles SIGBUS
// itself.
//
// Every access is one byte wide, in program order, and reaches the memory. A segment
// outside 0xD000 to 0xDF00, or an offset that would run past the region's end, touches
// nothing: a read gives 0xFF, as an empty bus does, and a write is dropped.
#pragma once

#include <atomic>
#include <cstdint>

namespace platform {

inline constexpr std::uint32_t board_memory_size = 0x10000;
inline constexpr std::uint16_t first_window_segment = 0xD000;
inline constexpr std::uint16_t last_window_segment = 0xDF00;

inline std::uint8_t read_board_byte(std::uint16_t segment, std::uint16_t offset);
inline void write_board_byte(std::uint16_t segment, std::uint16_t offset, std::uint8_t value);

// Called in every turn of a busy poll. With VMR_POLL_HINT (the default build) it tells
// the processor that this is a spin-wait, which saves power and leaves the other
// hardware thread of the core more room; the benchmarks show what it costs in latency.
inline void poll_hint() {
#if defined(VMR_POLL_HINT) && (defined(__x86_64__) || defined(__i386__))
    __builtin_ia32_pause();
#elif defined(VMR_POLL_HINT) && defined(__aarch64__)
    asm volatile("yield");
#endif
}

// The seam for tests: while hooks are set, every in-range access goes to them instead
// of the mapped region, with the byte's address in the region (0 to 0xFFFF). Out-of-range
// accesses still touch nothing. Plain function pointers, so that the product code has no
// virtual dispatch and the hooks cost one predictable branch when unset.
struct BoardMemoryHooks {
    std::uint8_t (*read)(std::uint32_t address);
    void (*write)(std::uint32_t address, std::uint8_t value);
};

// nullptr goes back to the mapped region.
void set_board_memory_hooks(const BoardMemoryHooks* hooks);

// Maps the region now from the file at `path`, which holds it from its byte 0, instead
// of from VMR_MEMORY at the first access: for a process that plays the board itself (the
// simulated board, benchmarks, tests). Call it before any access. Returns nullptr once
// mapped, or the reason the file could not be mapped, one line without its end.
const char* map_board_memory(const char* path);

// The same from `descriptor`, an open file that holds the region from its byte 0: for a
// process that has looked at the file it opened, so that what is mapped is what it saw,
// whatever has come to be at the file's path since. The layer keeps a duplicate of
// `descriptor` (the same open file, and so the same locks); the caller keeps its own.
const char* map_board_memory_from(int descriptor);

// Maps the region from VMR_MEMORY (or /dev/mem) if it is not mapped yet, as the first
// access would, but without ending the program: nullptr once mapped, else the reason.
const char* try_map_board_memory();

// For a process that keeps the region mapped for long (the gateway), when a board has
// not answered: whether the path of VMR_MEMORY still names the file that is mapped. A
// board simulator that made its file removes it when it ends, and a new one makes another,
// so a path that has come to name another file, or none, is mapped again: until that
// succeeds the region counts as not mapped (claims give not_mapped), and then the new file
// is mapped and its mailboxes are claimed anew. Calls that other threads are in meanwhile
// end on the mapping they began on, which stays mapped (the last few as they are, older
// ones as an empty bus), so no access ever reaches memory that is not mapped. A region that
// the process mapped itself (map_board_memory) is left as it is.
enum class RegionPath : std::uint8_t {
    same,         // the file mapped, or nothing mapped before and the file mapped now
    mapped_anew,  // the path named another file, which is mapped now
    lost,         // this call found that the path no longer names the file mapped, and
                  // cannot map what it names (`reason`)
    not_mapped,   // still nothing to map (`reason`)
};
RegionPath recheck_board_memory_path(const char*& reason);

// Where the region is, for messages: VMR_MEMORY, or /dev/mem when it is unset or empty.
const char* board_memory_path();

// When the region was mapped (platform/clock.hpp), or -1 while it is not.
std::int64_t board_memory_mapped_ns();

// The open descriptor of the mapped region, or -1 while it is not mapped: the file that
// no output of the process may be (platform/named_file.hpp).
int board_memory_descriptor();

// What the first access maps for a VMR_MEMORY of `setting` (nullptr when unset), once
// its path is open as `descriptor`: decided from the descriptor, so that it is what was
// opened. Physical memory is the bus only from 0xD0000 on, so the device itself, by its
// device number whatever the name or link, is mapped from there, as when the setting is
// unset or empty; any other file holds the region from its byte 0.
struct RegionSource {
    const char* path;  // `setting`, or "/dev/mem"
    long offset;       // where the region starts in that file
    bool physical;     // the physical-memory device, opened uncached
};
RegionSource region_source(const char* setting, int descriptor);

// The accesses are inline so that a poll compiles to a load and a test, with nothing
// but the first access's mapping out of line.
namespace detail {

extern std::atomic<volatile std::uint8_t*> mapped_region;  // null until the first access
extern int region_descriptor;                              // kept open: the mailbox owners' locks are on it
extern long region_file_offset;                            // where the region starts in that file
extern std::atomic<bool> region_is_file;                   // not a device: doorbells ring on it
extern const BoardMemoryHooks* board_memory_hooks;
volatile std::uint8_t* map_region();  // maps from VMR_MEMORY, or ends the program

// Held while the region is mapped, mapped anew, and while a mailbox is claimed on it, so
// that a claim's lock is on the file mapped and its window lies in that mapping.
void hold_region();
void release_region();
// With the region held: maps it from VMR_MEMORY unless it is mapped (and its path has not
// been found to name another file). nullptr, or why it cannot be mapped.
const char* map_region_held();

// Set once this process owns the mailbox (platform/mailbox_owner.hpp) on the mapped
// region: one test of a flag per access after that. A new mapping clears it, as the
// owners' locks are on the file mapped before.
extern std::atomic<bool> owned_mailboxes[2][16];

// The windows of the mailboxes this process owns (platform/mailbox_owner.hpp) on the
// mapped region, by mailbox and the high byte of their segment: the window's first byte,
// or null until a claim has put it there, for the segments past the windows, and while a
// test's fake memory is installed. Installing the hooks, and mapping a region, clear it;
// so does finding that the region's path names another file.
extern std::atomic<volatile std::uint8_t*> owned_windows[2][256];

// The byte's place in the region, or false when no board window can hold it.
inline bool region_address(std::uint16_t segment, std::uint16_t offset, std::uint32_t& address) {
    if (segment < first_window_segment || segment > last_window_segment) return false;
    address = static_cast<std::uint32_t>(segment - first_window_segment) * 16u + offset;
    return address < board_memory_size;
}

inline volatile std::uint8_t* region() {
    volatile std::uint8_t* bytes = mapped_region.load(std::memory_order_acquire);
    return bytes != nullptr ? bytes : map_region();
}

}  // namespace detail

// Ordering: each access is a single-byte __atomic builtin on a volatile pointer. The
// compiler must emit exactly one byte-wide load or store for it, never cache, merge,
// widen or drop it, and keep the accesses in program order. Loads are acquire and
// stores release, which keeps the processor in order too:
//  - x86-64 (TSO): both are plain byte moves; the processor keeps loads in order,
//    stores in order, and never lets a store pass an earlier load.
//  - AArch64: they are LDARB and STLRB, ordered among themselves in program order,
//    including a load after a store.
// On x86-64 a load may still be served before an earlier store has left the store
// buffer. The mailbox handshakes do not depend on that order: every byte has one writer
// in each state, and a late store looks to the board like a slower host.
inline std::uint8_t read_board_byte(std::uint16_t segment, std::uint16_t offset) {
    std::uint32_t address = 0;
    if (!detail::region_address(segment, offset, address)) return 0xFF;
    if (detail::board_memory_hooks != nullptr) return detail::board_memory_hooks->read(address);
    return __atomic_load_n(detail::region() + address, __ATOMIC_ACQUIRE);
}

inline void write_board_byte(std::uint16_t segment, std::uint16_t offset, std::uint8_t value) {
    std::uint32_t address = 0;
    if (!detail::region_address(segment, offset, address)) return;
    if (detail::board_memory_hooks != nullptr) {
        detail::board_memory_hooks->write(address, value);
        return;
    }
    __atomic_store_n(detail::region() + address, value, __ATOMIC_RELEASE);
}

// One window, for the accesses of one call: the region's base and the window's place in
// it are looked up once, so that each access is then a single load or store (an access
// through read_board_byte reloads both after every acquire load). In a test, with the
// hooks set, and for a segment that no window can have, the accesses go the long way.
// Offsets lie inside the window (below window_size).
struct WindowBytes {
    volatile std::uint8_t* bytes;  // the window's first byte; null: the long way
    std::uint16_t segment;
};

inline WindowBytes window_bytes(std::uint16_t segment) {
    std::uint32_t address = 0;
    if (!detail::region_address(segment, 0, address) || detail::board_memory_hooks != nullptr)
        return {nullptr, segment};
    return {detail::region() + address, segment};
}

inline std::uint8_t read_window(const WindowBytes& window, std::uint16_t offset) {
    if (window.bytes == nullptr) return read_board_byte(window.segment, offset);
    return __atomic_load_n(window.bytes + offset, __ATOMIC_ACQUIRE);
}

// A hint to the processor that the window's line holding `offset` is read soon: a poll
// that waits on CMD_COUNT asks for the reply's line too, so that the two lines travel
// from the board's core at once, not one after the other. The loads of a raw loop get
// that by speculation; a wait whose caller reads the reply only after its return does not.
// A prefetch touches no byte of the window: it is no access the board can see, it orders
// nothing, it cannot fault, and what the program reads is the same with or without it.
// It is asked for only on ordinary memory, a region that is a file (the simulated board's):
// on a device, as /dev/mem maps the board uncached, a processor drops a prefetch anyway,
// and none is issued there; nor on a test's fake memory (no mapped window).
inline const volatile std::uint8_t* prefetchable_line(const WindowBytes& window, std::uint16_t offset) {
    return window.bytes != nullptr && detail::region_is_file.load(std::memory_order_relaxed) ? window.bytes + offset
                                                                                             : nullptr;
}

inline void prefetch_line(const volatile std::uint8_t* line) {
    if (line != nullptr) __builtin_prefetch(const_cast<const std::uint8_t*>(line), 0, 3);
}

inline void write_window(const WindowBytes& window, std::uint16_t offset, std::uint8_t value) {
    if (window.bytes == nullptr) {
        write_board_byte(window.segment, offset, value);
        return;
    }
    __atomic_store_n(window.bytes + offset, value, __ATOMIC_RELEASE);
}

}  // namespace platform
