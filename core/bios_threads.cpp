// BIOS threads: TCB save/restore, the SYSCALL entry (critical sections, ChangeThread, the
// exception return), the fiber table of fiber mode and the return-mismatch table.
#include "core/bios_threads.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "clock/fiber.h"
#include "clock/sched.h"
#include "clock/timers.h"
#include "config/env_table.h"
#include "core/cpu_context.h"
#include "core/exec_services.h"
#include "core/function_entry.h"
#include "core/interp.h"
#include "core/run_loop.h"
#include "core/debug_slots.h"
#include "core/overlay_slots.h"

namespace {

// Guest addresses whose words are read anew at each use. The word at 0x80000108 points to a block
// whose first word is the current TCB.
constexpr uint32_t kPcbPointer = 0x80000108;
constexpr uint32_t kTcbBase = 0x80000110;
constexpr uint32_t kTcbBytes = 0x80000114;
// Register i lies at 0x0C + 4 * (i - 1): r26 at 0x70 and r31 at 0x84, just before the resume
// address.
constexpr uint32_t kTcbRegs = 0x0C;  // r1 first
constexpr uint32_t kTcbResume = 0x88;
constexpr uint32_t kTcbHi = 0x8C;
constexpr uint32_t kTcbLo = 0x90;
constexpr uint32_t kTcbSr = 0x94;
constexpr uint32_t kTcbCause = 0x98;
// Must be a power of two, since slot numbers are wrapped with a mask.
constexpr uint32_t kMismatchSlots = 1024;
constexpr uint32_t kMismatchProbe = 16;

// Must stay plain data: bios_threads_reset clears it with memset and then sets the fields that do
// not start at zero.
struct BiosThreadState {
  int32_t hle_env;      // -1 unread, else the decision
  int32_t hle_default;  // start-up default (1 = HLE)
  uint32_t stack_kb;    // 0 = unread
  Fiber* main_fiber;
  ThreadFiberSlot slots[kThreadSlots];
  ContextTraceRecord trace[kContextTraceSize];
  uint64_t trace_seq;
  ReturnMismatchSlot mismatch[kMismatchSlots];
  uint32_t first_mismatch_latched;
  ReturnMismatchSlot first_mismatch;
  uint32_t first_mismatch_in_irq;
};
BiosThreadState s_bt = {-1, 1, 0, nullptr, {}, {}, 0, {}, 0, {}, 0};

// Each format must take the two numbers in order, plus a string when name is given. Being
// noreturn, it relies on write_crash_line not coming back.
[[noreturn]] void fatalf(const char* fmt, uint32_t a, uint32_t b, const char* name = nullptr) {
  char line[192];
  if (name) std::snprintf(line, sizeof line, fmt, a, b, name);
  else std::snprintf(line, sizeof line, fmt, a, b);
  write_crash_line(line);
}

inline uint32_t rd(CpuContext* ctx, uint32_t addr) { return ctx->read32(addr); }
inline void wr(CpuContext* ctx, uint32_t addr, uint32_t v) { ctx->write32(addr, v); }

// Exception entry on the status word: the three pairs of mode and interrupt-enable bits move up by
// one pair and the current pair becomes 0. 0x401 turns into 0x404, so interrupts are off.
inline uint32_t sr_push(uint32_t sr) { return ((sr << 2) & 0x3C) | (sr & ~0x3Fu); }
// The reverse step: 0x404 gives 0x401 again. Bits 4 and 5 come back as 0.
inline uint32_t sr_pop(uint32_t sr) { return (sr & ~0x3Fu) | ((sr >> 2) & 0x0F); }

void trace_append(CpuContext* ctx, uint32_t kind, uint32_t tcb, uint32_t resume) {
  ContextTraceRecord& r = s_bt.trace[s_bt.trace_seq % kContextTraceSize];
  r = ContextTraceRecord{s_bt.trace_seq, guest_frame_counter(), kind, tcb, resume,
                         ctx->gpr[29], ctx->gpr[31], ctx->cop0[kCop0Status], ctx->cop0[kCop0Epc]};
  ++s_bt.trace_seq;
}

// The BIOS's way out of SYSCALL: back into the current thread, or to EPC without one.
int exception_return(CpuContext* ctx) {
  const uint32_t t = current_tcb_first_word(ctx);
  if (t && tcb_valid(ctx, t)) {
    // Loads r26 from the TCB like the rest, whereas restore_context_from_tcb puts the resume
    // address there.
    for (uint32_t i = 1; i < 32; ++i) ctx->gpr[i] = rd(ctx, t + kTcbRegs + 4 * (i - 1));
    ctx->hi = rd(ctx, t + kTcbHi);
    ctx->lo = rd(ctx, t + kTcbLo);
    ctx->cop0[kCop0Status] = sr_pop(rd(ctx, t + kTcbSr));
    ctx->pc = rd(ctx, t + kTcbResume);
  } else {
    ctx->pc = ctx->cop0[kCop0Epc];
    ctx->cop0[kCop0Status] = sr_pop(ctx->cop0[kCop0Status]);
  }
  if (sched_in_interrupt()) {
    sched_note_syscall_exit();
    sched_leave_handler();
  }
  return 1;
}

ThreadFiberSlot* slot_of(uint32_t tcb) {
  for (ThreadFiberSlot& s : s_bt.slots)
    if (s.in_use && s.tcb == tcb) return &s;
  return nullptr;
}

ThreadFiberSlot* slot_free() {
  for (ThreadFiberSlot& s : s_bt.slots)
    if (!s.in_use) return &s;
  return nullptr;
}

// ChangeThread in fiber mode (c and e valid, c != e).
int change_thread_fiber(CpuContext* ctx, uint32_t e, uint32_t c) {
  // Has to come before any change to slots or TCBs, because the whole SYSCALL is executed a second
  // time.
  if (request_native_overlay_escape()) return 1;  // pc still at the SYSCALL: it runs again
  if (!psx_fiber_convert_thread()) write_crash_line("psx_fiber_convert_thread failed");
  Fiber* running = psx_fiber_current();
  if (!s_bt.main_fiber) s_bt.main_fiber = running;

  ThreadFiberSlot* se = slot_of(e);
  if (!se) {
    se = slot_free();
    if (!se) write_crash_line("BIOS thread fiber table full");
    *se = ThreadFiberSlot{};
    se->tcb = e;
    se->in_use = 1;
    // The main fiber was not created by this table, so a slot made while running on it does not
    // own it and must not delete it.
    se->owns_fiber = running != s_bt.main_fiber;
  }
  se->fiber = running;
  se->ctx = ctx;
  bool saved = false;
  const uint32_t e_status = rd(ctx, e);
  if (e_status == kTcbInUse) {
    // The thread resumes at r31, the return address of the code that issued the SYSCALL. A TCB
    // that is not in use is left unwritten.
    save_context_to_tcb(ctx, e, ctx->gpr[31]);
    saved = true;
  }
  // A thread that freed its own TCB will not be continued; the mark makes a later switch to that
  // TCB start a new fiber.
  if (e_status == kTcbFree) se->finished = 1;
  if (rd(ctx, c) != kTcbInUse) return exception_return(ctx);

  ThreadFiberSlot* sc = slot_of(c);
  if (!(sc && sc->fiber && !sc->finished)) {
    // A finished fiber could not free the stack it was running on, so it is deleted here, on the
    // next switch to its TCB and from another fiber.
    if (sc && sc->finished && sc->owns_fiber && sc->fiber != running) psx_fiber_delete(sc->fiber);
    if (!sc) sc = slot_free();
    if (!sc) write_crash_line("BIOS thread fiber table full");
    *sc = ThreadFiberSlot{};
    sc->tcb = c;
    sc->in_use = 1;
    sc->owns_fiber = 1;
    sc->ctx = ctx;
    sc->fiber = psx_fiber_create(uint64_t(bios_thread_fiber_stack_kb()) * 1024, thread_fiber_entry, sc);
    if (!sc->fiber) write_crash_line("psx_fiber_create failed for BIOS thread");
  }
  // Renewed on each switch, so a thread that finishes goes back to the one that last switched to
  // it, not to the one that started it.
  sc->caller_tcb = e;
  sc->caller_fiber = running;
  sc->ctx = ctx;
  set_current_tcb(ctx, c);
  restore_context_from_tcb(ctx, c);
  psx_fiber_switch(sc->fiber);

  // Back on this thread's fiber.
  if (saved) {
    // ctx is shared by the fibers and holds another thread's registers by now, so this thread's
    // own are loaded again from the TCB saved above.
    set_current_tcb(ctx, e);
    restore_context_from_tcb(ctx, e);
  }
  sched_take_fiber_escape();
  ctx->pc = 0;
  return 0;
}

}  // namespace

