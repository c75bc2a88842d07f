// Render-pass stores: the page journal a render pass writes through and undoes, the pass block,
// the code-state digest and code marks, and the stores a render pass makes.
#include "core/bus.h"
#include "core/bus_internal.h"

#include "core/poll_ff.h"

#include <cstdlib>
#include <cstring>

#include "cdrom/cdrom.h"
#include "clock/cost.h"
#include "clock/dma.h"
#include "clock/mdec.h"
#include "clock/sched.h"
#include "clock/timers.h"
#include "core/cpu_context.h"
#include "core/runtime_services.h"
#include "core/shadow_trace.h"
#include "core/debug_slots.h"
#include "core/render_pass_slots.h"
#include "geometry/pgxp.h"
#include "gpu/gpu.h"
#include "core/overlay_slots.h"
#include "spu_sio/spu_sio.h"
#include "core/function_entry.h"
#include "core/zero_pages.h"

// ---------------------------------------------------------------------------------------
// Render-pass stores
// ---------------------------------------------------------------------------------------
struct JournalEntry {
  // Points into the live store, not at a copy; the undo writes back through it.
  uint8_t* page;
  uint32_t bit;
  // The page as it was before the pass first wrote to it.
  uint8_t copy[4096];
};
// Grown by realloc and kept for later passes: the undo lowers the count, not the capacity.
static JournalEntry* s_journal;
static uint32_t s_journal_count;
static uint32_t s_journal_cap;
// One bit a page: 0 to 255 for EXP1, then 2048 for the extra heap, which at 4 KiB each is 8 MiB.
static uint32_t s_journal_bits[(256 + 2048) / 32];
static uint64_t s_render_store_kinds[6];

// Must run before the write it covers. On 0 the caller must not write; pages journaled earlier in
// the same call stay journaled, which does no harm.
int render_pass_journal_pages(uint8_t* store, uint32_t bit_base, uint32_t offset, uint32_t length) {
  if (length == 0) return 1;
  // The last page is inclusive: offset 0xFFE with length 4 touches pages 0 and 1.
  for (uint32_t p = offset >> 12; p <= (offset + length - 1) >> 12; ++p) {
    uint32_t bit = bit_base + p;
    if (bit >= 256 + 2048) return 0;
    // A page is copied once a pass. A second copy would hold the pass's own bytes, and the undo
    // would restore those.
    if (s_journal_bits[bit >> 5] & (1u << (bit & 31))) continue;
    if (s_journal_count == s_journal_cap) {
      uint32_t cap = s_journal_cap ? s_journal_cap * 2 : 64;
      // A failed realloc leaves the old block valid, so the pointer and capacity change only after
      // the check.
      void* grown = std::realloc(s_journal, (size_t)cap * sizeof(JournalEntry));
      if (!grown) return 0;
      s_journal = (JournalEntry*)grown;
      s_journal_cap = cap;
    }
    JournalEntry& e = s_journal[s_journal_count++];
    e.page = store + ((size_t)p << 12);
    e.bit = bit;
    std::memcpy(e.copy, e.page, 4096);
    s_journal_bits[bit >> 5] |= 1u << (bit & 31);
  }
  return 1;
}

// A page has at most one entry, so the order of copying back does not matter. Clearing its bit
// lets the next pass journal it afresh.
void render_pass_journal_undo() {
  while (s_journal_count) {
    JournalEntry& e = s_journal[--s_journal_count];
    std::memcpy(e.page, e.copy, 4096);
    s_journal_bits[e.bit >> 5] &= ~(1u << (e.bit & 31));
  }
}

void bus_restore_page_journal() { render_pass_journal_undo(); }

void bus_pass_block_save(BusPassBlock* out) {
  std::memcpy(out->tags, g_icache.tag, sizeof out->tags);
  out->cache_control = g_mem.cache_control;
}

void bus_pass_block_restore(const BusPassBlock* in) {
  icache_set_control(in->cache_control);  // first: a cache the pass turned off gets its tags back
  std::memcpy(g_icache.tag, in->tags, sizeof in->tags);
  g_mem.cache_control = in->cache_control;
  ++g_fetch_epoch;
}

// Takes the running hash as input, so several fields can be chained into one digest.
static uint64_t fnv1a(uint64_t h, const void* data, size_t n) {
  const uint8_t* p = (const uint8_t*)data;
  for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 0x100000001b3ull;
  return h;
}

