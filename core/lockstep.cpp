// Lockstep verifier: the access trace, its comparison, and the entry and block verifiers that
// replay translated runs through the interpreter.
#include "core/lockstep.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "clock/sched.h"
#include "core/bus.h"
#include "core/dispatch_fallback.h"
#include "core/function_entry.h"
#include "core/interp.h"

// Records the memory accesses of one run of guest code, then checks a second run against them in
// order. The bus hooks append to or consume the single trace in g_lockstep according to
// lockstep_state, so the trace API and the two verifiers share that word and test it, with the
// armed flags, before opening a recording. A verifier snapshots the context when its recording
// opens, closes the recording, then steps the interpreter from the snapshot with the state at 2.
// The first divergence becomes a finding, which stops further arming until its window is set again
// and which the report functions print as JSON.
uint32_t lockstep_state;
uint32_t lockstep_sandbox;
uint32_t lockstep_suspend_depth;

LockstepTrace g_lockstep;
EntryVerifier g_entry_verify;
BlockVerifier g_block_verify;

// sched_probe_flag before the probe was raised (the clock's half of the probe flag).
static uint32_t s_saved_sched_probe;

// There is one saved slot, so this must not nest: a second call would save the raised flag.
// lockstep_compare_begin is the sole caller and refuses while api_state is nonzero. The replays
// keep their own copy in ReplaySaved instead.
static void probe_on() {
  s_saved_sched_probe = sched_probe_flag;
  lockstep_sandbox = 1;
  sched_probe_flag = 1;
}

static void probe_off() {
  lockstep_sandbox = 0;
  sched_probe_flag = s_saved_sched_probe;
}

// The records stay in place; a zero count puts them out of reach. Clearing usable matters because
// the verifiers write to the same trace: after one of them records, an earlier API recording can
// no longer be compared against.
static void trace_clear() {
  g_lockstep.count = 0;
  g_lockstep.index = 0;
  g_lockstep.usable = 0;
  g_lockstep.overflow = 0;
  g_lockstep.isolated_store = 0;
  g_lockstep.interrupted = 0;
  g_lockstep.exhausted = 0;
  g_lockstep.mismatch_taken = 0;
  g_lockstep.first = LockstepMismatch{};
}

// Rewinds the comparison but leaves count and usable alone, so one recording can be compared
// several times.
static void compare_clear() {
  g_lockstep.index = 0;
  g_lockstep.exhausted = 0;
  g_lockstep.mismatch_taken = 0;
  g_lockstep.first = LockstepMismatch{};
}

// Masking the top three bits makes the address aliases of one physical location equal. 0x80010000
// becomes 0x00010000 and passes, while 0x8000FFFF becomes 0xFFFF and fails, as the first 64 KB do
// not count as code here.
static bool guest_ram_code_address(uint32_t addr) {
  uint32_t phys = addr & 0x1FFFFFFF;
  return phys > 0xFFFF && phys < bus_ram_size();
}

// ---- trace API --------------------------------------------------------------------------------

int lockstep_record_begin() {
  // The trace is about to be wiped, so anything that is using it or waiting to use it, an armed
  // verifier included, makes the call fail with nothing changed.
  if (lockstep_state != 0 || g_lockstep.api_state != 0 || g_entry_verify.armed ||
      g_block_verify.armed || lockstep_sandbox || sched_probe_flag)
    return 0;
  trace_clear();
  g_lockstep.api_state = 1;
  lockstep_state = 1;
  return 1;
}

int lockstep_record_end(uint32_t* count_out, uint32_t* interrupted_out) {
  if (g_lockstep.api_state != 1) return 0;
  if (count_out) *count_out = g_lockstep.count;
  if (interrupted_out) *interrupted_out = g_lockstep.interrupted;
  // An interrupt does not spoil the recording; it is handed to the caller through interrupted_out
  // to judge. A full trace or an isolated store does, and lockstep_compare_begin then refuses.
  g_lockstep.usable = !g_lockstep.overflow && !g_lockstep.isolated_store;
  g_lockstep.api_state = 0;
  lockstep_state = 0;
  return g_lockstep.usable ? 1 : 0;
}

