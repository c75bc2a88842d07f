// CpuContext, the dispatch words, the game lookups and the dispatcher loop (trampoline).
//
// A translated function never calls its guest callees on the host stack: it runs to the first
// transfer that leaves it, stores the next guest address in ctx->pc and returns here. The loop
// looks the address up (hooks, BIOS call vectors, the fallback for code that must be
// interpreted, the BIOS table) and runs the next host function.
#include "core/cpu_context.h"

#include <cstring>

#include "clock/cost.h"
#include "clock/sched.h"
#include "core/bios_backend.h"
#include "core/bus.h"
#include "core/contract.h"
#include "core/dispatch_diag.h"
#include "core/dispatch_fallback.h"
#include "core/exec_services.h"
#include "core/function_entry.h"
#include "core/runtime_services.h"
#include "core/debug_slots.h"
#include "core/mod_slots.h"

uint32_t current_function_pc;
uint32_t guest_store_pc;
uint32_t guest_load_pc;
WriteQueue g_write_queue{kNoQueuedWord, 0};
uint32_t guest_function_pc;
int32_t guest_call_depth;
uint32_t guest_dispatch_depth;
uint32_t dispatch_return_mismatch;
uint64_t dispatch_mismatch_entered;
uint64_t dispatch_mismatch_resolved;
uint64_t dispatch_mismatch_abandoned;
uint64_t bios_table_hits;
DispatchHookFn guest_dispatch_hook;
uint32_t precise_slice_enabled;
CpuContext* g_current_cpu_ctx;
const DispatchTables* g_dispatch_tables = &generated_dispatch_tables;

// ---------------------------------------------------------------------------------------
// Current context
// ---------------------------------------------------------------------------------------
void set_current_cpu_context(CpuContext* ctx) {
  g_current_cpu_ctx = ctx;
  guest_cycle_profile_arm();
}
uint32_t current_cpu_ra() { return g_current_cpu_ctx ? g_current_cpu_ctx->gpr[31] : 0; }
uint32_t current_cpu_sp() { return g_current_cpu_ctx ? g_current_cpu_ctx->gpr[29] : 0; }

void cpu_context_init(CpuContext* ctx) {
  std::memset(ctx, 0, sizeof(*ctx));
  ctx->ld_pending = kNoLoadReg;
  ctx->read32 = bus_read32;
  ctx->write32 = bus_write32;
  ctx->read16 = bus_read16;
  ctx->write16 = bus_write16;
  ctx->read8 = bus_read8;
  ctx->write8 = bus_write8;
}

void dispatch_tables_install(const DispatchTables* t) {
  g_dispatch_tables = t ? t : &generated_dispatch_tables;
  ++g_exec_rules_gen;
  bios_builtin_bind_kernel();
}

// ---------------------------------------------------------------------------------------
// Game lookups: one index load and one compare.
// ---------------------------------------------------------------------------------------
static const GameTableEntry* game_entry_of(uint32_t addr) {
  const DispatchTables* t = g_dispatch_tables;
  if ((addr & 3) || !t->game_index || !t->game_count) return nullptr;
  uint32_t phys = addr & 0x1FFFFFFF;
  if (phys < t->game_index_lo || phys > t->game_index_hi) return nullptr;
  uint32_t slot = t->game_index[(phys - t->game_index_lo) >> 2];
  if (slot == 0 || slot > t->game_count) return nullptr;
  const GameTableEntry* e = &t->game[slot - 1];
  return e->addr == addr ? e : nullptr;  // all 32 bits: the segment must match too
}

int game_has_entry(uint32_t addr) { return game_entry_of(addr) != nullptr; }

static bool guards_match(const GameTableEntry* e) {
  const DispatchTables* t = g_dispatch_tables;
  if (e->guard_first > t->guard_count || e->guard_count > t->guard_count - e->guard_first)
    return false;  // a malformed table never runs code
  for (uint32_t g = 0; g < e->guard_count; ++g) {
    const GuardPair& gp = t->guards[e->guard_first + g];
    if (!text_guard_matches(gp.addr, gp.len)) return false;
  }
  return true;
}

GuestFn game_lookup_guarded(uint32_t addr) {
  const GameTableEntry* e = game_entry_of(addr);
  return (e && guards_match(e)) ? e->fn : nullptr;
}

int game_guard_check(uint32_t addr) {
  const GameTableEntry* e = game_entry_of(addr);
  return e && guards_match(e);
}

int game_enter(CpuContext* ctx, uint32_t addr) {
  const GameTableEntry* e = game_entry_of(addr);
  if (!e || !guards_match(e)) return 0;
  sched_safe_point_if_moved(ctx, addr);
  ctx->pc = e->resume;
  if (!vsync_query_enter(ctx, addr)) e->fn(ctx);
  return 1;
}

