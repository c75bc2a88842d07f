// BIOS image load, kernel bless, the game-text guard, must_interpret and the BIOS TTY.
#include "core/bios_image.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "clock/cost.h"
#include "clock/timers.h"
#include "config/env_table.h"
#include "core/bios_backend.h"
#include "core/bus.h"
#include "core/cpu_context.h"
#include "core/hash.h"
#include "core/zero_pages.h"

// Starts at 1 because the patch ranges are unread; 0 means that kernel_patch_range_ends_at_lookup
// cannot find a match.
uint32_t g_kernel_patch_ends_may_match = 1;

namespace {

uint32_t s_checksum;
uint32_t s_crc;
// 64 hex digits and the terminator; empty until an image is loaded.
char s_sha_hex[65];

// Environment switches, read once (-1 = not read).
int s_force_interp = -1;
int s_shellwin_interp = -1;

bool force_interp() {
  if (s_force_interp < 0) s_force_interp = env_flag(EnvVar::PSX_FORCE_INTERP) ? 1 : 0;
  return s_force_interp != 0;
}
bool shellwin_interp() {
  if (s_shellwin_interp < 0) s_shellwin_interp = env_flag(EnvVar::PSX_SHELLWIN_INTERP) ? 1 : 0;
  return s_shellwin_interp != 0;
}

// ---- kernel bless state ----
struct KernelBless {
  int32_t state;  // -1 not read, 0 off, 1 on
  uint32_t ram_lo, len, rom_off;
  const KernelPatchRange* patches;
  uint32_t patch_count;
  // One verdict per entry of the kernel function table, by index: 0 not checked, 1 equal to the
  // ROM, 2 different. The array's size is why larger tables are refused.
  uint8_t verdicts[4096];
  uint64_t verifies, native_hits, mismatches, invalidations, patch_skips;
};
KernelBless s_kb = {-1, 0, 0, 0, nullptr, 0, {}, 0, 0, 0, 0, 0};

void patch_lookup_update() {
  g_kernel_patch_ends_may_match = (s_kb.state < 0 || (s_kb.patches && s_kb.patch_count)) ? 1 : 0;
}

// Returns to the unread state, so the next check takes the environment and the current descriptor
// afresh. The counters survive; kernel_bless_reset clears those too.
void kernel_bless_forget() {
  s_kb.state = -1;
  s_kb.ram_lo = s_kb.len = s_kb.rom_off = 0;
  s_kb.patches = nullptr;
  s_kb.patch_count = 0;
  std::memset(s_kb.verdicts, 0, sizeof s_kb.verdicts);
  kernel_bless_active = 0;
  patch_lookup_update();
}

void kernel_bless_first_use() {
  const BiosCurrentBackend& cur = g_bios_current;
  bool on = env_flag(EnvVar::PSX_KERNEL_BLESS);
  if (cur.kernel_function_count > 4096) on = false;
  s_kb.ram_lo = cur.descriptor.kbless_ram_lo;
  // This wraps when the window is empty or reversed; the test further down then sets the length to
  // 0 and turns the check off.
  s_kb.len = cur.descriptor.kbless_ram_hi - cur.descriptor.kbless_ram_lo;
  s_kb.rom_off = cur.descriptor.kbless_rom_off;
  const char* p = env_raw(EnvVar::PSX_KERNEL_PATCH_RANGES);
  // Only a value starting with 0 disables the patch ranges; an unset variable keeps them.
  if (!cur.patch_ranges || (p && p[0] == '0')) {
    s_kb.patches = nullptr;
    s_kb.patch_count = 0;
  } else {
    s_kb.patches = cur.patch_ranges;
    s_kb.patch_count = cur.patch_range_count;
  }
  if (cur.descriptor.kbless_ram_hi <= cur.descriptor.kbless_ram_lo) {
    s_kb.len = 0;
    on = false;
  }
  // The sum is 64-bit so that a large offset cannot wrap past the test. An offset of 0x7F000 with
  // a length of 0x2000 ends at 0x81000, beyond the 0x80000-byte ROM, and stops the program.
  if (s_kb.len && (uint64_t)s_kb.rom_off + s_kb.len > kBiosImageSize) {
    std::fprintf(stderr, "FATAL: psx_bios_image kbless window [0x%X,+0x%X) exceeds the %u-byte ROM\n",
                 s_kb.rom_off, s_kb.len, kBiosImageSize);
    std::exit(1);
  }
  // Must precede patch_lookup_update, which treats a negative state as "may match".
  s_kb.state = on ? 1 : 0;
  patch_lookup_update();
  kernel_bless_active =
      (on && cur.kernel_function_count >= 1 && cur.kernel_function_count <= 4096) ? 1 : 0;
}

bool range_differs(const uint8_t* ram, const uint8_t* rom, uint32_t window_lo, uint32_t rom_off,
                   uint32_t from, uint32_t to) {
  if (to <= from) return false;
  // A RAM address maps to the ROM by its distance from the window's start: with window_lo 0x500
  // and rom_off 0x10000, RAM 0x600 is compared with ROM 0x10100.
  const uint64_t ro = (uint64_t)rom_off + (from - window_lo);
  // A range that leaves either buffer counts as different, which keeps the function from running
  // natively and the comparison within bounds.
  if (ro + (to - from) > kBiosImageSize || to > kRamBacking) return true;
  return std::memcmp(ram + from, rom + ro, to - from) != 0;
}

// ---- game-text guard ----
struct TextGuardState {
  uint64_t refused;       // text_native_blocked
  uint64_t diverged;      // text_diverged_pages
  // Counts only the byte comparisons that failed in text_guard_matches; refused also includes
  // ranges outside the image and pages refused by game_text_page_valid.
  uint64_t exact_mismatches;
  TextGuardMismatch last;
};
TextGuardState s_tg;

// One bit per 4 KiB page, 32 pages to a word: page 69 is bit 5 of word 2.
inline bool page_bit(const uint32_t* bm, uint32_t page) { return (bm[page >> 5] >> (page & 31)) & 1; }
inline void page_on(uint32_t* bm, uint32_t page) { bm[page >> 5] |= 1u << (page & 31); }

bool dirty_page(uint32_t phys) { return page_bit(g_mem.dirty_pages, phys >> 12); }

// ---- TTY ----
constexpr uint32_t kTtyRing = 65536;
// The ring keeps the raw characters for bios_tty_tail, while line gathers up to 256 characters,
// plus a terminator, for stderr.
struct Tty {
  char ring[kTtyRing];
  uint64_t total;
  char line[257];
  uint32_t len;
};
Tty s_tty;

void tty_flush_line() {
  s_tty.line[s_tty.len] = 0;
  std::fprintf(stderr, "tty: %s\n", s_tty.line);
  s_tty.len = 0;
}

}  // namespace