int lockstep_compare_begin() {
  if (lockstep_state != 0 || g_lockstep.api_state != 0 || !g_lockstep.usable) return 0;
  compare_clear();
  g_lockstep.api_state = 2;
  lockstep_state = 2;
  probe_on();
  return 1;
}

int lockstep_compare_end(uint32_t* index_out, uint32_t* kind_out, uint32_t* pc_out,
                         uint32_t* addr_out, uint32_t* actual_out, uint32_t* expected_out) {
  // Without an open comparison the out parameters are left untouched, so callers must look at the
  // result before trusting a zero as a failed match.
  if (g_lockstep.api_state != 2) return 0;
  const LockstepMismatch& m = g_lockstep.first;
  if (index_out) *index_out = g_lockstep.index;
  if (kind_out) *kind_out = m.kind;
  if (pc_out) *pc_out = m.pc;
  if (addr_out) *addr_out = m.addr;
  if (actual_out) *actual_out = m.actual;
  if (expected_out) *expected_out = m.expected;
  // Leftover records count as failure too. With 10 records and a run that makes 9 matching
  // accesses, index ends at 9 and the result is 0 although the mismatch kind is still none.
  int ok = !g_lockstep.mismatch_taken && !g_lockstep.exhausted &&
           g_lockstep.index == g_lockstep.count;
  g_lockstep.api_state = 0;
  lockstep_state = 0;
  probe_off();
  return ok;
}

uint32_t interp_window_state() {
  uint32_t state = lockstep_state;
  // An armed verifier reports 1 even before its recording has opened. An open block recording
  // gives 0x101, an armed entry verifier gives 1.
  if (state == 0 && (g_entry_verify.armed || g_block_verify.armed)) state = 1;
  if (state != 0 && g_block_verify.armed) state |= kLockstepBlockWindow;
  return state;
}

void lockstep_reset() {
  // Lowering the probe is conditional because probe_off writes back the saved clock flag; with no
  // probe raised that would overwrite the current flag with a stale one. Windows, counters and
  // findings survive the reset.
  if (lockstep_sandbox) probe_off();
  trace_clear();
  g_lockstep.api_state = 0;
  g_lockstep.compare_pc = 0;
  lockstep_state = 0;
  lockstep_suspend_depth = 0;
  g_entry_verify.armed = 0;
  g_entry_verify.recording_started = 0;
  g_block_verify.armed = 0;
}

// ---- bus hooks ----------------------------------------------------------------------------------

static void append(uint8_t kind, uint32_t addr, uint32_t width, uint32_t value) {
  // The trace holds 65536 records; the next access is dropped and marks the recording as
  // overflowed. The access itself is unaffected, since lockstep_read still returns the performed
  // value.
  if (g_lockstep.count >= kLockstepTraceSize) {
    g_lockstep.overflow = 1;
    return;
  }
  LockstepRecord& r = g_lockstep.records[g_lockstep.count++];
  r.kind = kind;
  r.width = (uint8_t)width;
  r.pad = 0;
  r.addr = addr;
  r.value = value;
}

static void take_mismatch(uint32_t kind, uint32_t addr, uint32_t actual, uint32_t expected) {
  // After a mismatch reads return 0, so later differences may just follow from the first one and
  // would hide the cause.
  if (g_lockstep.mismatch_taken) return;
  g_lockstep.mismatch_taken = 1;
  g_lockstep.first = LockstepMismatch{kind, g_lockstep.compare_pc, addr, actual, expected};
}

uint32_t lockstep_read(uint32_t addr, uint32_t width, uint32_t value) {
  if (lockstep_suspend_depth) return value;
  if (lockstep_state == 1) {
    append(0, addr, width, value);
    return value;
  }
  if (lockstep_state != 2) return value;
  // Running past the end is kept apart from a mismatch because there is no record to compare with:
  // the 11th access against 10 records lands here.
  if (g_lockstep.index >= g_lockstep.count) {
    g_lockstep.exhausted = 1;
    return 0;
  }
  const LockstepRecord& r = g_lockstep.records[g_lockstep.index];
  // Kind, width and address must all agree. On a mismatch index stays on the diverging record,
  // which keep_trace later centres on. A read that meets a recorded write to the same address is
  // also reported as a read-address mismatch, with actual and expected then equal.
  if (r.kind == 0 && r.width == width && r.addr == addr) {
    ++g_lockstep.index;
    return r.value;
  }
  take_mismatch(kLockstepMismatchReadAddr, addr, addr, r.addr);
  return 0;
}