// ---- TCB access -----------------------------------------------------------------------------

int tcb_valid(CpuContext* ctx, uint32_t tcb) {
  const uint32_t base = rd(ctx, kTcbBase), size = rd(ctx, kTcbBytes);
  if (!base || !size) return 0;
  // Unsigned on purpose: an address below the table wraps to a huge offset, base - 4 to
  // 0xFFFFFFFC, and fails the size test.
  const uint32_t off = tcb - base;
  return off < size && off % kTcbSize == 0;
}

uint32_t current_tcb_first_word(CpuContext* ctx) {
  const uint32_t pcb = rd(ctx, kPcbPointer);
  return pcb ? rd(ctx, pcb) : 0;
}

void set_current_tcb(CpuContext* ctx, uint32_t tcb) {
  const uint32_t pcb = rd(ctx, kPcbPointer);
  if (pcb) wr(ctx, pcb, tcb);
}

// Stores the status word already pushed, as after an exception, so that both ways of loading a TCB
// can pop it. r26 is not stored, and its word in the TCB keeps the old value.
void save_context_to_tcb(CpuContext* ctx, uint32_t tcb, uint32_t resume_pc) {
  if (resume_pc == kExceptionSentinel)
    fatalf("fatal: exception sentinel 0x%08X persisted in TCB 0x%08X resume PC (%s)", resume_pc,
           tcb, "save_context_to_tcb");
  for (uint32_t i = 1; i < 32; ++i)
    if (i != 26) wr(ctx, tcb + kTcbRegs + 4 * (i - 1), ctx->gpr[i]);
  wr(ctx, tcb + kTcbResume, resume_pc);
  wr(ctx, tcb + kTcbHi, ctx->hi);
  wr(ctx, tcb + kTcbLo, ctx->lo);
  wr(ctx, tcb + kTcbSr, sr_push(ctx->cop0[kCop0Status]));
  wr(ctx, tcb + kTcbCause, ctx->cop0[kCop0Cause]);
  trace_append(ctx, 0, tcb, resume_pc);
}