// ---------------------------------------------------------------------------------------
// Dispatcher
// ---------------------------------------------------------------------------------------

// One instruction of a BIOS call vector executed in place: the step's charge and retire, but
// only t0 (r8) ends its shadow, and not at all for mask 1.
static void vector_step(CpuContext* ctx, uint32_t mask) {
  uint32_t i = ctx->ld_index;
  if (ctx->ld_countdown[i]) --ctx->ld_countdown[i];
  else cycles_charge(1);
  if (mask != 1) ctx->ld_countdown[8] = 0;
  uint32_t p = ctx->ld_pending;
  ctx->ld_countdown[p] = (uint8_t)ctx->ld_latency;
  ctx->ld_prev = (uint8_t)p;
  ctx->ld_index = (uint8_t)(i | (p & 31));
  ctx->ld_pending = kNoLoadReg;
}

static inline uint32_t sext16(uint32_t v) { return (uint32_t)(int32_t)(int16_t)(v & 0xFFFF); }

// The A0/B0/C0 vectors hold a four-word jump stub; run it in place. Returns false when the
// vector holds something else.
static bool run_call_vector(CpuContext* ctx, uint32_t pc, uint32_t phys) {
  uint32_t w[4];
  for (int k = 0; k < 4; ++k) w[k] = ctx->read32(phys + 4 * k);
  uint32_t t0;
  if ((w[0] >> 16) == 0x3C08 && (w[1] >> 16) == 0x2508 && w[2] == 0x01000008 && w[3] == 0) {
    // lui t0,hi / addiu t0,t0,lo / jr t0 / nop
    static const uint32_t masks[4] = {0x100, 0x100, 0x101, 1};
    for (int k = 0; k < 4; ++k) {
      icache_fetch(ctx, pc + 4 * k);
      vector_step(ctx, masks[k]);
    }
    t0 = ((w[0] & 0xFFFF) << 16) + sext16(w[1]);
  } else if ((w[0] >> 16) == 0x2408 && w[1] == 0x01000008 && w[2] == 0 && w[3] == 0) {
    // addiu t0,zero,imm / jr t0 / nop
    static const uint32_t masks[3] = {0x100, 0x101, 1};
    for (int k = 0; k < 3; ++k) {
      icache_fetch(ctx, pc + 4 * k);
      vector_step(ctx, masks[k]);
    }
    t0 = sext16(w[0]);
  } else {
    return false;
  }
  ctx->gpr[8] = t0;
  ctx->pc = t0;
  return true;
}

static const BiosTableEntry* bios_find(uint32_t phys) {
  const DispatchTables* t = g_dispatch_tables;
  if (!t->bios || !t->bios_count) return nullptr;
  uint32_t lo = 0, hi = t->bios_count - 1;
  while (lo <= hi) {
    uint32_t mid = (lo + hi) / 2;
    uint32_t a = t->bios[mid].phys;
    if (a == phys) return &t->bios[mid];
    if (a < phys) lo = mid + 1;
    else if (mid == 0) break;
    else hi = mid - 1;
  }
  return nullptr;
}

uint32_t dispatch_table_phys(uint32_t pc) {
  const DispatchTables* t = g_dispatch_tables;
  uint32_t phys = pc & 0x1FFFFFFF;
  if ((pc & 0x1F800000) == 0) phys &= g_mem.ram_mask;
  if (phys >= t->rom_alias_lo && phys <= t->rom_alias_hi) phys -= t->rom_alias_delta;
  else if (phys >= t->shell_lo && phys <= t->shell_hi) phys += t->shell_rom_delta;
  return phys;
}

bool dispatch_step_reaches_fallback(uint32_t pc) {
  const DispatchTables* t = g_dispatch_tables;
  const uint32_t phys = pc & 0x1FFFFFFF;
  if ((pc & 0x1FFFFFEF) == 0xA0 || phys == 0xC0) return false;
  if ((phys >= t->shell_lo && phys <= t->shell_hi) || game_text_contains(pc)) return false;
  return bios_find(dispatch_table_phys(pc)) == nullptr;
}