void lockstep_write(uint32_t addr, uint32_t width, uint32_t value) {
  if (lockstep_suspend_depth) return;
  if (lockstep_state == 1) {
    append(1, addr, width, value);
    return;
  }
  if (lockstep_state != 2) return;
  if (g_lockstep.index >= g_lockstep.count) {
    g_lockstep.exhausted = 1;
    return;
  }
  const LockstepRecord& r = g_lockstep.records[g_lockstep.index];
  if (r.kind == 1 && r.width == width && r.addr == addr) {
    // The access itself lines up, so only the value is reported and the position still advances. A
    // wrong value at record 5 therefore leaves index at 6, one past the culprit.
    if (r.value != value) take_mismatch(kLockstepMismatchWriteValue, addr, value, r.value);
    ++g_lockstep.index;
    return;
  }
  take_mismatch(kLockstepMismatchWriteAddr, addr, addr, r.addr);
}

void lockstep_note_store() {
  if (lockstep_state == 1) g_lockstep.isolated_store = 1;
}

void lockstep_note_interrupt() {
  if (lockstep_state != 1) return;
  g_lockstep.interrupted = 1;
  // entry_verify_finish reads irq_seen and skips the segment instead of replaying a recording that
  // an interrupt broke into.
  if (g_entry_verify.armed && g_entry_verify.recording_started) g_entry_verify.irq_seen = 1;
}

void lockstep_suspend() { ++lockstep_suspend_depth; }
void lockstep_resume() {
  // Brackets may nest, hence a depth and not a flag. An unmatched resume is ignored, because
  // decrementing an unsigned 0 would wrap and suspend every access from then on.
  if (lockstep_suspend_depth) --lockstep_suspend_depth;
}

// ---- replays --------------------------------------------------------------------------------------

namespace {

// Entry-verifier kinds.
enum : uint32_t {
  // The order is load-bearing: values index kEntryKindNames, and entry_verify_replay tests the
  // range from kEntryWriteVal to kEntryWriteAddr to recognise access mismatches.
  kEntryNone = 0, kEntryGpr, kEntryHi, kEntryLo, kEntryPc, kEntryWriteVal, kEntryReadAddr,
  kEntryWriteAddr, kEntryExhausted, kEntryLeftover, kEntryPathCap, kEntryUnsupported,
};
const char* const kEntryKindNames[] = {"none",       "gpr",        "hi",
                                       "lo",         "pc",         "write-val",
                                       "read-addr",  "write-addr", "trace-exhausted",
                                       "trace-leftover", "path-cap", "unsupported"};
// Block-verifier kinds.
enum : uint32_t { kBlockWriteVal = 4, kBlockReadAddr = 5, kBlockWriteAddr = 6 };
const char* const kBlockKindNames[] = {"none",      "reg",       "hi",
                                       "lo",        "write-val", "read-addr",
                                       "write-addr", "trace-exhausted", "compiled-extra-ops",
                                       "path-cap"};

// The caps end a replay whose path does not reach the expected address. The entry verifier reports
// that as path-cap; the block verifier just stops.
constexpr uint32_t kEntryStepCap = 250000;
constexpr uint32_t kBlockStepCap = 512;

struct ReplaySaved {
  uint32_t state, sandbox, sched_probe, function_pc;
  InterpAbort abort;
};

// Saves every shared word before changing it, then rewinds the trace. The abort record is cleared
// because replay_step takes a raised flag as its own step failing; replay_end puts the caller's
// abort back.
ReplaySaved replay_begin() {
  ReplaySaved s{lockstep_state, lockstep_sandbox, sched_probe_flag, current_function_pc,
                g_interp.abort};
  compare_clear();
  lockstep_sandbox = 1;
  sched_probe_flag = 1;
  lockstep_state = 2;
  interp_abort_clear();
  return s;
}

void replay_end(const ReplaySaved& s) {
  lockstep_state = s.state;
  lockstep_sandbox = s.sandbox;
  sched_probe_flag = s.sched_probe;
  current_function_pc = s.function_pc;
  g_interp.abort = s.abort;
}

// Copies the trace records around index into the finding.
void keep_trace(LockstepFinding* f, uint32_t index) {
  // Half the window goes before the divergence. Index 100 keeps records 76 to 123, index 10 starts
  // at 0, and a trace that ends early gives fewer than 48.
  uint32_t start = index > kLockstepFindingTrace / 2 ? index - kLockstepFindingTrace / 2 : 0;
  uint32_t n = 0;
  while (n < kLockstepFindingTrace && start + n < g_lockstep.count) {
    f->trace[n] = g_lockstep.records[start + n];
    ++n;
  }
  f->trace_count = n;
}

enum class StepEnd { kRunning, kMismatch, kExhausted, kUnsupported };

// One interpreted step of the replay; *pc advances to the next address.
StepEnd replay_step(CpuContext* scratch, uint32_t* pc, bool* transferred) {
  // Must be set before the step, since take_mismatch copies it as the PC of the diverging access.
  g_lockstep.compare_pc = *pc;
  uint32_t next = *pc + 4;
  // A nonzero result means the next address is in scratch->pc; otherwise it is next, preset to the
  // following word.
  int r = interp_step(scratch, *pc, guest_code_word(*pc), &next);
  *transferred = r != 0;
  *pc = r ? scratch->pc : next;
  // An abort outranks a mismatch, and a mismatch outranks exhaustion, when one step raises
  // several.
  if (g_interp.abort.flag) return StepEnd::kUnsupported;
  if (g_lockstep.mismatch_taken) return StepEnd::kMismatch;
  if (g_lockstep.exhausted) return StepEnd::kExhausted;
  return StepEnd::kRunning;
}

}  // namespace