uint32_t restore_context_from_tcb(CpuContext* ctx, uint32_t tcb) {
  const uint32_t resume = rd(ctx, tcb + kTcbResume);
  if (resume == kExceptionSentinel)
    fatalf("fatal: exception sentinel 0x%08X persisted in TCB 0x%08X resume PC (%s)", resume, tcb,
           "restore_context_from_tcb");
  for (uint32_t i = 1; i < 32; ++i)
    if (i != 26) ctx->gpr[i] = rd(ctx, tcb + kTcbRegs + 4 * (i - 1));
  ctx->hi = rd(ctx, tcb + kTcbHi);
  ctx->lo = rd(ctx, tcb + kTcbLo);
  ctx->cop0[kCop0Status] = sr_pop(rd(ctx, tcb + kTcbSr));
  ctx->cop0[kCop0Cause] = rd(ctx, tcb + kTcbCause);
  // Comes after the Cause write, since the saved word dates from the time the thread was switched
  // out.
  irq_update_cause();
  // r26 carries the resume address, also returned, in place of the thread's own value.
  ctx->gpr[26] = resume;
  trace_append(ctx, 1, tcb, resume);
  return resume;
}

int resume_pc_dispatchable(uint32_t pc) { return pc != 0 && pc != kExceptionSentinel; }

// ---- SYSCALL --------------------------------------------------------------------------------

