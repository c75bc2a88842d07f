// BIOS call hook, the HLE event functions and the BIOS call trace ring.
#include "core/bios_hle.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "clock/cost.h"
#include "clock/sched.h"
#include "config/env_table.h"
#include "core/bios_backend.h"
#include "core/bios_image.h"
#include "core/bus.h"
#include "core/contract.h"
#include "core/cpu_context.h"
#include "core/function_entry.h"
#include "core/interp.h"
#include "core/start_notes.h"

namespace {

// The size is a power of two so that a sequence number masked with size - 1 gives its slot: record
// 16384 lands in slot 0 again and replaces record 0.
constexpr uint32_t kTraceSize = 16384;
// These values are stored in the guest's own event blocks, so a call served here and one left to
// the BIOS work on the same state.
constexpr uint32_t kStatusFree = 0, kStatusDisabled = 0x1000, kStatusEnabled = 0x2000,
                   kStatusReady = 0x4000;
constexpr uint32_t kModeCall = 0x1000, kModeMark = 0x2000;

// skip_armed stays set after the shell has been skipped; skip_done is what limits the skip to one,
// until bios_hle_install clears it.
struct HookState {
  bool hle;
  bool skip_armed;
  bool skip_done;
};
HookState s_hook;

BiosCallRecord s_trace[kTraceSize];
uint64_t s_trace_seq;

uint32_t rd32(CpuContext* ctx, uint32_t a) { return ctx->read32(a); }
void wr32(CpuContext* ctx, uint32_t a, uint32_t v) { ctx->write32(a, v); }

// Follows two pointers: the word at 0x108 gives a block in RAM, whose first word is the result. A
// null or out-of-RAM pointer gives 0, so tracing works before the kernel has set these up.
uint32_t current_tcb(CpuContext* ctx) {
  const uint32_t p = rd32(ctx, 0xA0000108);
  if (p == 0) return 0;
  const uint32_t phys = p & 0x1FFFFFFF;
  if (phys >= g_mem.ram_size) return 0;
  return rd32(ctx, phys | 0xA0000000);
}

void trace_append(CpuContext* ctx, uint32_t kind, uint32_t function, uint32_t result,
                  uint8_t outcome) {
  const uint32_t* r = ctx->gpr;
  const uint32_t tcb = current_tcb(ctx);
  const uint8_t in_irq = sched_in_interrupt() ? 1 : 0;
  const uint64_t now = sched_now();
  // Only the 8 newest records are searched. A guest polling with a short cycle of identical calls
  // then raises the counts of a few records instead of flushing the ring, while a different
  // argument, result, task or interrupt state still makes a new one.
  const uint64_t look = s_trace_seq < 8 ? s_trace_seq : 8;
  for (uint64_t k = 1; k <= look; ++k) {
    BiosCallRecord& e = s_trace[(s_trace_seq - k) & (kTraceSize - 1)];
    if (e.kind == kind && e.function == function && e.outcome == outcome && e.a0 == r[4] &&
        e.a1 == r[5] && e.a2 == r[6] && e.a3 == r[7] && e.ra == r[31] && e.result == result &&
        e.tcb == tcb && e.in_interrupt == in_irq) {
      ++e.count;
      e.last_cycle = now;
      return;
    }
  }
  BiosCallRecord& e = s_trace[s_trace_seq & (kTraceSize - 1)];
  e = BiosCallRecord{s_trace_seq, now,  now,  kind,  function, r[4], r[5],   r[6],
                     r[7],        r[31], result, 1u,  tcb,      outcome, in_irq};
  ++s_trace_seq;
}

// Cycles of a served call: scaled like cycles_charge, then folded at once with the batch.
void charge_served(uint32_t n) {
  // The factor is 16.16 fixed point, 0x10000 being 1.0, and the remainder carries into the next
  // charge. With factor 0x8000 and no carry, 41 cycles give 20 and leave a fraction of 0x8000.
  if (g_cycle_scale.factor != 0x10000) {
    const uint64_t d = (uint64_t)n * g_cycle_scale.factor + g_cycle_scale.fraction;
    g_cycle_scale.fraction = (uint32_t)(d & 0xFFFF);
    n = (uint32_t)(d >> 16);
    // The fraction is already stored, so a charge that rounds to nothing still counts towards a
    // later one.
    if (n == 0) return;
  }
  cycles_flush(n);
}

// Serves one B0h event function; false leaves it to the BIOS.
bool serve_event(CpuContext* ctx, uint32_t fn, uint32_t* v0) {
  // The kernel keeps the table's address at 0x120 and its size in bytes at 0x124. A block has 28
  // bytes: class at +0, status at +4, spec at +8, mode at +12, handler at +16. A size of 448 bytes
  // means 16 blocks.
  const uint32_t table = rd32(ctx, 0xA0000120);
  const uint32_t blocks = rd32(ctx, 0xA0000124) / 28;
  // No table yet, or an implausible size: the BIOS's own code takes the call.
  if (table == 0 || blocks < 1 || blocks > 4096) return false;
  uint32_t* r = ctx->gpr;
  auto block = [&](uint32_t i) { return table + 28 * i; };
  switch (fn) {
    case 0x07: {  // DeliverEvent (class, spec)
      const uint32_t ret = g_bios_current.descriptor.deliver_event_ret;
      for (uint32_t i = 0; i < blocks; ++i) {
        const uint32_t b = block(i);
        // The loop goes on after a match, because several events may share a class and spec. A
        // block that is already ready is not enabled and is passed over, so repeated deliveries do
        // not add up.
        if (rd32(ctx, b + 4) != kStatusEnabled || rd32(ctx, b) != r[4] || rd32(ctx, b + 8) != r[5])
          continue;
        const uint32_t mode = rd32(ctx, b + 12), handler = rd32(ctx, b + 16);
        if (mode == kModeMark) {
          wr32(ctx, b + 4, kStatusReady);
        } else if (mode == kModeCall && handler && ret) {
          // The handler runs nested inside this call and returns to ret. The caller's return
          // address and phase are put back afterwards, or DeliverEvent itself would return to the
          // wrong place.
          const uint32_t saved_ra = r[31], saved_phase = exec_phase;
          r[31] = ret;
          exec_phase = 3;
          bios_backend_call(ctx, handler, ret);
          r[31] = saved_ra;
          exec_phase = saved_phase;
        }
      }
      *v0 = 0;
      charge_served(36 + 12 * blocks);
      return true;
    }
    case 0x08: {  // OpenEvent (class, spec, mode, handler)
      for (uint32_t i = 0; i < blocks; ++i) {
        const uint32_t b = block(i);
        // The first free block wins. Its index forms the handle, which the other functions take
        // back from the low 16 bits: block 3 gives 0xF1000003 and costs 40 + 6 * 4 = 64 cycles.
        if (rd32(ctx, b + 4) != kStatusFree) continue;
        wr32(ctx, b, r[4]);
        wr32(ctx, b + 8, r[5]);
        wr32(ctx, b + 12, r[6]);
        wr32(ctx, b + 16, r[7]);
        // A new event starts disabled and receives nothing until EnableEvent.
        wr32(ctx, b + 4, kStatusDisabled);
        *v0 = 0xF1000000u | i;
        charge_served(40 + 6 * (i + 1));
        return true;
      }
      *v0 = 0xFFFFFFFFu;
      // A full table is still a served call, with -1 as the guest's answer.
      charge_served(40 + 6 * blocks);
      return true;
    }
    case 0x09:  // CloseEvent
      wr32(ctx, block(r[4] & 0xFFFF) + 4, kStatusFree);
      *v0 = 1;
      charge_served(36);
      return true;
    case 0x0B: {  // TestEvent
      const uint32_t b = block(r[4] & 0xFFFF);
      // Reading a ready event consumes it: the block goes back to enabled, so one delivery is
      // reported once.
      if (rd32(ctx, b + 4) == kStatusReady) {
        wr32(ctx, b + 4, kStatusEnabled);
        *v0 = 1;
      } else {
        *v0 = 0;
      }
      charge_served(40);
      return true;
    }
    case 0x0C:    // EnableEvent
    case 0x0D: {  // DisableEvent
      const uint32_t b = block(r[4] & 0xFFFF);
      // A free block stays free, so enabling a closed event does not bring it back. Either call on
      // a ready event drops the pending delivery.
      if (rd32(ctx, b + 4) != 0) wr32(ctx, b + 4, fn == 0x0C ? kStatusEnabled : kStatusDisabled);
      *v0 = 1;
      charge_served(40);
      return true;
    }
    default:
      return false;
  }
}

// A variable that is present wins over the setting even when it reads as off.
bool env_flag_or(EnvVar var, bool fallback) { return env_raw(var) ? env_flag(var) : fallback; }

// The hook's work for the call vectors and the shell entry, out of line so that every other
// dispatch (the hook sees them all) costs only the address tests below.
[[gnu::noinline]] int bios_hle_serve(CpuContext* ctx, uint32_t phys) {
  uint32_t* r = ctx->gpr;
  if (phys == 0xA0 || phys == 0xC0) {
    // These two vectors are only traced. The result is recorded as 0 because the BIOS has yet to
    // run the call.
    trace_append(ctx, phys, r[9], 0, 0);
    return 0;
  }
  if (phys == 0xB0) {
    const uint32_t fn = r[9];
    // The character is only copied here; serve_event does not know 0x3D, so the BIOS still runs
    // its own putchar.
    if (fn == 0x3D && bios_backend_interprets()) bios_tty_putc((int)(r[4] & 0xFF));
    uint32_t v0 = 0;
    // The record is written after serving so that it can hold the result. Calls traced from a
    // DeliverEvent handler therefore precede the DeliverEvent record.
    if (s_hook.hle && serve_event(ctx, fn, &v0)) {
      r[2] = v0;
      trace_append(ctx, 0xB0, fn, v0, 1);
      return 1;
    }
    trace_append(ctx, 0xB0, fn, 0, 0);
    return 0;
  }
  const uint32_t shell = g_bios_current.descriptor.shell_entry_phys;
  // The shell counts as skipped only on the way to the game; once the game has been entered, this
  // address is dispatched normally.
  if (shell && phys == shell && s_hook.skip_armed && !s_hook.skip_done && !guest_game_entered) {
    r[2] = 0;
    s_hook.skip_done = true;
    trace_append(ctx, shell, 0, 0, 2);
    return 1;
  }
  return 0;
}

}  // namespace