void entry_verify_replay(const CpuContext* ctx, uint32_t entry, uint32_t end_pc) {
  EntryVerifier& ev = g_entry_verify;
  // Static, so this function must not be re-entered; the snapshot itself stays unmodified.
  static CpuContext scratch;
  scratch = ev.snapshot;
  ReplaySaved saved = replay_begin();

  uint32_t pc = entry;
  uint32_t steps = 0;
  bool pc_matched = false;
  StepEnd end = StepEnd::kRunning;
  while (true) {
    // Tested ahead of the cap, so reaching the end after exactly 250000 steps still counts as a
    // match. Physical addresses are compared, which lets 0x80012340 match 0x00012340.
    if ((pc & 0x1FFFFFFF) == (end_pc & 0x1FFFFFFF)) {
      pc_matched = true;
      break;
    }
    if (steps >= kEntryStepCap) break;
    bool transferred;
    end = replay_step(&scratch, &pc, &transferred);
    ++steps;
    if (end != StepEnd::kRunning) break;
  }
  ++ev.segments_checked;

  LockstepFinding& f = ev.finding;
  if (!f.found) {
    uint32_t kind = kEntryNone;
    uint32_t addr = 0, expected = 0, actual = 0;
    int32_t reg = -1;
    // The causes are ranked: an ended step first, then a path that missed the end, then unread
    // records. Registers are compared only when the path and all accesses agreed, because
    // otherwise they would differ as a consequence.
    if (end == StepEnd::kMismatch) {
      const LockstepMismatch& m = g_lockstep.first;
      kind = m.kind == kLockstepMismatchReadAddr    ? kEntryReadAddr
             : m.kind == kLockstepMismatchWriteAddr ? kEntryWriteAddr
                                                    : kEntryWriteVal;
      addr = m.addr;
      // The replay is the interpreter's run; the trace holds what the translated run did.
      expected = m.actual;
      actual = m.expected;
    } else if (end == StepEnd::kUnsupported) {
      kind = kEntryUnsupported;
    } else if (end == StepEnd::kExhausted) {
      kind = kEntryExhausted;
    } else if (!pc_matched) {
      kind = kEntryPathCap;
    } else if (g_lockstep.index != g_lockstep.count) {
      kind = kEntryLeftover;
    } else {
      // Register 0 is hardwired to zero on MIPS and is skipped. The loop stops at the lowest
      // differing register; hi and lo are looked at only if all of them agree.
      for (int i = 1; i < 32 && kind == kEntryNone; ++i)
        if (scratch.gpr[i] != ctx->gpr[i]) {
          kind = kEntryGpr;
          reg = i;
          expected = scratch.gpr[i];
          actual = ctx->gpr[i];
        }
      if (kind == kEntryNone && scratch.hi != ctx->hi) {
        kind = kEntryHi;
        expected = scratch.hi;
        actual = ctx->hi;
      } else if (kind == kEntryNone && scratch.lo != ctx->lo) {
        kind = kEntryLo;
        expected = scratch.lo;
        actual = ctx->lo;
      }
    }
    if (kind != kEntryNone) {
      f.found = 1;
      f.kind = kind;
      f.frame = guest_frame_counter();
      f.entry = entry;
      // By now pc has moved past the diverging instruction, so access mismatches use the PC noted
      // before the step. Other kinds report where the replay stopped.
      f.pc = kind >= kEntryWriteVal && kind <= kEntryWriteAddr ? g_lockstep.first.pc : pc;
      f.addr = addr;
      f.interp_expected = expected;
      f.compiled_actual = actual;
      f.reg = reg;
      f.trace_ops = g_lockstep.count;
      f.replay_ops = g_lockstep.index;
      f.steps = steps;
      f.div_idx = (int32_t)g_lockstep.index;
      keep_trace(&f, g_lockstep.index);
    }
  }
  replay_end(saved);
}