int bios_syscall_entry(CpuContext* ctx, uint32_t) {
  // The result tells the caller how to go on: 0 with pc 0 continues after the SYSCALL, 1 means
  // that ctx->pc holds the address to run next.
  uint32_t* r = ctx->gpr;
  uint32_t& sr = ctx->cop0[kCop0Status];
  switch (r[4]) {
    case 1:  // enter critical section
      // Returns the interrupt-enable bit as it was before, so the guest can tell whether it has to
      // leave the section again.
      r[2] = sr & 1;
      sr &= ~1u;
      ctx->pc = 0;
      return 0;
    case 2:  // exit critical section
      // Sets bit 0, interrupts enabled, and bit 10, the mask bit of the hardware interrupt line.
      sr |= 0x401;
      ctx->pc = 0;
      return 0;
    case 3: {  // ChangeThread(a1)
      if (sched_in_interrupt()) return exception_return(ctx);
      const uint32_t c = r[5], e = current_tcb_first_word(ctx);
      if (!tcb_valid(ctx, e) || !tcb_valid(ctx, c)) return exception_return(ctx);
      if (c == e) {
        ctx->pc = 0;
        return 0;
      }
      if (!hle_scheduler_enabled()) return change_thread_fiber(ctx, e, c);
      if (rd(ctx, c) != kTcbInUse) return exception_return(ctx);
      if (request_native_overlay_escape()) return 1;
      if (rd(ctx, e) == kTcbInUse) save_context_to_tcb(ctx, e, r[31]);
      set_current_tcb(ctx, c);
      g_run_loop.switch_back_tcb = e;
      if (parity_trace_armed())
        parity_trace_record(3, ctx->pc, r[31], r[29], c, ctx_read32_thunk, ctx);
      // Must not return: there is no break, and control would fall into the default case. The
      // registers of c are not loaded here; only the current-TCB word already names it.
      run_loop_escape(kLoopSwitched, 0);
    }
    default: {
      // The word at the general exception vector: zero means that no handler has been installed
      // there.
      if (rd(ctx, 0x80000080) == 0)
        fatalf("SYSCALL %u with no handler @ PC=0x%08X", r[4], ctx->pc);
      // The guest's own handler: exception code 8 at the SYSCALL (at the branch, with BD, when
      // the SYSCALL sits in a delay slot).
      bios_backend_dispatch(ctx, guest_exception_enter(ctx, ctx->pc, 8));
      return 1;
    }
  }
}

// ---- scheduler mode -------------------------------------------------------------------------

int hle_scheduler_enabled() {
  if (s_bt.hle_env < 0) {
    const char* v = env_raw(EnvVar::PSX_HLE_SCHEDULER);
    // Only the first character counts: "0" and "01" turn it off, other text turns it on, and an
    // empty value takes the default.
    s_bt.hle_env = (v && *v) ? (v[0] != '0') : s_bt.hle_default;
  }
  return s_bt.hle_env;
}

// Without effect once hle_scheduler_enabled has made its decision, until bios_threads_reset clears
// that.
void hle_scheduler_set_default(int on) { s_bt.hle_default = on ? 1 : 0; }

const char* hle_scheduler_name() {
  return hle_scheduler_enabled() ? "HLE (deterministic TCB)" : "LLE (host fibers)";
}

uint32_t bios_thread_fiber_stack_kb() {
  if (s_bt.stack_kb == 0) {
    const char* v = env_raw(EnvVar::PSX_FIBER_STACK_KB);
    unsigned long kb = 1024;
    if (v && *v) {
      char* end = nullptr;
      // Text without a leading number gives 1024, "0" is raised to 256 and "512k" is read as 512.
      // The result is at least 256, so 0 can stand for unread.
      kb = std::strtoul(v, &end, 10);
      if (end == v) kb = 1024;
    }
    if (kb < 256) kb = 256;
    if (kb > 1024 * 1024) kb = 1024 * 1024;  // 1 GiB per fiber is already absurd
    s_bt.stack_kb = uint32_t(kb);
  }
  return s_bt.stack_kb;
}

// ---- fiber table ------------------------------------------------------------------------------

const ThreadFiberSlot* bios_thread_slot(uint32_t index) {
  return index < kThreadSlots ? &s_bt.slots[index] : nullptr;
}

uint32_t bios_thread_slots_in_use() {
  uint32_t n = 0;
  for (const ThreadFiberSlot& s : s_bt.slots) n += s.in_use ? 1 : 0;
  return n;
}

