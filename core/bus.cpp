// Guest memory map and bus (placeholder bodies until the real decoder lands).
#include "core/bus.h"

#include <cstring>

GuestMemoryMap g_mem;
BusCounters g_bus_counters;
BusStoreRecord g_store_record;
StoreWatchFn g_store_watch;
int32_t g_host_store_depth;
uint32_t g_lockstep_nesting;

alignas(64) static uint8_t s_ram[kRamBacking];
alignas(64) static uint8_t s_scratch[kScratchSize];
alignas(64) static uint8_t s_rom[kRomSize];

uint8_t* bus_ram_base() { return s_ram; }
uint8_t* bus_scratchpad_base() { return s_scratch; }
uint8_t* bus_rom_base() { return s_rom; }
uint32_t bus_ram_size() { return 0x200000; }
int bus_ram_is_8mb() { return 0; }
int ram_set_8mb_mode(int) { return 1; }
void ram_8mb_mode_clear() {}
void ram_apply_size_mode() {}
int bus_peek32(uint32_t, uint32_t*) { return 0; }
uint32_t bus_word_offset(uint32_t addr) { return addr & 0x1FFFFC; }
uint32_t bus_dma_word_offset(uint32_t addr) { return addr & 0x1FFFFC; }
int extra_heap_contains(uint32_t, uint32_t) { return 0; }
uint32_t exp1_alloc(uint32_t, uint32_t) { return 0; }
uint32_t extra_heap_alloc(uint32_t, uint32_t) { return 0; }
void ram_mark_dirty(uint32_t, uint32_t) {}
uint32_t ram_dirty_bitmap_word(uint32_t) { return 0; }
uint32_t ram_dirty_bitmap_word0() { return 0; }
uint32_t ram_dirty_bitmap_words() { return 16; }
void ram_dirty_bitmap_restore(const uint32_t*, uint32_t) {}
void ram_clean_game_text_pages() {}
void ram_clear_null_words() {}
void ram_mark_code_pages(uint32_t, uint32_t) {}
void ram_clear_code_pages(uint32_t, uint32_t) {}
uint32_t ram_page_counter_sum(uint32_t, uint32_t) { return 0; }
void bus_reset_tracking() {}
void bus_after_state_load() {}
void bus_set_status_register_ref(uint32_t* sr) { g_mem.status_register_ref = sr; }
uint32_t bus_status_register(uint32_t** p) { if (p) *p = g_mem.status_register_ref; return 0; }
uint32_t extra_memory_state_size() { return 0; }
uint32_t extra_memory_layout_tag() { return 0; }
void extra_memory_state_save(uint8_t*) {}
int extra_memory_state_check(const uint8_t*, size_t) { return 0; }
int extra_memory_state_load(const uint8_t*, size_t) { return 0; }
uint64_t extra_memory_hash() { return 0; }
void bus_reset_all() {}
uint32_t mem_read32(uint32_t addr) { return (addr & 0x1F800000) ? 0 : *(uint32_t*)&s_ram[addr & 0x1FFFFC]; }
uint16_t mem_read16(uint32_t addr) { return (addr & 0x1F800000) ? 0 : *(uint16_t*)&s_ram[addr & 0x1FFFFE]; }
uint8_t mem_read8(uint32_t addr) { return (addr & 0x1F800000) ? 0 : s_ram[addr & 0x1FFFFF]; }
void mem_write32(uint32_t addr, uint32_t v) { if (!(addr & 0x1F800000)) std::memcpy(&s_ram[addr & 0x1FFFFC], &v, 4); }
void mem_write16(uint32_t addr, uint32_t v) { uint16_t h = (uint16_t)v; if (!(addr & 0x1F800000)) std::memcpy(&s_ram[addr & 0x1FFFFE], &h, 2); }
void mem_write8(uint32_t addr, uint32_t v) { if (!(addr & 0x1F800000)) s_ram[addr & 0x1FFFFF] = (uint8_t)v; }
void io_write16(uint32_t, uint32_t) {}
void io_write32(uint32_t, uint32_t) {}
void imask_write(uint32_t, uint32_t, uint32_t) {}
uint32_t bus_read32(uint32_t a) { return mem_read32(a); }
uint16_t bus_read16(uint32_t a) { return mem_read16(a); }
uint8_t bus_read8(uint32_t a) { return mem_read8(a); }
void bus_write32(uint32_t a, uint32_t v) { mem_write32(a, v); }
void bus_write16(uint32_t a, uint32_t v) { mem_write16(a, v); }
void bus_write8(uint32_t a, uint32_t v) { mem_write8(a, v); }
uint32_t bus_read32_plain(uint32_t a) { return bus_read32(a); }
uint16_t bus_read16_plain(uint32_t a) { return bus_read16(a); }
uint8_t bus_read8_plain(uint32_t a) { return bus_read8(a); }
void host_write32(uint32_t a, uint32_t v) { mem_write32(a, v); }
void host_write16(uint32_t a, uint32_t v) { mem_write16(a, v); }
void host_write8(uint32_t a, uint32_t v) { mem_write8(a, v); }
static ImaskTraceRecord s_imask_ring[kImaskTraceSize];
const ImaskTraceRecord* imask_trace_ring(uint32_t* n, uint64_t* t) { if (n) *n = 0; if (t) *t = 0; return s_imask_ring; }
uint32_t imask_trace_enabled_count() { return 0; }
uint32_t imask_trace_disabled_count() { return 0; }
void render_pass_store(uint32_t, uint32_t, uint32_t) {}
void render_pass_io_store(uint32_t, uint32_t, uint32_t) {}
int render_pass_journal_pages(uint8_t*, uint32_t, uint32_t, uint32_t) { return 0; }
void render_pass_journal_undo() {}
