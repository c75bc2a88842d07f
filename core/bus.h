#pragma once
// Guest memory map and bus: where a guest address lands, the six bus callbacks of the
// CpuContext, the host-side stores, the raw read/write paths with I/O dispatch and the side
// effects of a store (cache isolation, code-page invalidation, dirty tracking).
//
// Unserved accesses never fail: unknown reads give 0, unknown writes are dropped, and each
// is counted in g_bus_counters.
#include <cstddef>
#include <cstdint>

struct CpuContext;

// ---------------------------------------------------------------------------------------
// Memory map
// ---------------------------------------------------------------------------------------
constexpr uint32_t kRamBacking = 0x800000;       // main RAM backing, always 8 MiB
constexpr uint32_t kExtraHeapSize = 0x800000;    // extra heap capacity
constexpr uint32_t kExtraHeapPhys = 0x800000;
constexpr uint32_t kExp1Size = 0x100000;         // EXP1 backing
constexpr uint32_t kExp1Phys = 0x1F000000;
constexpr uint32_t kScratchPhys = 0x1F800000;
constexpr uint32_t kScratchSize = 0x400;
constexpr uint32_t kIoPhys = 0x1F801000;
constexpr uint32_t kIoEnd = 0x1F803FFF;
constexpr uint32_t kExp3Phys = 0x1FA00000;  // expansion region 3 (nothing fitted)
constexpr uint32_t kExp3Size = 0x200000;

// The I/O registers on the CPU's 32-bit on-die data fabric (memory control, RAM size, interrupt
// control, DMA, timers, GPU, MDEC): they latch the whole word the CPU drives, whatever the
// store's width (partialwordwrites.md "On-die MMIO behavior"; an 8-bit store of 0x12345678 to a
// timer's target sets it to 0x5678).
inline bool io_on_die(uint32_t phys) {
  const uint32_t off = phys - kIoPhys;
  return off < 0x40 || off - 0x60 < 4 || off - 0x70 < 8 || off - 0x80 < 0x80 || off - 0x100 < 0x30 ||
         off - 0x810 < 8 || off - 0x820 < 8;
}

// Instruction fetches from the I/O window as the console answers them: the interrupt-control and
// MDEC registers with an instruction bus error; the DMA and SPU registers with the words they hold,
// which run as code. Other I/O addresses are not served as code.
inline bool io_fetch_bus_error(uint32_t phys) { return phys - 0x1F801070u < 8 || phys - 0x1F801820u < 8; }
inline bool io_fetch_executes(uint32_t phys) { return phys - 0x1F801080u < 0x80 || phys - 0x1F801C00u < 0x400; }
constexpr uint32_t kRomPhys = 0x1FC00000;
constexpr uint32_t kRomSize = 0x80000;
constexpr uint32_t kCacheControlAddr = 0xFFFE0130;
constexpr uint32_t kRamPages = kRamBacking >> 12;  // 2048 pages of 4 KiB
constexpr uint32_t kPageBitmapWords = 64;          // one bit per page
constexpr uint32_t kWordBitmapWords = kRamBacking / 4 / 32;  // one bit per RAM word