int bios_hle_hook(CpuContext* ctx, uint32_t phys) {
  if (bios_hle_hook_claims(phys, g_bios_current.descriptor.shell_entry_phys)) return bios_hle_serve(ctx, phys);
  return 0;
}

DispatchHookFn bios_hle_install(int hle, int shell_skip) {
  const psx_bios_image& d = g_bios_current.descriptor;
  // A zero address in the descriptor means the BIOS has no such anchor, so the request is dropped
  // here whatever the caller asked for.
  const bool skip = shell_skip && d.shell_entry_phys != 0;
  s_hook.skip_done = false;
  s_hook.hle = hle && d.deliver_event_ret != 0;
  s_hook.skip_armed = skip;
  // The interpreting built-in back end keeps the hook in place for the trace and the TTY.
  if (s_hook.hle || skip || bios_backend_interprets()) guest_dispatch_hook = bios_hle_hook;
  else guest_dispatch_hook = nullptr;
  return guest_dispatch_hook;
}

BiosHlePlan bios_hle_plan(bool hle, bool keep_intro, bool fast_boot, bool has_deliver_event,
                          bool has_shell_entry, bool skip_wanted) {
  BiosHlePlan p{};
  p.install_hle = hle && has_deliver_event;
  p.warn_hle = hle && !has_deliver_event;
  // HLE implies the skip unless the intro is to be kept, while fast boot asks for it regardless:
  // with hle, keep_intro and fast_boot all set, the skip is still considered.
  const bool considered = (hle && !keep_intro) || fast_boot;
  p.arm_skip = considered && skip_wanted && has_shell_entry;
  p.warn_skip = considered && skip_wanted && !has_shell_entry;
  return p;
}

