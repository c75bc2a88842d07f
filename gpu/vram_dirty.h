#pragma once
// One bit per VRAM line that changed since the last clear, so in-memory snapshots copy only
// changed lines. While the map is off nothing is marked and every query says "all dirty".
#include <cstdint>

struct VramDirtyMap {
  uint32_t enabled;
  uint32_t whole;     // every line counts as dirty, whatever the bits say
  uint64_t bits[8];   // line n: bit (n & 63) of word (n >> 6) & 7
  int32_t verify;     // cached PSX_NET_VRAM_DIRTY_VERIFY: -1 unread, 0, 1
};

extern VramDirtyMap g_vram_dirty;

void vram_dirty_enable(int on);
int vram_dirty_is_enabled();
// Does not test `enabled`: callers test it first (hot pixel loops).
inline void vram_dirty_mark_line(unsigned line) {
  g_vram_dirty.bits[(line >> 6) & 7] |= uint64_t{1} << (line & 63);
}
void vram_dirty_mark_lines(unsigned first, unsigned count);
void vram_dirty_mark_rect(int x, int y, int w, int h);
void vram_dirty_mark_all();
void vram_dirty_clear();
int vram_dirty_any();
int vram_dirty_count();
const uint64_t* vram_dirty_bits();
int vram_dirty_verify_enabled();
// Test helper: forgets the cached environment answer.
void vram_dirty_verify_reset_cache();