// Page bitmaps: page p is bit (p & 31) of word (p >> 5).
struct GuestMemoryMap {
  // --- backing stores (fixed host pointers for the life of the process) ---
  uint8_t* ram;          // 8 MiB
  uint8_t* extra_heap;   // 8 MiB
  uint8_t* exp1;         // 1 MiB
  uint8_t* scratchpad;   // 1 KiB
  uint8_t* rom;          // 512 KiB
  // --- sizes and allocation marks ---
  uint32_t ram_size;          // 0x200000 or 0x800000
  uint32_t ram_mask;          // 0x1FFFFF or 0x7FFFFF
  uint32_t ram_8mb_request;   // takes effect at the next BIOS load
  uint32_t extra_heap_used;   // bump mark, only grows
  uint32_t exp1_size;         // bump mark, only grows
  // --- registers stored and read back ---
  uint32_t mem_control[16];   // 0x1F801000-0x1F80103F; the delay/size ones and COM_DELAY also time the ROM (clock/cost.h)
  uint32_t ram_size_register; // 0x1F801060
  uint32_t cache_control;     // 0xFFFE0130; (v & 0x81) == 0x80: scratchpad mode when isolated
  uint32_t* status_register_ref;  // COP0 SR of the current context, or null
  // --- game text range (guest physical) ---
  uint32_t text_image_lo;         // default 0x10000
  uint32_t overlay_region_floor;  // default 0x98000
  uint32_t code_generation;       // bumped whenever the dirty-page bitmap changes
  // --- per-page tracking ---
  uint32_t dirty_pages[kPageBitmapWords];
  uint32_t text_modified_pages[kPageBitmapWords];
  uint32_t text_diverged_pages[kPageBitmapWords];
  uint32_t text_diverged_count;
  uint32_t overlay_code_pages[kPageBitmapWords];
  uint32_t page_write_counter[kRamPages];
  uint32_t executed_pages[kPageBitmapWords];
  // One bit per RAM word: executed words, then the four dispatch-entry bitmaps.
  uint32_t executed_words[kWordBitmapWords];
  uint32_t dispatch_entry_bits[4][kWordBitmapWords];
};
extern GuestMemoryMap g_mem;
// Moved by every writer of the facts an interpreted transfer asks about its target besides the
// address rules: the installed dispatch tables, the native overlay registry and the decoded
// blocks. What the fallback run remembers about a transfer (its block links) holds while it stays.
extern uint32_t g_exec_rules_gen;
// Moved whenever a page gains a mark in executed_pages or overlay_code_pages (the marks a
// store's inline path looks at), so that what was found of a page with none holds while it stays.
extern uint32_t g_code_pages_gen;

struct BusCounters {
  uint64_t stores;          // stores performed
  uint64_t kseg2_reads;
  uint64_t kseg2_writes;
  uint64_t unknown_reads;   // unknown I/O reads
  uint64_t unknown_writes;  // unknown I/O writes
  uint64_t io_accesses;
  uint64_t vblank_acks;     // I_STAT writes clearing bit 0 while it was set
};
extern BusCounters g_bus_counters;

// Store record used by the idle-loop skipper: with enable nonzero every 32-bit store
// records address and value, 8/16-bit stores set the address to 0xFFFFFFFF.
struct BusStoreRecord {
  uint32_t enable;
  uint32_t last_addr;
  uint32_t last_value;
};
extern BusStoreRecord g_store_record;

// The whole source register of the CPU's 8- or 16-bit store in flight, set by the interpreter
// around the store callback when the store leaves plain RAM (armed nonzero while it runs). The
// on-die I/O registers latch the word the CPU drives on its 32-bit data bus, not the store's
// bytes (partialwordwrites.md); stores without it (DMA, host, debugger) write their bytes.
struct NarrowStoreSource {
  uint32_t armed;
  uint32_t value;
};
extern NarrowStoreSource g_narrow_store;
// A CPU store of mask's width (0xFF, 0xFFFF) through the callback write, with g_narrow_store
// holding the whole source word v while it runs (out of line: the stores that leave plain RAM).
void narrow_store_through(void (*write)(uint32_t, uint32_t), uint32_t addr, uint32_t v, uint32_t mask);
// SWL (left) or SWR of v at addr through the callbacks: memory merges the stored bytes into the
// word; an on-die I/O register latches the word the CPU drives, v >> (3 - N) * 8 for SWL and
// v << 8N for SWR, whole and without a read first.
void unaligned_store_through(uint32_t (*read)(uint32_t), void (*write)(uint32_t, uint32_t), uint32_t addr,
                             uint32_t v, bool left);

// Store-watch callback, called first by every store callback when installed.
typedef void (*StoreWatchFn)(uint32_t addr, uint32_t value);
extern StoreWatchFn g_store_watch;

