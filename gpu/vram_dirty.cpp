// VRAM dirty-line map.
#include "gpu/vram_dirty.h"

#include <cstdlib>
#include <cstring>

#include "config/env_table.h"

// Starts switched off with `whole` set, so the queries report all 512 lines dirty until
// vram_dirty_enable runs. The -1 makes the first verify query read the environment.
VramDirtyMap g_vram_dirty = {0, 1, {0, 0, 0, 0, 0, 0, 0, 0}, -1};

static void set_all_bits(uint64_t value) {
  for (uint64_t& w : g_vram_dirty.bits) w = value;
}

// Switching on marks every line, because changes made while the map was off were not recorded.
void vram_dirty_enable(int on) {
  g_vram_dirty.enabled = on ? 1 : 0;
  g_vram_dirty.whole = on ? 1 : 0;
  set_all_bits(on ? ~uint64_t{0} : 0);
}

int vram_dirty_is_enabled() { return g_vram_dirty.enabled ? 1 : 0; }

void vram_dirty_mark_lines(unsigned first, unsigned count) {
  if (!g_vram_dirty.enabled || count == 0) return;
  if (count >= 512) {
    vram_dirty_mark_all();
    return;
  }
  // The mask wraps past the last line: first 510 with count 4 marks 510, 511, 0 and 1.
  for (unsigned i = 0; i < count; ++i) vram_dirty_mark_line((first + i) & 511);
}

void vram_dirty_mark_rect(int /*x*/, int y, int w, int h) {
  if (!g_vram_dirty.enabled || w <= 0 || h <= 0) return;
  if (h >= 512) {
    vram_dirty_mark_all();
    return;
  }
  for (int i = 0; i < h; ++i) vram_dirty_mark_line(static_cast<unsigned>(y + i) & 511);
}

void vram_dirty_mark_all() {
  if (!g_vram_dirty.enabled) return;
  g_vram_dirty.whole = 1;
  set_all_bits(~uint64_t{0});
}

void vram_dirty_clear() {
  if (!g_vram_dirty.enabled) return;
  g_vram_dirty.whole = 0;
  set_all_bits(0);
}

int vram_dirty_any() {
  if (!g_vram_dirty.enabled || g_vram_dirty.whole) return 1;
  for (uint64_t w : g_vram_dirty.bits)
    if (w) return 1;
  return 0;
}

int vram_dirty_count() {
  if (!g_vram_dirty.enabled || g_vram_dirty.whole) return 512;
  int n = 0;
  for (uint64_t w : g_vram_dirty.bits) n += __builtin_popcountll(w);
  return n;
}

// The words alone do not show the off state: vram_dirty_enable(0) zeroes them while vram_dirty_any
// still returns 1.
const uint64_t* vram_dirty_bits() { return g_vram_dirty.bits; }

int vram_dirty_verify_enabled() {
  if (g_vram_dirty.verify < 0) {
    g_vram_dirty.verify = env_flag(EnvVar::PSX_NET_VRAM_DIRTY_VERIFY) ? 1 : 0;
  }
  return g_vram_dirty.verify;
}

void vram_dirty_verify_reset_cache() { g_vram_dirty.verify = -1; }
