// Byte-wide access to the board memory region, the 64 KiB that DOS reaches at
// real-mode segments 0xD000 to 0xDFFF.
//
// The region is mapped on the first access, from the file named by VMR_MEMORY (a
// simulated board's shared file or a device node that maps the board) or, when that is
// unset, from /dev/mem at physical 0xD0000. If it cannot be mapped, the program writes
// one line naming the path and the reason to standard error and ends with exit code 1.
//
// Every access is one byte wide, in program order, and reaches the memory. A segment
// outside 0xD000 to 0xDF00, or an offset that would run past the region's end, touches
// nothing: a read gives 0xFF, as an empty bus does, and a write is dropped.
#pragma once

#include <cstdint>

namespace platform {

inline constexpr std::uint32_t board_memory_size = 0x10000;
inline constexpr std::uint16_t first_window_segment = 0xD000;
inline constexpr std::uint16_t last_window_segment = 0xDF00;

std::uint8_t read_board_byte(std::uint16_t segment, std::uint16_t offset);
void write_board_byte(std::uint16_t segment, std::uint16_t offset, std::uint8_t value);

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

}  // namespace platform