extern int32_t g_host_store_depth;   // > 0 inside host_write*
extern uint32_t g_lockstep_nesting;  // set while a recorded access is performed

// Region access.
uint8_t* bus_ram_base();
uint8_t* bus_scratchpad_base();
uint8_t* bus_rom_base();  // 512 KiB, filled by the BIOS image load
uint32_t bus_ram_size();
int bus_ram_is_8mb();
int ram_set_8mb_mode(int flag);
void ram_8mb_mode_clear();
void ram_apply_size_mode();
int bus_peek32(uint32_t addr, uint32_t* out);
uint32_t bus_word_offset(uint32_t addr);
uint32_t bus_dma_word_offset(uint32_t addr);
int extra_heap_contains(uint32_t addr, uint32_t len);

// Bump allocators: guest KSEG0 address, or 0 on failure. No free.
uint32_t exp1_alloc(uint32_t len, uint32_t align);
uint32_t extra_heap_alloc(uint32_t len, uint32_t align);

// Page tracking.
void ram_mark_dirty(uint32_t addr, uint32_t len);
uint32_t ram_dirty_bitmap_word(uint32_t i);
uint32_t ram_dirty_bitmap_word0();
uint32_t ram_dirty_bitmap_words();
void ram_dirty_bitmap_restore(const uint32_t* words, uint32_t count);
void ram_clean_game_text_pages();
void ram_clear_null_words();
void ram_mark_code_pages(uint32_t addr, uint32_t len);
void ram_clear_code_pages(uint32_t addr, uint32_t len);
uint32_t ram_page_counter_sum(uint32_t addr, uint32_t len);
void bus_reset_tracking();
void bus_after_state_load();

// Status register reference (COP0 SR of the current context).
void bus_set_status_register_ref(uint32_t* sr);
uint32_t bus_status_register(uint32_t** ptr_out);

// Extra-memory save-state section (EXP1 and extra heap).
uint32_t extra_memory_state_size();
uint32_t extra_memory_layout_tag();
void extra_memory_state_save(uint8_t* buf);
int extra_memory_state_check(const uint8_t* buf, size_t len);
int extra_memory_state_load(const uint8_t* buf, size_t len);
uint64_t extra_memory_hash();

// Resets the whole map to power-on (tests, start-up): zero stores and marks, 2 MiB RAM.
void bus_reset_all();

// The last word the data bus carried to or from the I/O window and the expansion regions, which
// the lines nobody drives give back (open bus); for state images.
uint32_t bus_open_data();
void bus_set_open_data(uint32_t word);

// ---------------------------------------------------------------------------------------
// Bus callbacks and host stores
// ---------------------------------------------------------------------------------------
uint32_t bus_read32(uint32_t addr);
uint16_t bus_read16(uint32_t addr);
uint8_t bus_read8(uint32_t addr);
void bus_write32(uint32_t addr, uint32_t value);
void bus_write16(uint32_t addr, uint32_t value);
void bus_write8(uint32_t addr, uint32_t value);
uint32_t bus_read32_plain(uint32_t addr);
uint16_t bus_read16_plain(uint32_t addr);
uint8_t bus_read8_plain(uint32_t addr);

// Identical to the callbacks, but counted in the host-store depth (bypass cache isolation).
void host_write32(uint32_t addr, uint32_t value);
void host_write16(uint32_t addr, uint32_t value);
void host_write8(uint32_t addr, uint32_t value);