uint32_t kernel_bless_active;
TextImageRecord g_text_image;

// ---------------------------------------------------------------------------------------
// Does it look like a BIOS at all
// ---------------------------------------------------------------------------------------
namespace {

// Built byte by byte, so neither the buffer's alignment nor the host's byte order matters.
uint32_t rom_word(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// Reset code: within the first 64 instructions, a COP0 register write, an address of the ROM or
// of the I/O ports formed with lui, or a jump into the ROM.
bool has_reset_code(const uint8_t* rom, size_t size) {
  // The second condition ends the scan early for a file shorter than 256 bytes.
  for (uint32_t i = 0; i < 64 && (i + 1) * 4 <= size; i++) {
    const uint32_t w = rom_word(rom + i * 4);
    const uint32_t op = w >> 26;
    if (op == 0x10 && ((w >> 21) & 31) == 4 && (w & 0x7FF) == 0) return true;  // mtc0
    if (op == 0x0F && ((w >> 21) & 31) == 0) {                                  // lui
      // The top three address bits select the segment (0, 4 and 5 are KUSEG, KSEG0 and KSEG1) and
      // the rest is the physical part. For lui 0xBFC0 that is segment 5 and 0x1FC0, the ROM's
      // start; 0x1FC0 to 0x1FC7 spans its 512 KiB.
      const uint32_t hi = w & 0xFFFF, low29 = hi & 0x1FFF;
      const uint32_t seg = hi >> 13;
      if ((seg == 0 || seg == 4 || seg == 5) && (low29 == 0x1F80 || (low29 >= 0x1FC0 && low29 <= 0x1FC7))) return true;
    }
    if (op == 2 || op == 3) {  // j, jal from 0xBFC00000 + 4 i
      // A MIPS jump keeps the top four bits of the address it runs at, here 0xB. The word
      // 0x0BF00054 therefore jumps to 0xBFC00150, inside the ROM.
      const uint32_t target = 0xB0000000u | ((w & 0x03FFFFFF) << 2);
      if (target >= 0xBFC00000u && target < 0xBFC00000u + kBiosImageSize) return true;
    }
  }
  return false;
}

// The kernel header: a BCD date (YYYYMMDD) at 0x100 and maker text at 0x108.
bool has_kernel_header(const uint8_t* rom, size_t size) {
  if (size < 0x118) return false;
  const uint32_t date = rom_word(rom + 0x100);
  // A hex digit above 9 cannot occur in BCD, so most random data fails here.
  for (int n = 0; n < 8; n++)
    if (((date >> (4 * n)) & 15) > 9) return false;
  // The fields stay in BCD, so the limits are written in hex: December is 0x12 and the last day
  // 0x31.
  const uint32_t century = date >> 24, month = (date >> 8) & 0xFF, day = date & 0xFF;
  if ((century != 0x19 && century != 0x20) || month < 1 || month > 0x12 || day < 1 || day > 0x31) return false;
  for (size_t i = 0x108; i < 0x110; i++)
    if (rom[i] < 0x20 || rom[i] > 0x7E) return false;
  return true;
}

}  // namespace

// Either sign is enough, so an image with ordinary reset code but no dated header is accepted.
// bios_load_image does not make this test itself.
bool bios_image_plausible(const uint8_t* rom, size_t size) {
  return rom && (has_reset_code(rom, size) || has_kernel_header(rom, size));
}

// ---------------------------------------------------------------------------------------
// Image load
// ---------------------------------------------------------------------------------------
void bios_load_image(const char* path) {
  ram_apply_size_mode();
  zero_pages(bus_ram_base(), kRamBacking);  // the 2 MiB RAM leaves most of the 8 MiB backing unbacked
  g_mem.ram_size_register = 0;
  std::memset(bus_scratchpad_base(), 0, kScratchSize);
  std::memset(g_mem.mem_control, 0, sizeof g_mem.mem_control);
  memctl_timing_power_on();  // the reset code sets the ROM's timing
  g_irq.i_stat = 0;
  g_irq.i_mask = 0;
  bus_reset_tracking();
  // The verdicts compare RAM with the old ROM and mean nothing for the new one.
  kernel_bless_forget();

  std::FILE* f = std::fopen(path, "rb");
  if (!f) {
    std::fprintf(stderr, "FATAL: cannot open BIOS file: %s\n", path);
    std::exit(1);
  }
  uint8_t* rom = bus_rom_base();
  // At most one image's worth is read: a longer file loads with its tail ignored, a shorter one is
  // fatal below.
  size_t got = std::fread(rom, 1, kBiosImageSize, f);
  std::fclose(f);
  if (got < kBiosImageSize) {
    std::fprintf(stderr, "FATAL: BIOS file %s is %zu bytes (expected %d)\n", path, got,
                 (int)kBiosImageSize);
    std::exit(1);
  }
  // Sum of the image's 32-bit words, wrapping modulo 2^32.
  uint32_t sum = 0;
  for (uint32_t i = 0; i < kBiosImageSize; i += 4) {
    uint32_t w;
    std::memcpy(&w, rom + i, 4);
    sum += w;
  }
  s_checksum = sum;
  s_crc = crc32_buffer(rom, kBiosImageSize);
  uint8_t digest[32];
  sha256_digest(rom, kBiosImageSize, digest);
  static const char kHex[] = "0123456789abcdef";
  for (int i = 0; i < 32; ++i) {
    s_sha_hex[2 * i] = kHex[digest[i] >> 4];
    s_sha_hex[2 * i + 1] = kHex[digest[i] & 15];
  }
  s_sha_hex[64] = 0;
  // Comes after all three figures are computed, because the descriptor takes them from here.
  bios_builtin_note_image(s_crc, s_checksum, s_sha_hex);
  // Without translated game code every RAM address above 64 KiB is interpreted, whatever floor
  // the game or the environment asked for: below the floor the dispatcher looks for translated
  // functions, and there are none.
  if (g_dispatch_tables->game_count == 0) g_mem.overlay_region_floor = 0x10000;
}

uint32_t bios_image_checksum() { return s_checksum; }
uint32_t bios_image_crc32() { return s_crc; }
const char* bios_image_sha256() { return s_sha_hex; }

// ---------------------------------------------------------------------------------------
// Kernel bless
// ---------------------------------------------------------------------------------------
int kernel_range_matches_rom(const KernelPatchRange* patches, uint32_t patch_count,
                             const uint8_t* ram, const uint8_t* rom, uint32_t window_lo,
                             uint32_t rom_off, uint32_t start, uint32_t end, uint64_t* skips) {
  // The answer is 0 when the range equals the ROM and 1 when it differs. e marks how far the range
  // has been dealt with: for 0x500 to 0x600 with a patch at 0x540 to 0x550, the code compares
  // 0x500 to 0x540, steps over the patch, then compares 0x550 to 0x600.
  uint32_t e = start;
  if (e >= end) return 0;
  for (uint32_t i = 0; patches && i < patch_count; ++i) {
    const KernelPatchRange& r = patches[i];
    if (e >= r.end) continue;
    // The ranges are sorted, so no later one can touch this function either. An unsorted table
    // would leave patches unskipped.
    if (r.start >= end) break;
    if (e < r.start && range_differs(ram, rom, window_lo, rom_off, e, r.start)) return 1;
    if (skips) ++*skips;
    // A patch may run past the function's end; clipping ends the walk there with a match.
    e = r.end < end ? r.end : end;
    if (e >= end) return 0;
  }
  return range_differs(ram, rom, window_lo, rom_off, e, end) ? 1 : 0;
}

// Answers 1 when the kernel function entered at a may run natively, because its RAM copy still
// equals the ROM outside the patch ranges. The comparison is made once and its verdict kept until
// a store or a clear drops it.
int kernel_bless_check(uint32_t a) {
  if (s_kb.state < 0) kernel_bless_first_use();
  if (s_kb.state != 1 || a < s_kb.ram_lo || a - s_kb.ram_lo >= s_kb.len) return 0;
  const KernelFunctionEntry* t = g_bios_current.kernel_functions;
  uint32_t count = g_bios_current.kernel_function_count;
  if (!t || count == 0 || count > 4096) return 0;
  uint32_t lo = 0, hi = count;
  // Binary search for the first entry not below a, which needs the table sorted by entry. Only an
  // exact entry address counts; one in the middle of a function gives 0.
  while (lo < hi) {
    uint32_t mid = (lo + hi) / 2;
    if (t[mid].entry < a) lo = mid + 1;
    else hi = mid;
  }
  if (lo >= count || t[lo].entry != a) return 0;
  uint8_t& v = s_kb.verdicts[lo];
  if (v == 1) {
    ++s_kb.native_hits;
    return 1;
  }
  // A mismatch is remembered too, so a changed function is not compared again on each call.
  if (v == 2) return 0;
  ++s_kb.verifies;
  if (kernel_range_matches_rom(s_kb.patches, s_kb.patch_count, bus_ram_base(), bus_rom_base(),
                               s_kb.ram_lo, s_kb.rom_off, t[lo].start, t[lo].end,
                               &s_kb.patch_skips)) {
    ++s_kb.mismatches;
    v = 2;
    return 0;
  }
  v = 1;
  ++s_kb.native_hits;
  return 1;
}

int kernel_patch_end_match(const KernelPatchRange* patches, uint32_t count, uint32_t addr) {
  for (uint32_t i = 0; patches && i < count; ++i)
    if (patches[i].end == addr) return 1;
  return 0;
}

int kernel_patch_range_ends_at_lookup(uint32_t addr) {
  // The patch ranges are unknown until first use, and this lookup may come before any
  // kernel_bless_check.
  if (s_kb.state < 0) kernel_bless_first_use();
  return kernel_patch_end_match(s_kb.patches, s_kb.patch_count, addr);
}

// False before first use as well, which loses nothing: the verdicts are all 0 then.
static bool bless_table_usable() {
  return s_kb.state == 1 && g_bios_current.kernel_functions &&
         g_bios_current.kernel_function_count >= 1 && g_bios_current.kernel_function_count <= 4096;
}

static void clear_all_counted() {
  if (!bless_table_usable()) return;
  for (uint32_t i = 0; i < g_bios_current.kernel_function_count; ++i) {
    if (s_kb.verdicts[i]) {
      s_kb.verdicts[i] = 0;
      ++s_kb.invalidations;
    }
  }
}

void kernel_bless_invalidate_range(uint32_t addr, uint32_t len) {
  if (!bless_table_usable() || len == 0) return;
  // 64-bit, so that a range ending at the top of the address space does not wrap to a small end.
  const uint64_t end = (uint64_t)addr + len;
  // Any overlap with the window drops the whole table rather than the functions hit. That costs
  // some repeated comparisons but cannot leave a stale verdict.
  if (addr < (uint64_t)s_kb.ram_lo + s_kb.len && end > s_kb.ram_lo) clear_all_counted();
}

void kernel_bless_store_invalidate(uint32_t phys) {
  if (!bless_table_usable()) return;
  const KernelFunctionEntry* t = g_bios_current.kernel_functions;
  for (uint32_t i = 0; i < g_bios_current.kernel_function_count; ++i) {
    // Tests the function's body, not its entry, and scans the whole table because bodies may
    // overlap. A mismatch verdict is dropped as well, since the store may have restored the
    // original code.
    if (phys >= t[i].start && phys < t[i].end && s_kb.verdicts[i]) {
      s_kb.verdicts[i] = 0;
      ++s_kb.invalidations;
    }
  }
}

// Unlike the invalidations above, this leaves the counter alone and works in any state.
void kernel_bless_clear_all() { std::memset(s_kb.verdicts, 0, sizeof s_kb.verdicts); }

void kernel_bless_stats(KernelBlessStats* out) {
  if (!out) return;
  const uint32_t count = g_bios_current.kernel_function_count;
  // entries reports the full table size, but only as many as have a verdict slot can be tallied.
  const uint32_t n = count < 4096 ? count : 4096;
  KernelBlessStats s{};
  s.entries = count;
  for (uint32_t i = 0; i < n; ++i) {
    if (s_kb.verdicts[i] == 1) ++s.clean;
    else if (s_kb.verdicts[i] == 2) ++s.mismatch;
  }
  s.native_hits = s_kb.native_hits;
  s.verifies = s_kb.verifies;
  s.invalidations = s_kb.invalidations;
  s.patch_ranges = s_kb.patch_count;
  s.patch_skips = s_kb.patch_skips;
  *out = s;
}

void kernel_bless_clear_verdicts() { kernel_bless_clear_all(); }

void kernel_bless_reread() { kernel_bless_forget(); }

void kernel_bless_reset() {
  kernel_bless_forget();
  s_kb.verifies = s_kb.native_hits = s_kb.mismatches = s_kb.invalidations = s_kb.patch_skips = 0;
}

// ---------------------------------------------------------------------------------------
// Code-validity rules
// ---------------------------------------------------------------------------------------
int g_code_rule_switches = -1;

int must_interpret_switched(uint32_t a) {
  // Publishes the two switches as bits, 1 for force and 2 for the shell window, in place of the -1
  // that means not read.
  g_code_rule_switches = (force_interp() ? 1 : 0) | (shellwin_interp() ? 2 : 0);
  uint32_t phys = a & 0x1FFFFFFF;
  // Addresses in the low 8 MiB are mirrors of RAM: with a 2 MiB mask of 0x1FFFFF, 0x80210000
  // becomes 0x10000.
  if ((a & 0x1F800000) == 0) phys &= g_mem.ram_mask;
  // Not RAM, the ROM for example: none of these rules applies.
  if (phys >= g_mem.ram_size) return 0;
  if (force_interp()) {
    // Forcing covers everything above the first 64 KiB; below it, the kernel is still judged by
    // its dirty pages.
    if (phys > 0xFFFF) return 1;
    if (shellwin_interp() && phys >= 0x30000 && phys <= 0x5AFFF) return 1;
    if (phys >= g_mem.overlay_region_floor) return 1;
    return dirty_page(phys);
  }
  if (shellwin_interp() && phys >= 0x30000 && phys <= 0x5AFFF) return 1;
  // Overlay code above the floor and the gap between the kernel and the text image are interpreted
  // even when their pages are clean.
  if (phys >= g_mem.overlay_region_floor || (phys > 0xFFFF && phys < g_mem.text_image_lo)) return 1;
  return dirty_page(phys);
}

// Answers 1 when translated code may run at pc, a physical RAM address. Inside the text image the
// bytes themselves can overrule a dirty page; elsewhere must_interpret decides.
int game_text_page_valid(uint32_t pc) {
  if (force_interp() && pc > 0xFFFF) return 0;
  const TextImageRecord& ti = g_text_image;
  if (ti.armed && pc >= ti.start && pc < ti.end) {
    const uint32_t page = pc >> 12;
    if (!page_bit(g_mem.text_diverged_pages, page)) {
      if (!page_bit(g_mem.text_modified_pages, page) && must_interpret(pc) == 0) return 1;
      // Looks at no more than 256 bytes from pc, so a write to data elsewhere in the page does not
      // stop its code from running natively. Near the image's end the length shrinks to what is
      // left.
      uint32_t n = ti.end - pc;
      if (n > 256) n = 256;
      if (pc + n <= kRamBacking && std::memcmp(bus_ram_base() + pc, ti.bytes + (pc - ti.start), n) == 0)
        return 1;
      // The mark sticks: later calls for this page are refused without comparing, until
      // text_image_update or text_image_rescan clears it.
      page_on(g_mem.text_diverged_pages, page);
      ++s_tg.diverged;
      ++g_mem.text_diverged_count;
    }
    ++s_tg.refused;
    return 0;
  }
  return 1 - must_interpret(pc);
}

void text_image_set(uint32_t base, const uint8_t* bytes, uint32_t length) {
  if (!bytes || length == 0 || base >= g_mem.ram_size) return;
  const uint32_t room = g_mem.ram_size - base;
  // Only the pointer is kept, so the buffer must outlive its use here. It must also be writable,
  // because text_image_update changes it in place.
  g_text_image.bytes = bytes;
  g_text_image.start = base;
  // Clipped by the room left in RAM instead of by base + length, which could wrap.
  g_text_image.end = base + (length < room ? length : room);
  g_text_image.armed = 1;
  s_tg = TextGuardState{};
  std::memset(g_mem.text_modified_pages, 0, sizeof g_mem.text_modified_pages);
  std::memset(g_mem.text_diverged_pages, 0, sizeof g_mem.text_diverged_pages);
  g_mem.text_diverged_count = 0;
}

int text_image_present() { return g_text_image.armed ? 1 : 0; }

// A trusted page needs no byte comparison: nothing has modified it and no rule sends it to the
// interpreter.
static bool page_trusted(uint32_t page) {
  const uint32_t phys = page << 12;
  if (page_bit(g_mem.text_modified_pages, page)) return false;
  if (phys >= g_mem.ram_size) return true;
  if (shellwin_interp() && phys >= 0x30000 && phys <= 0x5AFFF) return false;
  if (phys >= g_mem.overlay_region_floor) return false;
  if (phys > 0xFFFF && phys < g_mem.text_image_lo) return false;
  return !page_bit(g_mem.dirty_pages, page);
}

// Answers 1 only if every range lies in the text image and RAM still holds the image's bytes
// there. One bad range refuses the lot.
int text_guard_matches(const GuardPair* ranges, uint32_t count) {
  const TextImageRecord& ti = g_text_image;
  if (!ti.armed || !ranges || count == 0 || force_interp()) return 0;
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t len = ranges[i].len;
    const uint32_t phys = ranges[i].addr & 0x1FFFFFFF;
    // Comparing len with the space left avoids a wrapping phys + len.
    if (len == 0 || phys < ti.start || phys >= ti.end || len > ti.end - phys) {
      ++s_tg.refused;
      return 0;
    }
    bool trusted = true;
    // The last page comes from the last byte: 0x20 bytes at 0x10FF0 touch pages 0x10 and 0x11, and
    // both must be trusted.
    for (uint32_t p = phys >> 12; p <= (phys + len - 1) >> 12; ++p) {
      if (!page_trusted(p)) {
        trusted = false;
        break;
      }
    }
    if (trusted) continue;
    const uint8_t* ram = bus_ram_base() + phys;
    const uint8_t* img = ti.bytes + (phys - ti.start);
    // A modified page is no refusal in itself; a range whose bytes are unchanged or restored still
    // passes.
    if (std::memcmp(ram, img, len) != 0) {
      // Finds the first differing byte for the report. The loop needs no bound because memcmp has
      // just shown that one exists.
      uint32_t k = 0;
      while (ram[k] == img[k]) ++k;
      s_tg.last = TextGuardMismatch{phys, len, phys + k, ram[k], img[k]};
      ++s_tg.exact_mismatches;
      ++s_tg.refused;
      return 0;
    }
  }
  return 1;
}

