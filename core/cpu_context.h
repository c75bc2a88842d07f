#pragma once
// The guest register record shared with translated code, compiled BIOS modules and shard
// libraries, plus the dispatch words the runtime exports to that code.
//
// IMPORTANT: the field order and widths of CpuContext are a binary interface. Code built
// elsewhere (translated functions, BIOS modules, shard libraries) addresses these fields by
// offset; nothing may be inserted, reordered or widened. Every offset is pinned below.
#include <cstddef>
#include <cstdint>

// Bus callback signatures. Reads return the value in the low bits; writes truncate the value
// to the access width.
typedef uint32_t (*BusRead32Fn)(uint32_t addr);
typedef void (*BusWrite32Fn)(uint32_t addr, uint32_t value);
typedef uint16_t (*BusRead16Fn)(uint32_t addr);
typedef void (*BusWrite16Fn)(uint32_t addr, uint32_t value);
typedef uint8_t (*BusRead8Fn)(uint32_t addr);
typedef void (*BusWrite8Fn)(uint32_t addr, uint32_t value);

// Number of ld_countdown slots: one per general register plus slot 32, "no register".
constexpr unsigned kLoadSlots = 33;
constexpr uint8_t kNoLoadReg = 32;

struct CpuContext {
  // --- architectural registers ---
  uint32_t gpr[32];   // r0-r31; translated code never writes r0
  uint32_t pc;        // entry: 0 = start at entry, else resume address; return: next guest
                      // address, 0 = return through r31
  uint32_t hi;
  uint32_t lo;
  uint32_t cop0[32];  // 8 BadVaddr, 12 SR, 13 CAUSE, 14 EPC
  // --- 65-word reserved block ---
  // The geometry coprocessor keeps its registers in the first 64 words: data register n at
  // word n, control register n at word 32 + n. The 65th word is never used.
  union {
    uint32_t reserved[65];
    struct {
      uint32_t gte_data[32];
      uint32_t gte_ctrl[32];
      uint32_t reserved_tail;
    };
  };
  // --- bus callbacks (installed in this order by the start-up) ---
  BusRead32Fn read32;
  BusWrite32Fn write32;
  BusRead16Fn read16;
  BusWrite16Fn write16;
  BusRead8Fn read8;
  BusWrite8Fn write8;
  // --- cost model ---
  uint64_t muldiv_ready_cycle;  // cycle at which HI/LO hold the last multiply/divide result
  uint64_t gte_ready_cycle;     // cycle at which the last GTE command completes
  // --- load-delay bookkeeping ---
  uint8_t ld_countdown[kLoadSlots];  // per register: instructions still in a load's shadow
  uint8_t ld_index;                  // slot the next instruction consumes
  uint8_t ld_prev;                   // register of the previous load as last retired
  uint8_t ld_pending;                // destination of the load issued by the previous step
  uint32_t ld_latency;               // countdown the pending load gets when it retires
};

// Pinned layout (x86-64 / AArch64 LP64).
static_assert(offsetof(CpuContext, gpr) == 0);
static_assert(offsetof(CpuContext, pc) == 128);
static_assert(offsetof(CpuContext, hi) == 132);
static_assert(offsetof(CpuContext, lo) == 136);
static_assert(offsetof(CpuContext, cop0) == 140);
static_assert(offsetof(CpuContext, reserved) == 268);
static_assert(offsetof(CpuContext, gte_data) == 268);
static_assert(offsetof(CpuContext, gte_ctrl) == 268 + 32 * 4);
static_assert(offsetof(CpuContext, reserved_tail) == 268 + 64 * 4);
static_assert(offsetof(CpuContext, read32) == 528);
static_assert(offsetof(CpuContext, write32) == 536);
static_assert(offsetof(CpuContext, read16) == 544);
static_assert(offsetof(CpuContext, write16) == 552);
static_assert(offsetof(CpuContext, read8) == 560);
static_assert(offsetof(CpuContext, write8) == 568);
static_assert(offsetof(CpuContext, muldiv_ready_cycle) == 576);
static_assert(offsetof(CpuContext, gte_ready_cycle) == 584);
static_assert(offsetof(CpuContext, ld_countdown) == 592);
static_assert(offsetof(CpuContext, ld_index) == 625);
static_assert(offsetof(CpuContext, ld_prev) == 626);
static_assert(offsetof(CpuContext, ld_pending) == 627);
static_assert(offsetof(CpuContext, ld_latency) == 628);
static_assert(sizeof(CpuContext) == 632);

