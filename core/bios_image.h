// BIOS ROM image load and the checks that decide whether compiled code may run: kernel bless
// (translated kernel functions in low RAM still equal their ROM source), the game-text guard
// (compiled game functions still equal the shipped executable's text) and must_interpret (the
// address rules that send code to the interpreter). Also the BIOS TTY line printer.
//
// IMPORTANT: main thread only. The checks answer 0 ("run the interpreter") rather than fail.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/bus.h"

struct GuardPair;

constexpr uint32_t kBiosImageSize = 524288;

// Loads the first 524,288 bytes of path into the ROM after zeroing RAM, scratchpad, memory
// control and interrupt registers. A missing or short file prints a "FATAL: " line and exits 1.
void bios_load_image(const char* path);
// Whether the bytes look like a BIOS ROM: reset code among the first 64 instructions (a COP0
// write, a ROM or I/O address formed with lui, a jump into the ROM) or a kernel header (a BCD
// date at 0x100 and maker text at 0x108). An image of unknown checksum that has neither is not
// run.
bool bios_image_plausible(const uint8_t* rom, size_t size);
// Word sum of the loaded ROM (131,072 little-endian words, modulo 2^32).
uint32_t bios_image_checksum();
// CRC-32 and SHA-256 (64 lowercase hex characters) of the loaded ROM.
uint32_t bios_image_crc32();
const char* bios_image_sha256();

// ---- kernel bless ------------------------------------------------------------------------------
struct KernelFunctionEntry {
  uint32_t entry;  // entry address (physical)
  uint32_t start;  // code range [start, end)
  uint32_t end;
};
struct KernelPatchRange {
  uint32_t start;
  uint32_t end;
};
struct KernelBlessStats {
  uint64_t entries, clean, mismatch, native_hits, verifies, invalidations, patch_ranges,
      patch_skips;
};

// Nonzero while kernel bless is on with a usable function table (the bus tests it on stores).
extern uint32_t kernel_bless_active;
int kernel_bless_check(uint32_t entry);
int kernel_range_matches_rom(const KernelPatchRange* patches, uint32_t patch_count,
                             const uint8_t* ram, const uint8_t* rom, uint32_t window_lo,
                             uint32_t rom_off, uint32_t start, uint32_t end, uint64_t* skips);
// 0 once the kernel bless state is read and holds no patch range: every kernel-area step asks.
extern uint32_t g_kernel_patch_ends_may_match;
int kernel_patch_range_ends_at_lookup(uint32_t addr);
inline int kernel_patch_range_ends_at(uint32_t addr) {
  return g_kernel_patch_ends_may_match ? kernel_patch_range_ends_at_lookup(addr) : 0;
}
int kernel_patch_end_match(const KernelPatchRange* patches, uint32_t count, uint32_t addr);
void kernel_bless_invalidate_range(uint32_t addr, uint32_t len);
// A CPU store at phys inside the window: clears the verdicts of the functions containing it.
void kernel_bless_store_invalidate(uint32_t phys);
// Clears every verdict without counting (bus reset, state load, BIOS load).
void kernel_bless_clear_all();
void kernel_bless_stats(KernelBlessStats* out);
void kernel_bless_clear_verdicts();
void kernel_bless_reset();
// The back end's window and function table are read again at the next check (the back end's
// kernel binding changed); the counters stay.
void kernel_bless_reread();

// ---- game-text guard ---------------------------------------------------------------------------
// The shipped executable's text, compared against guest stores by the bus.
struct TextImageRecord {
  uint32_t armed;
  uint32_t start;        // guest physical
  uint32_t end;          // exclusive
  const uint8_t* bytes;  // image bytes from start (owned by the caller)
};
extern TextImageRecord g_text_image;

struct TextGuardMismatch {
  uint32_t range_start, range_len, addr;
  uint8_t ram_byte, image_byte;
};

void text_image_set(uint32_t base, const uint8_t* bytes, uint32_t length);
// The text a translated game was made from, linked in with its dispatch tables (absent, a null
// address, in a build without translated code): the guard's reference when no game names one.
struct GeneratedTextImage {
  uint32_t base;    // physical load address
  uint32_t length;  // bytes
  const uint8_t* bytes;
};
extern const GeneratedTextImage generated_text_image [[gnu::weak]];
int text_image_present();
int text_guard_matches(const GuardPair* ranges, uint32_t count);
// One range {addr, len}: the form the game-table lookups use per guard pair.
int text_guard_matches(uint32_t addr, uint32_t len);
int game_text_page_valid(uint32_t pc);
// The address rules that send code to the interpreter. The environment switches they depend on
// (PSX_FORCE_INTERP, PSX_SHELLWIN_INTERP) are read on the first call; while both are off the rules
// are answered inline, since every interpreted control transfer asks them.
extern int g_code_rule_switches;  // bit 0 force, bit 1 shell window; -1 until read
int must_interpret_switched(uint32_t addr);
inline int must_interpret(uint32_t a) {
  if (g_code_rule_switches != 0) [[unlikely]] return must_interpret_switched(a);
  uint32_t phys = a & 0x1FFFFFFF;
  if ((a & 0x1F800000) == 0) phys &= g_mem.ram_mask;
  if (phys >= g_mem.ram_size) return 0;
  if (phys >= g_mem.overlay_region_floor || (phys > 0xFFFF && phys < g_mem.text_image_lo)) return 1;
  return (g_mem.dirty_pages[phys >> 17] >> ((phys >> 12) & 31)) & 1;
}
void text_image_update(uint32_t addr, const uint8_t* bytes, uint32_t length);
void text_image_rescan();
uint64_t text_guard_failures();
uint32_t text_pages_modified_count();
int text_guard_last_mismatch(uint64_t* out_count, TextGuardMismatch* out);
uint32_t text_modified_bitmap_word(uint32_t i);
uint32_t text_diverged_bitmap_word(uint32_t i);

// Forgets the cached environment switches (tests).
void bios_image_switches_reset();

// ---- BIOS TTY ----------------------------------------------------------------------------------
void bios_tty_putc(int ch);
size_t bios_tty_tail(char* buf, size_t size, uint64_t* out_total);
void bios_tty_reset();