// First code on a new thread fiber. The dispatch returns when the guest thread's code has ended;
// the slot is then marked finished and control goes to the fiber that last switched here, with
// that thread's TCB made current again if it is still valid.
void thread_fiber_entry(void* arg, Fiber*) {
  ThreadFiberSlot* s = static_cast<ThreadFiberSlot*>(arg);
  CpuContext* ctx = s->ctx;
  set_current_tcb(ctx, s->tcb);
  if (rd(ctx, s->tcb + kTcbResume) == kExceptionSentinel)
    fatalf("fatal: exception sentinel 0x%08X persisted in TCB 0x%08X resume PC (%s)",
           kExceptionSentinel, s->tcb, "thread_fiber_entry dispatch");
  const uint32_t pc = restore_context_from_tcb(ctx, s->tcb);
  bios_backend_dispatch(ctx, pc);
  s->finished = 1;
  if (s->caller_fiber) {
    if (tcb_valid(ctx, s->caller_tcb)) {
      set_current_tcb(ctx, s->caller_tcb);
      restore_context_from_tcb(ctx, s->caller_tcb);
    }
    psx_fiber_switch(s->caller_fiber);
  }
  write_crash_line("BIOS thread fiber returned with no scheduler target");
}

// ---- context trace ring -----------------------------------------------------------------------

const ContextTraceRecord* context_trace_ring(uint64_t* count) {
  // The count keeps growing and is not a ring index: the newest record is at (count - 1) %
  // kContextTraceSize. Before the first wrap, only count records are filled.
  if (count) *count = s_bt.trace_seq;
  return s_bt.trace;
}

// ---- return mismatches ------------------------------------------------------------------------

void record_return_mismatch(uint32_t expected, uint32_t expected_sp, uint32_t actual,
                            uint32_t actual_sp) {
  const uint32_t frame = guest_frame_counter();
  // Kept apart from the table so that the first case survives with its own stack pointers and
  // frame, which later hits on the same pair overwrite there.
  if (!s_bt.first_mismatch_latched) {
    s_bt.first_mismatch_latched = 1;
    s_bt.first_mismatch = ReturnMismatchSlot{expected, actual, expected_sp, actual_sp, 1, frame, 1};
    s_bt.first_mismatch_in_irq = sched_in_interrupt();
  }
  const uint32_t home = ((expected * 0x9E3779B1u) ^ (actual * 0x9E37u)) & (kMismatchSlots - 1);
  for (uint32_t k = 0; k < kMismatchProbe; ++k) {
    // The probe wraps at the table's end: from home 1020 the fifth try is slot 0. Slots are not
    // emptied one by one, so an unoccupied one proves that the pair is not stored yet.
    ReturnMismatchSlot& s = s_bt.mismatch[(home + k) & (kMismatchSlots - 1)];
    if (!s.occupied) {
      s = ReturnMismatchSlot{expected, actual, expected_sp, actual_sp, 1, frame, 1};
      return;
    }
    if (s.expected == expected && s.actual == actual) {
      ++s.count;
      s.expected_sp = expected_sp;
      s.actual_sp = actual_sp;
      s.frame = frame;
      return;
    }
  }
  // All 16 probed slots hold other pairs; the event is still counted, on the home slot, whose
  // count then covers more than its own pair.
  ++s_bt.mismatch[home].count;
}

void bios_threads_reset() {
  Fiber* running = psx_fiber_current();
  // The running fiber is spared, since its stack is the one executing this loop.
  for (ThreadFiberSlot& s : s_bt.slots)
    if (s.in_use && s.owns_fiber && s.fiber && s.fiber != running) psx_fiber_delete(s.fiber);
  // These two outlive the reset: the start-up default is a setting of the host, and the main fiber
  // still exists. The environment switches are read again on next use.
  const int32_t hle_default = s_bt.hle_default;
  Fiber* main_fiber = s_bt.main_fiber;
  std::memset(&s_bt, 0, sizeof s_bt);
  s_bt.hle_env = -1;
  s_bt.hle_default = hle_default;
  s_bt.main_fiber = main_fiber;
}