void bios_hle_startup(bool hle_setting, bool keep_intro_setting, bool fast_boot, bool skip_wanted) {
  const psx_bios_image& d = g_bios_current.descriptor;
  const bool hle = env_flag_or(EnvVar::PSX_BIOS_HLE, hle_setting);
  const bool keep = env_flag_or(EnvVar::PSX_BIOS_HLE_KEEP_INTRO, keep_intro_setting);
  const BiosHlePlan p = bios_hle_plan(hle, keep, fast_boot, d.deliver_event_ret != 0,
                                      d.shell_entry_phys != 0, skip_wanted);
  // The built-in back end runs an open-source BIOS build or the program's own boot ROM, which
  // carries its layout record ("CVKL") at 0x1A0: the lines name the boot ROM for it.
  const bool boot_rom = g_bios_current.backend == bios_backend_builtin() &&
                        std::memcmp(bus_rom_base() + 0x1A0, "CVKL", 4) == 0;
  const char* id = boot_rom ? "the corvael boot ROM" : d.image_id ? d.image_id : "?";
  if (p.warn_hle && start_notes())  // the usual case of the built-in back end: a diagnostic
    std::printf("corvael: bios_hle kernel-call tier unavailable on %s (no DeliverEvent anchor); "
                "kernel calls stay LLE\n", id);
  if (p.warn_skip)
    std::printf("corvael: BIOS boot-skip unavailable on %s (no shell entry anchor); playing the "
                "real intro\n", id);
  bios_hle_install(p.install_hle, p.arm_skip);
}

const char* bios_hle_mode_name() { return s_hook.hle ? "HLE (LLE fallback)" : "LLE (recompiled BIOS)"; }
int bios_shell_skip_armed() { return s_hook.skip_armed; }
// Stays 1 after the shell has been skipped, until the game is entered.
int bios_shell_skip_pending() { return s_hook.skip_armed && !guest_game_entered; }

uint64_t bios_call_trace_count() { return s_trace_seq; }
const BiosCallRecord* bios_call_trace_entry(uint64_t seq) {
  // Records already overwritten give null: after 20000 records, the oldest one available is 3616.
  if (seq >= s_trace_seq || s_trace_seq - seq > kTraceSize) return nullptr;
  return &s_trace[seq & (kTraceSize - 1)];
}

void bios_hle_reset() {
  s_hook = HookState{};
  s_trace_seq = 0;
  guest_dispatch_hook = nullptr;
}