// Replays one block up to block_end, a control transfer or the cap. It gets no context from after
// the translated run, so registers are not compared and only an access mismatch becomes a finding.
void block_verify_replay(uint32_t frame, uint32_t block_end) {
  BlockVerifier& bv = g_block_verify;
  static CpuContext scratch;
  scratch = bv.snapshot;
  ReplaySaved saved = replay_begin();

  uint32_t pc = bv.block;
  StepEnd end = StepEnd::kRunning;
  for (uint32_t steps = 0; steps < kBlockStepCap; ++steps) {
    if ((pc & 0x1FFFFFFF) == (block_end & 0x1FFFFFFF)) break;
    bool transferred;
    end = replay_step(&scratch, &pc, &transferred);
    if (end != StepEnd::kRunning || transferred) break;
  }
  ++bv.blocks_checked;

  LockstepFinding& f = bv.finding;
  if (!f.found && end == StepEnd::kMismatch) {
    const LockstepMismatch& m = g_lockstep.first;
    f.found = 1;
    f.kind = m.kind == kLockstepMismatchReadAddr    ? kBlockReadAddr
             : m.kind == kLockstepMismatchWriteAddr ? kBlockWriteAddr
                                                    : kBlockWriteVal;
    f.frame = frame;
    f.entry = bv.block;
    f.pc = m.pc;
    f.addr = m.addr;
    // The sides swap names: the replay is the comparing run, so its actual value is what the
    // interpreter expects, and the record holds what the translated code did.
    f.interp_expected = m.actual;
    f.compiled_actual = m.expected;
    f.reg = -1;
    f.div_idx = (int32_t)g_lockstep.index;
    keep_trace(&f, g_lockstep.index);
  }
  replay_end(saved);
}

// ---- verifier hooks ----------------------------------------------------------------------------------

void entry_verify_arm(uint32_t target, CpuContext* ctx) {
  EntryVerifier& ev = g_entry_verify;
  // Being off or already holding a finding returns without touching the skip counters; the
  // refusals below are counted, except for a target outside guest code RAM.
  if (ev.hi == 0 || ev.finding.found || !ctx) return;
  if (lockstep_state != 0 || g_lockstep.api_state != 0 || ev.armed) {
    ++ev.skipped_conflict;
    return;
  }
  if (sched_in_interrupt()) {
    ++ev.skipped_irq;
    return;
  }
  uint32_t frame = guest_frame_counter();
  if (frame < ev.lo || frame > ev.hi) {
    ++ev.skipped_disabled;
    return;
  }
  if (!guest_ram_code_address(target)) return;
  // Arming opens no recording. The next block_verify_arm call takes the snapshot and starts it.
  ev.armed = 1;
  ev.target = target;
  ev.entry = target;
  ev.frame_at_arm = frame;
  ev.irq_seen = 0;
  ev.recording_started = 0;
}