int text_guard_matches(uint32_t addr, uint32_t len) {
  const GuardPair one{addr, len};
  return text_guard_matches(&one, 1);
}

// Makes new bytes the reference for the part of the image they cover, clipped at both ends.
// Without it, code legitimately loaded over the image would keep failing the comparison.
void text_image_update(uint32_t addr, const uint8_t* bytes, uint32_t length) {
  TextImageRecord& ti = g_text_image;
  if (!ti.armed || !bytes || length == 0) return;
  uint64_t lo = addr & 0x1FFFFFFF, hi = lo + length;
  const uint64_t off0 = lo;
  if (lo < ti.start) lo = ti.start;
  if (hi > ti.end) hi = ti.end;
  if (lo >= hi) return;
  uint8_t* img = const_cast<uint8_t*>(ti.bytes) + (lo - ti.start);
  const uint8_t* src = bytes + (lo - off0);
  // Identical bytes change nothing, so the diverged marks stay as well.
  if (std::memcmp(img, src, hi - lo) == 0) return;
  std::memcpy(img, src, hi - lo);
  // The old divergence verdict was against the old reference. The modified bits stay set, so the
  // next check compares the bytes again.
  for (uint64_t p = lo >> 12; p <= (hi - 1) >> 12; ++p)
    g_mem.text_diverged_pages[p >> 5] &= ~(1u << (p & 31));
}