// Runs one step for pc; the next address is left in ctx->pc.
static void dispatch_step(CpuContext* ctx, uint32_t pc, uint32_t ret) {
  const DispatchTables* t = g_dispatch_tables;
  function_entry_hook(ctx, pc);
  ctx->pc = 0;
  uint32_t phys = pc & 0x1FFFFFFF;

  if (entry_hook_count && run_mod_entry_hooks(ctx, pc)) return;
  if (guest_dispatch_hook && guest_dispatch_hook(ctx, phys)) {
    ctx->pc = ctx->gpr[31];  // served on the host: return through r31
    return;
  }

  if ((pc & 0x1FFFFFEF) == 0xA0 || phys == 0xC0) {
    if (run_call_vector(ctx, pc, phys)) return;
  }

  // Code that must run in the interpreter.
  bool in_shell = phys >= t->shell_lo && phys <= t->shell_hi;
  bool in_text = game_text_contains(pc);
  bool fallback;
  if (in_shell) {
    bool page_ok = in_text && game_text_page_valid(phys);
    fallback = guest_game_entered || page_ok;
  } else {
    fallback = in_text && must_interpret(phys);
  }
  if (fallback && dispatch_target(ctx, pc, ret)) return;

  // BIOS table.
  phys = dispatch_table_phys(pc);
  const BiosTableEntry* e = bios_find(phys);
  if (e && phys >= t->kernel_lo && phys <= t->kernel_hi && !kernel_bless_check(phys)) e = nullptr;
  // A translated kernel runs only on the image it was made from (bound to the built-in back end).
  if (e && t->kernel && !bios_builtin_kernel_bound()) e = nullptr;
  if (!e) {
    // The run may take the next steps' round trips itself (at: where this step then stands).
    uint32_t at = pc;
    if (!dispatch_target_looped(ctx, pc, ret, &at))
      fail_fast_unknown_dispatch(ctx, at, at == pc ? phys : dispatch_table_phys(at));
    return;
  }
  current_function_pc = phys;
  uint32_t canon;
  if (phys >= t->kernel_lo && phys <= t->kernel_hi) canon = phys;
  else if (phys >= t->shell_canon_rom_lo && phys <= t->shell_canon_rom_hi)
    canon = t->shell_canon_base + (phys - t->shell_canon_rom_lo);
  else if (phys >= kRomPhys) canon = phys + 0xA0000000;
  else canon = phys;
  if ((pc ^ canon) & 0xE0000000)
    segment_miss_record(pc, canon, ctx->gpr[31], ctx->gpr[29], guest_frame_counter(), 1);
  e->fn(ctx);
  ++bios_table_hits;
}

static inline bool in_scratchpad(uint32_t a) { return a >= 0x1F800000 && a <= 0x1F8003FF; }

bool guest_dispatch_stop_at_kernel;

void guest_dispatch_loop(CpuContext* ctx, uint32_t pc, uint32_t ret) {
  const uint32_t sp0 = ctx->gpr[29];
  const bool nested = guest_dispatch_depth > 0;
  ++guest_dispatch_depth;
  for (;;) {
    dispatch_step(ctx, pc, ret);
    sched_return_from_handler(ctx);

    if (dispatch_return_mismatch) {
      if (ret) {
        ctx->pc = ret;
        ctx->gpr[29] = sp0;
        ++dispatch_mismatch_resolved;
        dispatch_return_mismatch = 0;
        break;  // finish
      }
      if (nested) {
        --guest_dispatch_depth;
        return;
      }
      ++dispatch_mismatch_abandoned;
      dispatch_return_mismatch = 0;
      pc = ctx->pc;
      // A callee's return through r31 = 0 ends the outermost loop as its own return does.
      if (pc) continue;
      --guest_dispatch_depth;
      sched_safe_point(ctx);
      return;
    }
    if (ctx->pc) {
      uint32_t next = ctx->pc;
      if (ret && next == ret) {
        uint32_t sp = ctx->gpr[29];
        if (sp == sp0 || (in_scratchpad(sp) != in_scratchpad(sp0) && ctx->gpr[31] == ret)) break;
      }
      if (guest_dispatch_stop_at_kernel) [[unlikely]] {
        const uint32_t phys = next & 0x1FFFFFFF;
        if (phys < 0x10000 || phys - 0x1FC00000u < 0x80000u) {
          --guest_dispatch_depth;
          return;  // ctx->pc stays at the kernel target
        }
      }
      pc = next;
      continue;
    }
    // pc 0: a return through r31.
    if (!ret) {
      --guest_dispatch_depth;
      if (!nested) sched_safe_point(ctx);
      return;
    }
    uint32_t ra = ctx->gpr[31];
    if (ctx->gpr[29] == sp0 && ra == ret) break;
    ++dispatch_mismatch_entered;
    dispatch_return_mismatch = 1;
    ctx->pc = ra;
    if (nested) {
      --guest_dispatch_depth;
      return;
    }
    ++dispatch_mismatch_abandoned;
    dispatch_return_mismatch = 0;
    pc = ra;
  }
  // Finish: the callee returned to ret.
  ctx->pc = 0;
  --guest_dispatch_depth;
  if (!nested) {
    sched_safe_point_at(ctx, ret);
    if (ctx->pc == ret) ctx->pc = 0;
  }
}

void guest_dispatch_entry(CpuContext* ctx, uint32_t pc) { guest_dispatch_loop(ctx, pc, 0); }
void guest_dispatch_call_entry(CpuContext* ctx, uint32_t pc, uint32_t ret) {
  guest_dispatch_loop(ctx, pc, ret);
}