void entry_verify_finish(uint32_t target, CpuContext* ctx, int result) {
  EntryVerifier& ev = g_entry_verify;
  if (!ev.armed) return;
  // The recording must be closed before the replay: replay_begin saves lockstep_state and
  // replay_end restores it, so a 1 left here would go on recording afterwards.
  if (ev.recording_started && lockstep_state == 1) lockstep_state = 0;
  ev.armed = 0;
  if (target != ev.target) {
    ++ev.skipped_conflict;
    return;
  }
  // Either no block-start hook ran after arming, or the caller reported the entry as not handled,
  // so there is nothing to replay.
  if (!ev.recording_started || result == 0) {
    ++ev.skipped_unhandled;
  } else if (ev.irq_seen) {
    ++ev.skipped_irq;
  } else if (g_lockstep.overflow) {
    ++ev.skipped_overflow;
  } else if (ev.count_only) {
    ++ev.segments_checked;
  } else if (ctx) {
    // A zero pc means the end address is taken from r31, the return address register.
    uint32_t end = ctx->pc ? ctx->pc : ctx->gpr[31];
    entry_verify_replay(ctx, ev.target, end);
  }
  ev.recording_started = 0;
}

void block_verify_arm(uint32_t block_start, const CpuContext* snapshot) {
  EntryVerifier& ev = g_entry_verify;
  BlockVerifier& bv = g_block_verify;
  if (!snapshot) return;
  // A waiting entry verifier goes first: this block start opens its recording, and the block
  // verifier does not get this call.
  if (ev.armed && !ev.recording_started && !ev.finding.found && lockstep_state == 0 &&
      g_lockstep.api_state == 0 && !bv.armed) {
    ev.snapshot = *snapshot;
    trace_clear();
    // Marks the entry as recording; ev.target keeps the plain address for the check and the replay
    // in entry_verify_finish.
    ev.entry |= 0x80000000u;
    ev.recording_started = 1;
    lockstep_state = 1;
    return;
  }
  if (bv.hi == 0 || bv.finding.found || lockstep_state == 2 || g_lockstep.api_state != 0) return;
  uint32_t frame = guest_frame_counter();
  if (frame < bv.lo || frame > bv.hi) {
    // A block still open when the frame leaves the window is dropped unchecked, and the state must
    // go idle or recording would continue.
    if (bv.armed) {
      bv.armed = 0;
      lockstep_state = 0;
    }
    return;
  }
  if (bv.armed) {
    // The start of this block is the end of the previous one, so each call first closes and checks
    // the open recording, then may open the next.
    bv.armed = 0;
    lockstep_state = 0;
    if (bv.count_only) ++bv.blocks_checked;
    else block_verify_replay(frame, block_start);
  }
  // The replay may just have produced a finding, which ends recording. A nonzero state means
  // another recording owns the trace.
  if (bv.finding.found || lockstep_state != 0) return;
  if (guest_ram_code_address(block_start) && !g_precise.running) {
    bv.snapshot = *snapshot;
    bv.block = block_start;
    trace_clear();
    bv.armed = 1;
    lockstep_state = 1;
  }
}

// ---- controls and reports ------------------------------------------------------------------------------

void lockstep_entry_set_window(uint32_t lo, uint32_t hi) {
  // Both bounds are inclusive, and hi 0 turns the verifier off. The counters keep running across
  // windows.
  g_entry_verify.lo = lo;
  g_entry_verify.hi = hi;
  g_entry_verify.finding = LockstepFinding{};
}
void lockstep_entry_set_count_only(int flag) { g_entry_verify.count_only = flag != 0; }
void lockstep_block_set_window(uint32_t lo, uint32_t hi) {
  g_block_verify.lo = lo;
  g_block_verify.hi = hi;
  g_block_verify.finding = LockstepFinding{};
}
void lockstep_block_set_count_only(int flag) { g_block_verify.count_only = flag != 0; }

// snprintf into buf at *pos, never past size; *pos counts what was written.
static void put(char* buf, size_t size, size_t* pos, const char* fmt, ...)
    __attribute__((format(printf, 4, 5)));
