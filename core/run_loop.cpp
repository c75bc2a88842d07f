// The guest run loop and its escape point.
#include "core/run_loop.h"

#include <csetjmp>
#include <cstdio>

#include "clock/idle_skip.h"
#include "clock/sched.h"
#include "core/bios_threads.h"
#include "core/cpu_context.h"
#include "core/exec_services.h"
#include "core/interp.h"
#include "core/mod_slots.h"
#include "core/netplay_slots.h"
#include "core/overlay_slots.h"

// Runs the guest by choosing a resume address, dispatching from it and, when the dispatch comes
// back, deciding whether to go round again or stop. Code deep inside a dispatch leaves through
// run_loop_escape, which jumps back to the setjmp of the loop's current pass; what to do next
// travels in g_run_loop, as the jump itself carries only a number. Such a jump needs
// guest_run_loop to be still on the stack, which loop_running marks.
RunLoopState g_run_loop;

namespace {
jmp_buf s_escape;

// Everything a jump abandoned mid-dispatch is reset before the loop picks its next address.
void escape_reset() {
  ++g_run_loop.escapes;
  sched_hold_interrupts_zero();
  const ModHookContext empty{};
  restore_mod_hook_context(&empty);
  native_overlay_reset_state();
  guest_dispatch_depth = 0;
  dispatch_return_mismatch = 0;
  g_sched.in_catch_up = 0;
  native_overlay_depth = 0;
  idle_skip_interp_depth = 0;
  // The cycles batched by the abandoned code are charged, not dropped, before the batch words
  // are cleared.
  sched_fold();
  if (g_sched.block_counter) *g_sched.block_counter = 0;
  g_sched.block_counter = nullptr;
  guest_call_depth = 0;
  g_sched.pending = 0;
  // The phase words of the abandoned interpreter frames are not restored by them.
  interp_active = 0;
  exec_phase = 0;
}
}  // namespace

void run_loop_escape(uint32_t loop_state, uint32_t pending_pc) {
  g_run_loop.loop_state = loop_state;
  g_run_loop.pending_pc = pending_pc;
  // No destructor of the frames jumped over runs, so code that may escape must own nothing that
  // needs one.
  std::longjmp(s_escape, 1);
}

void guest_run_loop(CpuContext* ctx) {
  g_run_loop.loop_running = 1;
  g_run_loop.loop_state = kLoopResume;
  for (;;) {
    // Armed anew on each pass. After a jump it returns 1, the abandoned state is cleared, and the
    // tests below read the new loop_state; ctx still holds because it is not changed after setjmp.
    if (setjmp(s_escape) != 0) escape_reset();
    RunLoopState& L = g_run_loop;
    if (L.loop_state == kLoopEnd || L.loop_state == kLoopExit) {
      L.loop_running = 0;
      return;
    }
    uint32_t pc;
    // A pending address of 0 counts as none and falls back to the current thread's saved context.
    if (L.loop_state == kLoopPendingPc && L.pending_pc != 0) {
      L.loop_state = kLoopResume;
      pc = L.pending_pc;
      ctx->pc = pc;
      sched_set_hint(pc);
      if (L.resume_safe_point) {
        L.resume_safe_point = 0;
        sched_safe_point_if_moved(ctx, pc);
      }
    } else {
      const uint32_t tcb = current_tcb_first_word(ctx);
      if (tcb_valid(ctx, tcb)) {
        pc = restore_context_from_tcb(ctx, tcb);
        if (!resume_pc_dispatchable(pc)) {
          char line[128];
          std::snprintf(line, sizeof line,
                        "scheduler: TCB 0x%08X has non-dispatchable resume PC 0x%08X", tcb, pc);
          write_crash_line(line);
        }
      } else {
        pc = ctx->pc;
      }
      L.loop_state = kLoopResume;
    }

    bios_backend_dispatch(ctx, pc);

    const uint32_t back = L.switch_back_tcb;
    if (back && tcb_valid(ctx, back) && back != current_tcb_first_word(ctx)) {
      L.switch_back_tcb = 0;
      set_current_tcb(ctx, back);
      L.loop_state = kLoopSwitched;
      continue;
    }
    const uint32_t recover = rollback_recover_null_pc(ctx);
    if (recover) {
      L.pending_pc = recover;
      L.loop_state = kLoopPendingPc;
      continue;
    }
    L.loop_state = kLoopEnd;
    L.loop_running = 0;
    return;
  }
}

void request_exit() {
  // Set before the jump, which does not come back; without a running loop the flag is all that is
  // left.
  g_run_loop.exit_request = 1;
  if (g_run_loop.loop_running) run_loop_escape(kLoopExit, 0);
}

int exit_requested() { return g_run_loop.exit_request != 0; }
void exit_request_clear() { g_run_loop.exit_request = 0; }

void restore_resume_fault(uint32_t pc) {
  if (!resume_pc_dispatchable(pc)) {
    char line[96];
    std::snprintf(line, sizeof line, "savestate restore: non-dispatchable resume PC 0x%08X", pc);
    write_crash_line(line);
  }
  g_run_loop.resume_pending = 1;
  g_run_loop.resume_safe_point = 1;
  sched_set_hint(pc);
  // With a loop running this does not return, so the lines below serve only a call made outside
  // one.
  if (g_run_loop.loop_running) run_loop_escape(kLoopPendingPc, pc);
  g_run_loop.loop_state = kLoopPendingPc;
  g_run_loop.pending_pc = pc;
}

int restore_resume_pending() { return g_run_loop.resume_pending != 0; }
void restore_resume_clear() { g_run_loop.resume_pending = 0; }

void run_loop_reset() { g_run_loop = RunLoopState{}; }