// COP0 register numbers used by the runtime.
constexpr unsigned kCop0Tar = 6;  // branch target of an exception raised in a delay slot
constexpr unsigned kCop0BadVaddr = 8;
constexpr unsigned kCop0Status = 12;
constexpr unsigned kCop0Cause = 13;
constexpr unsigned kCop0Epc = 14;
// SR bit 30 (CU2): the GTE's instructions are usable.
constexpr uint32_t kSrCu2 = 0x40000000u;
// CAUSE bits 31 (BD: EPC points at the branch before the faulting delay slot) and 30 (BT: that
// branch is taken; TAR holds its target).
constexpr uint32_t kCauseBd = 0x80000000u;
constexpr uint32_t kCauseBt = 0x40000000u;

// A translated function: takes the context, leaves the next guest address in ctx->pc. Its
// integer result is ignored.
typedef int (*GuestFn)(CpuContext* ctx);

// ---------------------------------------------------------------------------------------
// Dispatch words read and written directly by translated code, the dispatcher, the bus,
// the DMA records and the reports. Main thread only; none of them is atomic.
// ---------------------------------------------------------------------------------------
extern uint32_t current_function_pc;  // guest function being dispatched (physical for BIOS)
extern uint32_t guest_store_pc;       // guest address of the store being executed
// Guest address of the word load (LW, LWL, LWR) being made off main RAM whose instruction is
// known, 0 when none: a root counter read as a word gives the instruction word fetched after it
// in its upper half (core/bus.cpp, timer_upper).
extern uint32_t guest_load_pc;
extern uint32_t guest_function_pc;    // translated function last entered at its start
extern int32_t guest_call_depth;      // +1 per translated-function entry, -1 in the epilogue
extern uint32_t guest_dispatch_depth; // nesting depth of guest_dispatch_loop
// While set, guest_dispatch_loop hands back (ctx->pc the target) instead of going on into kernel
// code (the first 64 KiB of RAM and the boot ROM): the shadow comparison's native half runs on a
// standing clock, where the kernel's waits would never end.
extern bool guest_dispatch_stop_at_kernel;

// Return-mismatch mode (the dispatcher's return latch) and its counters.
extern uint32_t dispatch_return_mismatch;
extern uint64_t dispatch_mismatch_entered;
extern uint64_t dispatch_mismatch_resolved;
extern uint64_t dispatch_mismatch_abandoned;

extern uint64_t bios_table_hits;  // raised after every BIOS-table call

// Dispatcher hook slot (installed by the BIOS call hook): offered every target as
// (context, physical address); nonzero means the call was served on the host.
typedef int (*DispatchHookFn)(CpuContext* ctx, uint32_t phys);
extern DispatchHookFn guest_dispatch_hook;

// Precise-slice enabled flag: when nonzero every translated block first offers itself to
// precise_slice.
extern uint32_t precise_slice_enabled;

// ---------------------------------------------------------------------------------------
// Current context
// ---------------------------------------------------------------------------------------
extern CpuContext* g_current_cpu_ctx;
// Makes ctx the process-wide current context and arms the guest cycle-profile sampler.
void set_current_cpu_context(CpuContext* ctx);
inline CpuContext* current_cpu_context() { return g_current_cpu_ctx; }
uint32_t current_cpu_ra();  // r31 of the current context, 0 when none
uint32_t current_cpu_sp();  // r29 of the current context, 0 when none

// Zero-fills ctx, marks no load pending and installs the six bus callbacks.
void cpu_context_init(CpuContext* ctx);

