// The precise slices: at the start of a translated block, while slices are on, the interpreter
// runs the block's code instead when an interrupt is deliverable or the next one falls due within
// the block's cycles (plus the margin), delivering it at the instruction where the guest takes it,
// until execution leaves game text or reaches an entry point.
#include "core/dispatch_fallback.h"

#include <cstdlib>

#include "clock/sched.h"
#include "clock/timers.h"
#include "config/env_table.h"
#include "core/bios_image.h"
#include "core/cpu_context.h"
#include "core/interp.h"
#include "core/interp_exec.h"

namespace {

constexpr uint32_t kSliceSteps = 200000;

}  // namespace

void precise_slice_init() {
  precise_slice_enabled = env_flag(EnvVar::PSX_PRECISE_SLICE) ? 1 : 0;
}

int precise_slice(CpuContext* ctx, uint32_t block_pc, uint32_t n, int force) {
  if (!precise_slice_enabled || g_precise.running || sched_in_interrupt()) return 0;
  if (!g_precise.settings_read) {
    g_precise.always = env_flag(EnvVar::PSX_PRECISE_ALWAYS) ? 1 : 0;
    const char* m = env_raw(EnvVar::PSX_PRECISE_MARGIN);
    long margin = m ? std::strtol(m, nullptr, 10) : 0;
    g_precise.margin = margin < 0 ? 0 : (margin > 0x7FFFFFFF ? 0x7FFFFFFF : (uint32_t)margin);
    g_precise.settings_read = 1;
  }
  const uint32_t sr = ctx->cop0[kCop0Status];
  auto deliverable = [&]() {
    const uint32_t s = ctx->cop0[kCop0Status];
    const bool hw = (g_irq.i_stat & g_irq.i_mask) && (s & 0x400);
    const bool sw = (s & ctx->cop0[kCop0Cause] & 0x300) != 0;
    return (hw || sw) && !sched_in_interrupt() && (s & 1);
  };
  bool run = deliverable();
  if (!run) {
    const uint64_t c = sched_cycles_to_next_irq();
    const uint64_t e = (uint64_t)n + g_precise.margin;  // 64-bit: cannot overflow
    run = force || g_precise.always || e >= c;
  }
  (void)sr;
  if (!run) return 0;

  g_precise.running = 1;
  ++g_precise.slices;
  const uint32_t saved_active = interp_active, saved_phase = exec_phase;
  interp_active = 1;
  exec_phase = 1;
  ctx->pc = block_pc;
  PreciseSliceRecord& rec = g_precise.last;
  rec = PreciseSliceRecord{};
  rec.start_pc = block_pc;
  rec.start_insn = guest_code_word(block_pc);
  rec.must_interpret = must_interpret(block_pc) != 0;
  rec.in_game_text = game_text_contains(block_pc) != 0;

  uint32_t pc = block_pc;
  uint32_t reason = 4;
  bool delivered = false;
  uint64_t steps = 0;
  auto leaves_slice = [](uint32_t a) {
    return !game_text_contains(a) || must_interpret(a) || game_has_entry(a);
  };
  for (; steps < kSliceSteps;) {
    if (!delivered && deliverable()) {
      delivered = true;
      ++g_precise.deliveries;
      rec.irq_pc = pc;
      rec.irq_istat = g_irq.i_stat;
      rec.irq_imask = g_irq.i_mask;
      rec.irq_sr = ctx->cop0[kCop0Status];
      ctx->pc = pc;
      interp_run_safe_point(ctx, pc, 7);
      if (ctx->pc) pc = ctx->pc;
      if (leaves_slice(pc)) {
        reason = 1;
        break;
      }
    }
    uint32_t next;
    const int res = interp_step(ctx, pc, guest_code_word(pc), &next);
    ++steps;
    ++g_interp.step_count;
    ++g_dispatch_stats.insns_run;
    if (g_interp.abort.flag) {
      g_interp.abort.flag = 0;
      reason = 2;
      break;
    }
    if (dispatch_return_mismatch) {
      reason = 3;
      pc = ctx->pc;
      break;
    }
    if (res) {
      pc = ctx->pc;
      if (pc == 0 || leaves_slice(pc)) {
        reason = 1;
        break;
      }
    } else {
      pc = next;
    }
  }
  if (reason == 2) {
    // The next-PC word stays as the step left it: the block PC or the last transfer target.
    pc = steps == 1 ? block_pc : pc;
  }
  ctx->pc = pc;
  rec.exit_pc = pc;
  rec.exit_reason = reason;
  rec.steps = steps;
  interp_pending_load_take(ctx->gpr);
  g_precise.running = 0;
  interp_active = saved_active;
  exec_phase = saved_phase;
  return 1;
}