// vsnprintf returns the length it wanted, not what fitted. With size 10 and pos 4, a text of 8
// characters moves pos by 5 to 9, the terminator, so later calls add nothing and pos stays below
// size.
static void put(char* buf, size_t size, size_t* pos, const char* fmt, ...) {
  if (*pos >= size) return;
  va_list ap;
  va_start(ap, fmt);
  int n = std::vsnprintf(buf + *pos, size - *pos, fmt, ap);
  va_end(ap);
  if (n < 0) return;
  *pos += (size_t)n < size - *pos ? (size_t)n : size - *pos - 1;
}

// Closes the array and object that the caller's format string opened. A 4-byte write reads as
// "W4:80010000=0000002A".
static void put_trace(char* buf, size_t size, size_t* pos, const LockstepFinding& f) {
  for (uint32_t i = 0; i < f.trace_count; ++i) {
    const LockstepRecord& r = f.trace[i];
    put(buf, size, pos, "%s\"%c%d:%08X=%08X\"", i ? "," : "", r.kind ? 'W' : 'R', r.width, r.addr,
        r.value);
  }
  put(buf, size, pos, "]}");
}

int lockstep_entry_report(char* buf, size_t size) {
  if (!buf || size == 0) return 0;
  const EntryVerifier& ev = g_entry_verify;
  const LockstepFinding& f = ev.finding;
  // The bound check keeps an out-of-range kind from indexing past the names.
  const char* kind = f.kind < sizeof kEntryKindNames / sizeof *kEntryKindNames
                         ? kEntryKindNames[f.kind]
                         : "none";
  size_t pos = 0;
  buf[0] = 0;
  put(buf, size, &pos,
      "{\"found\":%d,\"kind\":\"%s\",\"frame\":%u,\"entry\":\"0x%08X\",\"pc\":\"0x%08X\","
      "\"addr\":\"0x%08X\",\"interp_expected\":\"0x%08X\",\"compiled_actual\":\"0x%08X\","
      "\"reg\":%d,\"segments_checked\":%llu,\"skipped_irq\":%llu,\"skipped_overflow\":%llu,"
      "\"skipped_unhandled\":%llu,\"skipped_conflict\":%llu,\"skipped_disabled\":%llu,"
      "\"window\":[%u,%u],\"trace_ops\":%u,\"replay_ops\":%u,\"steps\":%u,\"div_idx\":%d,"
      "\"trace\":[",
      (int)f.found, kind, f.frame, f.entry, f.pc, f.addr, f.interp_expected, f.compiled_actual,
      f.reg, (unsigned long long)ev.segments_checked, (unsigned long long)ev.skipped_irq,
      (unsigned long long)ev.skipped_overflow, (unsigned long long)ev.skipped_unhandled,
      (unsigned long long)ev.skipped_conflict, (unsigned long long)ev.skipped_disabled, ev.lo,
      ev.hi, f.trace_ops, f.replay_ops, f.steps, f.div_idx);
  put_trace(buf, size, &pos, f);
  return (int)pos;
}

int lockstep_block_report(char* buf, size_t size) {
  // With no room for even the terminator nothing is written. A short buffer gives a cut-off but
  // terminated text, and the result does not count the terminator.
  if (!buf || size == 0) return 0;
  const BlockVerifier& bv = g_block_verify;
  const LockstepFinding& f = bv.finding;
  const char* kind = f.kind < sizeof kBlockKindNames / sizeof *kBlockKindNames
                         ? kBlockKindNames[f.kind]
                         : "none";
  size_t pos = 0;
  buf[0] = 0;
  put(buf, size, &pos,
      "{\"found\":%d,\"kind\":\"%s\",\"frame\":%u,\"block\":\"0x%08X\",\"pc\":\"0x%08X\","
      "\"addr\":\"0x%08X\",\"interp_expected\":\"0x%08X\",\"compiled_actual\":\"0x%08X\","
      "\"reg\":%d,\"blocks_checked\":%llu,\"window\":[%u,%u],\"div_idx\":%d,\"trace\":[",
      (int)f.found, kind, f.frame, f.entry, f.pc, f.addr, f.interp_expected, f.compiled_actual,
      f.reg, (unsigned long long)bv.blocks_checked, bv.lo, bv.hi, f.div_idx);
  put_trace(buf, size, &pos, f);
  return (int)pos;
}
