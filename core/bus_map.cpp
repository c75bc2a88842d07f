// Guest memory map, the regions around the bus: the region accessors and the word offsets,
// the extra-heap and EXP1 allocators, page tracking (dirty, code and executed pages, the resets
// of the tracking and of the bus) and the extra-memory save-state section.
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
// Region access
// ---------------------------------------------------------------------------------------
uint8_t* bus_ram_base() { return s_ram; }
uint8_t* bus_scratchpad_base() { return s_scratch; }
uint8_t* bus_rom_base() { return s_rom; }
uint32_t bus_ram_size() { return g_mem.ram_size; }
int bus_ram_is_8mb() { return g_mem.ram_size > 0x200000; }

// Only the request is stored here. ram_size and ram_mask keep their values until
// ram_apply_size_mode runs, so address wrapping does not change under running code.
int ram_set_8mb_mode(int flag) {
  g_mem.ram_8mb_request = flag != 0;
  return 1;
}
void ram_8mb_mode_clear() { g_mem.ram_8mb_request = 0; }
void ram_apply_size_mode() {
  g_mem.ram_size = g_mem.ram_8mb_request ? 0x800000 : 0x200000;
  // Both sizes are powers of two, so size - 1 is the wrap mask: 0x200000 gives 0x1FFFFF, and
  // offset 0x200010 folds to 0x10.
  g_mem.ram_mask = g_mem.ram_size - 1;
  ++g_exec_rules_gen;
}

// Reads straight from the backing arrays, so no device, counter or trace notices. A misaligned
// address, or one outside RAM, scratchpad and ROM, returns 0 and leaves *out alone; out may be
// null when the caller just wants to know whether the word can be read.
int bus_peek32(uint32_t addr, uint32_t* out) {
  if (addr > 0xBFFFFFFF || (addr & 3)) return 0;
  uint32_t phys = addr & 0x1FFFFFFF;
  const uint8_t* p = nullptr;
  // Tests address bits 23 to 28, so the first 8 MiB of a segment counts as RAM and ram_mask folds
  // the mirrors: with 2 MiB, 0x80200010 reads offset 0x10.
  if ((addr & 0x1F800000) == 0) {
    uint32_t off = phys & g_mem.ram_mask;
    if (off <= g_mem.ram_size - 4) p = s_ram + off;
  } else if (phys >= kScratchPhys && phys <= kScratchPhys + kScratchSize - 4) {
    p = s_scratch + (phys - kScratchPhys);
  } else if (phys >= kRomPhys && phys <= kRomPhys + kRomSize - 4) {
    p = s_rom + (phys - kRomPhys);
  }
  if (!p) return 0;
  if (out) *out = ld32(p);
  return 1;
}

uint32_t bus_word_offset(uint32_t addr) { return word_offset_of(addr & 0x1FFFFFFC); }
// Keeps 24 address bits, less the low two, before the lookup: 0x80123457 is looked up as 0x123454.
uint32_t bus_dma_word_offset(uint32_t addr) { return word_offset_of(addr & 0xFFFFFC); }

int extra_heap_contains(uint32_t addr, uint32_t len) {
  uint32_t used = g_mem.extra_heap_used;
  if (len == 0 || used > kExtraHeapSize) return 0;
  // Unsigned on purpose: an address below the heap wraps to a huge offset, which the next test
  // rejects.
  uint32_t off = (addr & 0x1FFFFFFF) - kExtraHeapPhys;
  if (off > 0x7FFFFF) return 0;
  return inside_used(off, used, len);
}

// ---------------------------------------------------------------------------------------
// Allocators
// ---------------------------------------------------------------------------------------
static uint32_t bump_alloc(uint8_t* store, uint32_t* mark, uint32_t cap, uint32_t len,
                           uint32_t align, uint32_t base) {
  // Zero doubles as the failure value, so an empty request fails too and the mark stays where it
  // was.
  if (len == 0) return 0;
  if (align == 0) align = 1;
  // The rounding below masks with align - 1, which works only for a power of two.
  if ((align & (align - 1)) != 0 || align > 4096) return 0;
  // Done in 64 bits so that a mark near the top cannot wrap. A mark of 0x11 with align 16 rounds
  // up to 0x20.
  uint64_t rounded = ((uint64_t)*mark + align - 1) & ~(uint64_t)(align - 1);
  // The first test has to come first: it keeps cap - rounded from going below zero. Comparing that
  // remainder with len avoids a sum that could overflow.
  if (rounded > cap || cap - rounded < len) return 0;
  std::memset(store + rounded, 0, len);
  *mark = (uint32_t)(rounded + len);
  return base + (uint32_t)rounded;
}
// exp1_size is both the allocation mark and the count of bytes in use, alignment padding included,
// that the save state, the hash and render-pass stores work with. There is no matching free.
uint32_t exp1_alloc(uint32_t len, uint32_t align) {
  return bump_alloc(s_exp1, &g_mem.exp1_size, kExp1Size, len, align, 0x9F000000);
}
uint32_t extra_heap_alloc(uint32_t len, uint32_t align) {
  return bump_alloc(s_extra_heap, &g_mem.extra_heap_used, kExtraHeapSize, len, align, 0x80800000);
}