// Meant for comparing for equality. RAM bytes are not hashed, but the write counters are, so a
// counted store shows up even when it put the same value back.
uint64_t bus_code_state_digest() {
  uint64_t h = 0xCBF29CE484222325ull;  // the FNV-1a 64 offset basis
  h = fnv1a(h, &g_mem.code_generation, sizeof g_mem.code_generation);
  h = fnv1a(h, g_mem.dirty_pages, sizeof g_mem.dirty_pages);
  h = fnv1a(h, g_mem.text_modified_pages, sizeof g_mem.text_modified_pages);
  h = fnv1a(h, g_mem.text_diverged_pages, sizeof g_mem.text_diverged_pages);
  h = fnv1a(h, &g_mem.text_diverged_count, sizeof g_mem.text_diverged_count);
  h = fnv1a(h, g_mem.overlay_code_pages, sizeof g_mem.overlay_code_pages);
  h = fnv1a(h, g_mem.page_write_counter, sizeof g_mem.page_write_counter);
  h = fnv1a(h, g_mem.executed_pages, sizeof g_mem.executed_pages);
  h = fnv1a(h, g_mem.executed_words, sizeof g_mem.executed_words);
  h = fnv1a(h, g_mem.dispatch_entry_bits, sizeof g_mem.dispatch_entry_bits);
  return h;
}

// Marks are made through ram_mask, so the current RAM size's slice holds all of them.
static uint32_t marks_slice() { return g_mem.ram_size / 32; }

// A slice has one bit a word: 2 MiB / 32 is 65536 bytes. Five slices, 327680 bytes, follow the
// page marks: one for executed_words, the rest for dispatch_entry_bits.
uint32_t bus_code_marks_size() { return (uint32_t)sizeof g_mem.executed_pages + 5 * marks_slice(); }

void bus_code_marks_save(uint8_t* out) {
  const uint32_t n = marks_slice();
  std::memcpy(out, g_mem.executed_pages, sizeof g_mem.executed_pages);
  out += sizeof g_mem.executed_pages;
  std::memcpy(out, g_mem.executed_words, n);
  // out moves on before each copy, stepping over the slice written just before it.
  for (const auto& bm : g_mem.dispatch_entry_bits) std::memcpy(out += n, bm, n);
}

// The RAM size must be the one in force at the save, because the slice length and so the offsets
// in the buffer come from it.
void bus_code_marks_restore(const uint8_t* in) {
  const uint32_t n = marks_slice();
  std::memcpy(g_mem.executed_pages, in, sizeof g_mem.executed_pages);
  ++g_code_pages_gen;
  in += sizeof g_mem.executed_pages;
  std::memcpy(g_mem.executed_words, in, n);
  for (auto& bm : g_mem.dispatch_entry_bits) std::memcpy(bm, in += n, n);
  ++g_fetch_epoch;  // decoded blocks look at their marks again
}

void render_pass_io_store(uint32_t addr, uint32_t value, uint32_t width) {
  uint32_t phys = addr & 0x1FFFFFFF;
  // Any width other than 4 or 2 is taken as a byte.
  if (width == 4) io_write32(phys, value);
  else if (width == 2) io_write16(phys, value);
  else io_write8(phys, value);
}

void render_pass_store(uint32_t addr, uint32_t value, uint32_t width) {
  uint32_t phys = addr & 0x1FFFFFFF;
  if (addr <= 0xBFFFFFFF && phys >= kExtraHeapPhys && phys < 0x1000000) {
    uint32_t off = phys - kExtraHeapPhys;
    // An address in the heap's range but beyond the used bytes is not handled here; it falls
    // through to the checkpoint store below.
    if (g_mem.extra_heap_used <= kExtraHeapSize && inside_used(off, g_mem.extra_heap_used, width)) {
      // When the page cannot be journaled the store is dropped, since the undo could not take it
      // back.
      if (!render_pass_journal_pages(s_extra_heap, 256, off, width)) return;
      std::memcpy(s_extra_heap + off, &value, width);
      return;
    }
  } else if (addr <= 0xBFFFFFFF && phys >= kExp1Phys && phys < kScratchPhys) {
    uint32_t off = phys - kExp1Phys;
    if (inside_used(off, g_mem.exp1_size, width)) {
      if (!render_pass_journal_pages(s_exp1, 0, off, width)) return;
      std::memcpy(s_exp1 + off, &value, width);
      return;
    }
  }
  uint32_t* sr = g_mem.status_register_ref;
  // Bit 16 of the status register isolates the cache. It concerns the CPU's own stores, so those
  // made during DMA or by the host still go to memory.
  uint32_t isolated = sr && (*sr & 0x10000) && dma_depth == 0 && g_host_store_depth == 0;
  if (isolated) {
    icache_isolated_store(g_mem.cache_control, addr, value);
    // In this setting the store also lands in the scratchpad, placed by the low ten address bits
    // alone: 0x80001404 writes offset 4.
    if ((g_mem.cache_control & 0x81) == 0x80)
      for (unsigned i = 0; i < width; ++i) s_scratch[(addr + i) & 0x3FF] = (uint8_t)(value >> (8 * i));
  }
  RenderPassStoreDesc desc = {s_ram, s_scratch, g_mem.ram_size, kScratchSize, isolated,
                              render_pass_io_store};
  int kind = render_pass_checkpoint_store(&desc, addr, value, width);
  // The range test guards the array; a kind outside it is simply not counted.
  if (kind >= 0 && kind < 6) ++s_render_store_kinds[kind];
}