// ---------------------------------------------------------------------------------------
// Dispatch tables emitted with the translated code (read-only data). Their counts and
// address windows come from the descriptor, never from constants of one generator run.
// ---------------------------------------------------------------------------------------
struct BiosTableEntry {
  uint32_t phys;  // physical address: kernel code in low RAM or ROM code from 0x1FC00000
  uint32_t zero;
  GuestFn fn;     // translated function, or a stub storing its resume address in pc
};

struct GameTableEntry {
  uint32_t addr;         // guest address as the game uses it (KSEG0)
  uint32_t resume;       // stored into pc before the call: 0 function entry, else re-entry
  uint32_t guard_first;  // index of the first guard pair
  uint32_t guard_count;  // number of guard pairs
  GuestFn fn;
};

struct GuardPair {
  uint32_t addr;  // guest address of the guarded text
  uint32_t len;   // length in bytes
};

struct DispatchTables {
  // BIOS table, sorted by phys.
  const BiosTableEntry* bios;
  uint32_t bios_count;
  // Game index: one u16 per guest word of physical [index_lo, index_hi] inclusive;
  // 0 = no entry, else game-table entry number + 1.
  const uint16_t* game_index;
  uint32_t game_index_lo;
  uint32_t game_index_hi;
  // Game table sorted by address, and the guard pairs it refers to.
  const GameTableEntry* game;
  uint32_t game_count;
  const GuardPair* guards;
  uint32_t guard_count;
  // Address windows (physical, inclusive bounds).
  uint32_t game_text_lo, game_text_hi;      // game_text_contains
  uint32_t shell_lo, shell_hi;              // shell window routed to the fallback
  uint32_t shell_rom_delta;                 // shell window -> ROM alias (added)
  uint32_t rom_alias_lo, rom_alias_hi;      // ROM range aliased onto low-RAM kernel code
  uint32_t rom_alias_delta;                 // subtracted to reach low RAM
  uint32_t kernel_lo, kernel_hi;            // kernel window needing kernel_bless_check
  uint32_t shell_canon_rom_lo, shell_canon_rom_hi;  // shell code as it sits in ROM
  uint32_t shell_canon_base;                // its canonical KSEG0 address
  // The translated kernel of the boot ROM image the BIOS table was made from (null: none).
  const struct GeneratedKernel* kernel;
};

// The kernel functions of one boot ROM image, translated. The BIOS table's kernel entries run
// only while that image (by CRC-32) is the loaded one on the built-in back end, and each only
// while its RAM bytes still equal their ROM source (kernel bless).
struct GeneratedKernel {
  uint32_t rom_crc32;        // CRC-32 of the 524,288-byte image translated
  uint32_t ram_lo, ram_hi;   // the kernel image in RAM, physical [lo, hi)
  uint32_t rom_off;          // offset in the ROM of the byte copied to ram_lo
  const struct KernelFunctionEntry* functions;  // sorted by entry, physical
  uint32_t function_count;
};

// The tables the generator linked into this build (empty without translated code).
extern const DispatchTables generated_dispatch_tables;
// Tables in use; starts as &generated_dispatch_tables. Tests install their own.
extern const DispatchTables* g_dispatch_tables;
void dispatch_tables_install(const DispatchTables* tables);

// Game lookups.
inline int game_text_contains(uint32_t addr) {  // inline: the interpreter's page rule asks it
  const DispatchTables* t = g_dispatch_tables;
  const uint32_t phys = addr & 0x1FFFFFFF;
  return phys >= t->game_text_lo && phys <= t->game_text_hi;
}
int game_has_entry(uint32_t addr);
GuestFn game_lookup_guarded(uint32_t addr);
int game_guard_check(uint32_t addr);
int game_enter(CpuContext* ctx, uint32_t addr);

// Dispatcher.
void guest_dispatch_entry(CpuContext* ctx, uint32_t pc);
void guest_dispatch_call_entry(CpuContext* ctx, uint32_t pc, uint32_t ret);
void guest_dispatch_loop(CpuContext* ctx, uint32_t pc, uint32_t ret);