// ---------------------------------------------------------------------------------------
// Page tracking
// ---------------------------------------------------------------------------------------

// Pages [first, last] covering [addr, addr+len) clamped to RAM; false when nothing to do.
static bool page_range(uint32_t addr, uint32_t len, uint32_t* first, uint32_t* last) {
  // addr is an offset into RAM and is not masked here, so a segment address such as 0x80010000
  // counts as outside and is dropped.
  if (len == 0 || addr >= g_mem.ram_size) return false;
  // The end is inclusive: addr 0xFFC with len 8 ends at 0x1003 and covers pages 0 and 1.
  uint32_t end = addr + len - 1;
  // The first half catches a sum that wrapped past 32 bits; either case is cut to the last byte of
  // RAM.
  if (end < addr || end >= g_mem.ram_size) end = g_mem.ram_size - 1;
  *first = addr >> 12;
  *last = end >> 12;
  return true;
}

void ram_mark_dirty(uint32_t addr, uint32_t len) {
  uint32_t first, last;
  if (!page_range(addr, len, &first, &last)) return;
  // Any overlap with the kernel-bless window (the back end's, not the dispatch tables' kernel
  // range) drops every verdict, counted as invalidations.
  if (kernel_bless_active) kernel_bless_invalidate_range(addr, len);
  for (uint32_t p = first; p <= last; ++p) page_set(g_mem.dirty_pages, p);
  // Raised once per call, whatever the page count. The clip-site caches compare this number and
  // analyse again when it has moved.
  ++g_mem.code_generation;
  // Loads and DMA replace native code as a CPU store does: its pages count the write.
  bool code = false;
  for (uint32_t p = first; p <= last; ++p)
    if (page_test(g_mem.overlay_code_pages, p)) {
      ++g_mem.page_write_counter[p];
      code = true;
    }
  if (code) bump_code_write_stamp();
}

uint32_t ram_dirty_bitmap_word(uint32_t i) { return i < kPageBitmapWords ? g_mem.dirty_pages[i] : 0; }
uint32_t ram_dirty_bitmap_word0() { return g_mem.dirty_pages[0]; }
// One bit a page, rounded up to whole words: 2 MiB is 512 pages in 16 words, 8 MiB is 2048 pages
// in 64.
uint32_t ram_dirty_bitmap_words() { return ((g_mem.ram_size >> 12) + 31) >> 5; }

// The whole bitmap is cleared first, so pages beyond the given words end up not dirty, and null
// words leave none dirty.
void ram_dirty_bitmap_restore(const uint32_t* words, uint32_t count) {
  std::memset(g_mem.dirty_pages, 0, sizeof g_mem.dirty_pages);
  // Cut to the current RAM size: 64 words saved with 8 MiB restore just their first 16 under 2
  // MiB.
  uint32_t n = count < ram_dirty_bitmap_words() ? count : ram_dirty_bitmap_words();
  if (words) std::memcpy(g_mem.dirty_pages, words, n * 4);
  ++g_mem.code_generation;
}

void ram_clean_game_text_pages() {
  if (g_mem.overlay_region_floor <= 0x10000) return;
  uint32_t lo = g_mem.text_image_lo > 0x10000 ? g_mem.text_image_lo : 0x10000;
  uint32_t hi = g_mem.overlay_region_floor < g_mem.ram_size ? g_mem.overlay_region_floor
                                                            : g_mem.ram_size;
  if (hi <= lo) return;
  // hi is exclusive, hence hi - 1. With the values bus_reset_all sets, 0x10000 and 0x98000, pages
  // 0x10 to 0x97 are cleared.
  for (uint32_t p = lo >> 12; p <= (hi - 1) >> 12; ++p)
    g_mem.dirty_pages[p >> 5] &= ~(1u << (p & 31));
}