// Rebuilds the modified bits from what RAM holds now instead of from the history of writes, and
// forgets every divergence. The refusal and mismatch counters are kept.
void text_image_rescan() {
  s_tg.diverged = 0;
  g_mem.text_diverged_count = 0;
  std::memset(g_mem.text_modified_pages, 0, sizeof g_mem.text_modified_pages);
  std::memset(g_mem.text_diverged_pages, 0, sizeof g_mem.text_diverged_pages);
  const TextImageRecord& ti = g_text_image;
  if (!ti.armed) return;
  const uint32_t end = ti.end < g_mem.ram_size ? ti.end : g_mem.ram_size;
  for (uint32_t p = ti.start >> 12; (p << 12) < end; ++p) {
    // The first and last pages may belong to the image only in part; bytes outside it have no
    // reference to compare with.
    uint32_t lo = p << 12, hi = lo + 4096;
    if (lo < ti.start) lo = ti.start;
    if (hi > end) hi = end;
    if (std::memcmp(bus_ram_base() + lo, ti.bytes + (lo - ti.start), hi - lo) != 0)
      page_on(g_mem.text_modified_pages, p);
  }
}

uint64_t text_guard_failures() { return s_tg.refused; }
uint32_t text_pages_modified_count() {
  uint32_t n = 0;
  for (uint32_t w : g_mem.text_modified_pages) n += (uint32_t)__builtin_popcount(w);
  return n;
}
int text_guard_last_mismatch(uint64_t* out_count, TextGuardMismatch* out) {
  if (out_count) *out_count = s_tg.exact_mismatches;
  if (out) *out = s_tg.last;
  return s_tg.exact_mismatches != 0;
}
// 64 words of 32 pages of 4 KiB cover the 8 MiB RAM backing; a higher index reads as 0.
uint32_t text_modified_bitmap_word(uint32_t i) { return i < 64 ? g_mem.text_modified_pages[i] : 0; }
uint32_t text_diverged_bitmap_word(uint32_t i) { return i < 64 ? g_mem.text_diverged_pages[i] : 0; }