// The device page 1F801000h-1F801FFFh, whose words the slow loads find by table.
constexpr uint32_t kIoPageSize = 0x1000;
// bus_read32, bus_read16 and bus_read8 of an aligned address in the device page (through KUSEG,
// KSEG0 or KSEG1), by the page's table of register handlers.
uint32_t bus_io_read32(uint32_t addr);
uint16_t bus_io_read16(uint32_t addr);
uint8_t bus_io_read8(uint32_t addr);
// The device page's registers whose aligned read a group of the interpreter's decoded blocks
// makes itself (core/interp_io_load.h): GPUSTAT and the root counters' counts and targets. Their
// handlers, called with the clock folded (nothing pending) inside the scheduler's quiet window
// (clock/sched.h), step no device and run no event, and give what the ones bus_io_read32 and
// bus_io_read16 call give then. By the register's word, for word and halfword reads: the
// handler, or null for every other word. next: the instruction word the CPU fetched after the
// load, which a counter's upper half reads (a word read).
using BusIoReader = uint32_t (*)(uint32_t phys, uint32_t next);
struct BusIoQuietReaders {
  BusIoReader word[kIoPageSize / 4];
  BusIoReader half[kIoPageSize / 4];
};
extern const BusIoQuietReaders g_bus_io_quiet;

// Raw paths over the memory map with I/O dispatch and store side effects.
uint8_t mem_read8(uint32_t addr);
uint16_t mem_read16(uint32_t addr);
uint32_t mem_read32(uint32_t addr);
void mem_write8(uint32_t addr, uint32_t value);
void mem_write16(uint32_t addr, uint32_t value);
void mem_write32(uint32_t addr, uint32_t value);
void io_write16(uint32_t phys, uint32_t value);
void io_write32(uint32_t phys, uint32_t value);
void imask_write(uint32_t value, uint32_t lane_mask, uint32_t width);

// The last 32 word stores to RAM word 0x79D44 (slot = sequence mod 32): the value stored, the
// word before the store, the store pc, the DMA transfer in progress and the guest frame.
struct FixedWordWriteRecord {
  uint64_t seq;
  uint32_t new_value, old_value, store_pc;
  int32_t dma_depth, dma_channel;
  uint32_t dma_madr, dma_bcr, frame;
};
const FixedWordWriteRecord* bus_fixed_word_ring(uint64_t* total);

// I_MASK trace ring.
struct ImaskTraceRecord {
  uint32_t old_mask;
  uint32_t new_mask;
  uint32_t function_pc;  // entry of the running guest function
  uint32_t store_pc;
  uint8_t width;         // access width in bits
  uint8_t bit7_set;      // bit 7 set by this write
  uint8_t bit7_cleared;  // bit 7 cleared by this write
  uint8_t in_handler;    // written inside an exception handler
};
constexpr uint32_t kImaskTraceSize = 4096;
const ImaskTraceRecord* imask_trace_ring(uint32_t* next_index, uint64_t* total);
uint32_t imask_trace_enabled_count();
uint32_t imask_trace_disabled_count();

// Render-pass store paths (used only while a render pass runs).
void render_pass_store(uint32_t addr, uint32_t value, uint32_t width);
void render_pass_io_store(uint32_t addr, uint32_t value, uint32_t width);
int render_pass_journal_pages(uint8_t* store, uint32_t bit_base, uint32_t offset, uint32_t length);
void render_pass_journal_undo();
// The same, by the name the render-pass runner uses for it.
void bus_restore_page_journal();

// What a render pass keeps of the bus besides memory: the 4 KiB of instruction-cache tags that
// cache-isolated stores reach, and the cache-control word that routes those stores.
struct BusPassBlock {
  uint32_t tags[1024];
  uint32_t cache_control;
};
void bus_pass_block_save(BusPassBlock* out);
// Puts both back; the interpreter's decoded blocks check their tags again.
void bus_pass_block_restore(const BusPassBlock* in);

// FNV-1a over the tables that decide how guest code runs: the code generation, the dirty,
// text-modified, text-diverged and overlay-code pages, the per-page write counters, and the
// executed-code and dispatch-entry marks.
uint64_t bus_code_state_digest();
// The marks guest code leaves by running (the executed pages, the executed words and the four
// dispatch-entry bitmaps of the current RAM size): bytes needed, and their copy out and back.
uint32_t bus_code_marks_size();
void bus_code_marks_save(uint8_t* out);
void bus_code_marks_restore(const uint8_t* in);