// Zeroes addresses 0 to 0xF directly, so no dirty bit or write counter moves.
void ram_clear_null_words() { std::memset(s_ram, 0, 16); }

// These marks select the pages whose write counters ram_mark_dirty raises; a write to an unmarked
// page is not counted there.
void ram_mark_code_pages(uint32_t addr, uint32_t len) {
  uint32_t first, last;
  if (!page_range(addr, len, &first, &last)) return;
  for (uint32_t p = first; p <= last; ++p) page_set(g_mem.overlay_code_pages, p);
  ++g_code_pages_gen;
}
void ram_clear_code_pages(uint32_t addr, uint32_t len) {
  uint32_t first, last;
  if (!page_range(addr, len, &first, &last)) return;
  for (uint32_t p = first; p <= last; ++p)
    g_mem.overlay_code_pages[p >> 5] &= ~(1u << (p & 31));
}
// Taken twice between resets, an unchanged sum tells that no counted write reached these pages. A
// range outside RAM gives 0.
uint32_t ram_page_counter_sum(uint32_t addr, uint32_t len) {
  uint32_t first, last, sum = 0;
  if (!page_range(addr, len, &first, &last)) return 0;
  for (uint32_t p = first; p <= last; ++p) sum += g_mem.page_write_counter[p];
  return sum;
}

// Forgets what is known about the pages but leaves the RAM bytes, the RAM size and the allocators
// alone.
void bus_reset_tracking() {
  std::memset(g_mem.dirty_pages, 0, sizeof g_mem.dirty_pages);
  std::memset(g_mem.text_modified_pages, 0, sizeof g_mem.text_modified_pages);
  std::memset(g_mem.text_diverged_pages, 0, sizeof g_mem.text_diverged_pages);
  g_mem.text_diverged_count = 0;
  std::memset(g_mem.overlay_code_pages, 0, sizeof g_mem.overlay_code_pages);
  std::memset(g_mem.page_write_counter, 0, sizeof g_mem.page_write_counter);
  std::memset(g_mem.executed_pages, 0, sizeof g_mem.executed_pages);
  std::memset(g_mem.executed_words, 0, sizeof g_mem.executed_words);
  ++g_fetch_epoch;
  std::memset(g_mem.dispatch_entry_bits, 0, sizeof g_mem.dispatch_entry_bits);
  kernel_bless_clear_all();
  // Counted up, not zeroed, so a result cached under the old number no longer matches.
  ++g_mem.code_generation;
}

void bus_after_state_load() {
  sched_forget_next_event();  // the devices hold another moment's state now
  // Counts a write on each page, marked as code or not, so a counter sum taken before the load is
  // out of date afterwards.
  for (uint32_t p = 0; p < kRamPages; ++p) ++g_mem.page_write_counter[p];
  clear_write_watch_bitmap();
  text_image_rescan();
  kernel_bless_clear_all();
  shard_regions_force_revalidate();
}

// Keeps the pointer, not the value: the register must outlive its use here, and later readers see
// its current contents.
void bus_set_status_register_ref(uint32_t* sr) { g_mem.status_register_ref = sr; }
uint32_t bus_status_register(uint32_t** ptr_out) {
  if (ptr_out) *ptr_out = g_mem.status_register_ref;
  return g_mem.status_register_ref ? *g_mem.status_register_ref : 0;
}

void bus_reset_all() {
  // (the 8 MiB backing of the 2 MiB RAM and the extra heap are mostly never written)
  zero_pages(s_ram, sizeof s_ram);
  zero_pages(s_extra_heap, sizeof s_extra_heap);
  zero_pages(s_exp1, sizeof s_exp1);
  std::memset(s_scratch, 0, sizeof s_scratch);
  // The ROM image goes too, so it has to be loaded after this call, not before.
  std::memset(s_rom, 0, sizeof s_rom);
  // Saved across the memset and put back below; otherwise the bus would lose sight of the CPU's
  // status register.
  uint32_t* sr = g_mem.status_register_ref;
  // Also empties both allocators, since their marks live in g_mem, and drops a pending 8 MiB
  // request, which has to be made again after the reset.
  std::memset(&g_mem, 0, sizeof g_mem);
  s_bus_data = 0;
  memctl_timing_bios_defaults();
  ++g_fetch_epoch;  // every executed-word mark is gone
  // The memset nulled the region pointers and the RAM size. Until they are set again, page_range
  // would reject any address.
  g_mem.ram = s_ram;
  g_mem.extra_heap = s_extra_heap;
  g_mem.exp1 = s_exp1;
  g_mem.scratchpad = s_scratch;
  g_mem.rom = s_rom;
  g_mem.ram_size = 0x200000;
  g_mem.ram_mask = 0x1FFFFF;
  ++g_exec_rules_gen;
  g_mem.text_image_lo = 0x10000;
  g_mem.overlay_region_floor = 0x98000;
  g_mem.status_register_ref = sr;
  g_mem.cache_control = kBiosCacheControl;  // the fetch model takes it at icache_reset
  std::memset(&g_bus_counters, 0, sizeof g_bus_counters);
  std::memset(&g_store_record, 0, sizeof g_store_record);
  std::memset(s_imask_ring, 0, sizeof s_imask_ring);
  s_imask_next = 0;
  s_imask_total = s_imask_enabled = s_imask_disabled = 0;
  s_card_guard = -1;
}