// The switches are cached on first use, so a changed environment takes effect only after this.
void bios_image_switches_reset() {
  s_force_interp = -1;
  s_shellwin_interp = -1;
  g_code_rule_switches = -1;
}

// ---------------------------------------------------------------------------------------
// BIOS TTY
// ---------------------------------------------------------------------------------------
void bios_tty_putc(int c) {
  const char ch = (char)c;
  // The ring takes every character, line ends included; only the stderr line drops them.
  s_tty.ring[s_tty.total & (kTtyRing - 1)] = ch;
  ++s_tty.total;
  if (ch == '\n') {
    tty_flush_line();
    return;
  }
  // A full line is printed only when another character arrives, so 256 characters followed by a
  // newline give one line and no empty one.
  if (s_tty.len >= 256) {
    tty_flush_line();
    if (ch == '\r') return;
  }
  if (ch == '\r') return;
  s_tty.line[s_tty.len++] = ch;
}

// Copies the newest characters, oldest first, without a terminator, and returns how many. With
// 70000 written and room for 100000, that is 65536, starting at character 4464. A null buffer
// still gets the total.
size_t bios_tty_tail(char* buf, size_t size, uint64_t* out_total) {
  if (out_total) *out_total = s_tty.total;
  uint64_t n = size;
  if (n > kTtyRing) n = kTtyRing;
  if (n > s_tty.total) n = s_tty.total;
  if (!buf) return 0;
  const uint64_t first = s_tty.total - n;
  for (uint64_t i = 0; i < n; ++i) buf[i] = s_tty.ring[(first + i) & (kTtyRing - 1)];
  return (size_t)n;
}

// An unfinished line is dropped without being printed. The ring's bytes need no clearing, because
// bios_tty_tail never reaches back further than total.
void bios_tty_reset() {
  s_tty.total = 0;
  s_tty.len = 0;
}
