#pragma once
// Guest RAM access and environment switches shared by the translation sources.
#include <cstddef>
#include <cstdint>

#include "core/bus.h"

namespace xlate {

// An address lies in RAM when its physical part is below 8 MiB; mirrors reach the same byte.
inline bool in_ram(uint32_t address) { return (address & 0x1F800000) == 0; }
inline uint32_t ram_offset(uint32_t address) { return address & g_mem.ram_mask & 0x1FFFFFFF; }
// A byte outside RAM reads as 0.
inline uint8_t peek(const uint8_t* ram, uint32_t address) { return in_ram(address) ? ram[ram_offset(address)] : 0; }
// [address, address + length) lies wholly in RAM (length at least 1, no wrap past 4 GiB).
inline bool range_in_ram(uint32_t address, uint64_t length) {
  if (length == 0 || length > 0x800000 || uint64_t(address) + length - 1 > 0xFFFFFFFFull) return false;
  return in_ram(address) && in_ram(static_cast<uint32_t>(address + length - 1));
}
// The bytes at the address equal `bytes` (bytes outside RAM compare as 0).
bool ram_equals(const uint8_t* ram, uint32_t address, const uint8_t* bytes, size_t length);
// Stores bytes from the address on, skipping bytes outside RAM, and marks the written RAM dirty
// so that save states, rewind and netplay snapshots see them.
void write_bytes(uint8_t* ram, uint32_t address, const uint8_t* bytes, size_t length);

// PSX_XLATE_LE and PSX_XLATE_ALLOW_NUL, read on first use.
bool codes_low_byte_first();
bool allow_control_codes();
void forget_switches();

// The passes and the hook share the full-width space and the recent-copy ring.
void clear_recent_copies();

}  // namespace xlate