// ---------------------------------------------------------------------------------------
// Extra-memory save-state section
// ---------------------------------------------------------------------------------------
uint32_t extra_memory_state_size() {
  if (!g_mem.exp1_size && !g_mem.extra_heap_used) return 0;
  // The 16 bytes are the four header words: 0x100 bytes of EXP1 and 0x40 of heap make 0x150.
  return g_mem.exp1_size + g_mem.extra_heap_used + 16;
}

uint32_t extra_memory_layout_tag() {
  if (!g_mem.exp1_size && !g_mem.extra_heap_used) return 0;
  // Murmur-style finaliser over both sizes; any deterministic mix serves.
  uint32_t h = g_mem.exp1_size * 0x9E3779B1u ^ (g_mem.extra_heap_used + 0x7F4A7C15u);
  h ^= h >> 16;
  h *= 0x85EBCA6Bu;
  h ^= h >> 13;
  h *= 0xC2B2AE35u;
  h ^= h >> 16;
  // Zero is reserved for "no extra memory", so a mix that comes out as zero becomes 1.
  return h ? h : 1;
}

// buf must hold extra_memory_state_size() bytes. The header is followed by the used part of EXP1,
// then the used part of the heap, with no padding.
void extra_memory_state_save(uint8_t* buf) {
  if (!buf || extra_memory_state_size() == 0) return;
  st32(buf + 0, 1);
  st32(buf + 4, kExtraHeapPhys);
  st32(buf + 8, g_mem.exp1_size);
  st32(buf + 12, g_mem.extra_heap_used);
  std::memcpy(buf + 16, s_exp1, g_mem.exp1_size);
  std::memcpy(buf + 16 + g_mem.exp1_size, s_extra_heap, g_mem.extra_heap_used);
}

// Both sizes must equal the present ones, so the same allocations have to be in place before a
// load; the section restores contents, not allocator marks.
int extra_memory_state_check(const uint8_t* buf, size_t len) {
  if (!buf || len < 16 || extra_memory_state_size() == 0) return 0;
  if (len != extra_memory_state_size()) return 0;
  return ld32(buf) == 1 && ld32(buf + 4) == kExtraHeapPhys && ld32(buf + 8) == g_mem.exp1_size &&
         ld32(buf + 12) == g_mem.extra_heap_used;
}

int extra_memory_state_load(const uint8_t* buf, size_t len) {
  if (!extra_memory_state_check(buf, len)) return 0;
  // Within a render pass the old pages are journaled before anything is copied, so the undo can
  // bring them back, and a failure leaves both stores unchanged.
  if (render_pass_active) {
    if (g_mem.exp1_size && !render_pass_journal_pages(s_exp1, 0, 0, g_mem.exp1_size)) return 0;
    if (g_mem.extra_heap_used &&
        !render_pass_journal_pages(s_extra_heap, 256, 0, g_mem.extra_heap_used))
      return 0;
  }
  std::memcpy(s_exp1, buf + 16, g_mem.exp1_size);
  std::memcpy(s_extra_heap, buf + 16 + g_mem.exp1_size, g_mem.extra_heap_used);
  return 1;
}

// Runs over the used bytes alone; with nothing allocated it returns the starting constant.
uint64_t extra_memory_hash() {
  uint64_t h = 0x14650FB0739D0383ull;
  for (uint32_t i = 0; i < g_mem.exp1_size; ++i) h = (h ^ s_exp1[i]) * 0x100000001B3ull;
  for (uint32_t i = 0; i < g_mem.extra_heap_used; ++i) h = (h ^ s_extra_heap[i]) * 0x100000001B3ull;
  return h;
}
