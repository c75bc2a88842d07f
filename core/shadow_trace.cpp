// The device access trace of the shadow comparison.
#include "core/shadow_trace.h"

#include <vector>

#include "clock/sched.h"
#include "core/cpu_context.h"

uint8_t g_shadow_trace_mode;
void (*g_shadow_replay_failed)() = nullptr;

namespace {

struct TraceOp {
  uint32_t write_width;  // bit 8: write; low bits: width in bytes
  uint32_t address, value;
};

struct TraceState {
  std::vector<TraceOp> ops;
  bool overflow = false;
  uint64_t deliveries_at_begin = 0;
  uint32_t position = 0;
  ShadowReplayResult mismatch{};
};
TraceState g_trace;

// The first mismatch or overrun of a replay is told once: the comparison's native half can end
// there (its result can no longer agree).
void replay_failed() {
  if (g_trace.mismatch.kind == 0 && !g_trace.mismatch.overrun && g_shadow_replay_failed) g_shadow_replay_failed();
}
// A mismatch after a write of another value, which did not end the native half.
void replay_failed_again() {
  if (g_trace.mismatch.kind == 3 && !g_trace.mismatch.overrun && g_shadow_replay_failed) g_shadow_replay_failed();
}

// A store names its own PC; a read names the function it runs in. A write of another value (kind
// 3) lets the native half run on, so that the comparison can find the register or RAM word the
// value came from; any other mismatch ends it.
void note_mismatch(int32_t kind, uint32_t address, uint32_t expected, uint32_t actual) {
  if (g_trace.mismatch.kind != 0) {
    if (kind != 3) replay_failed_again();
    return;
  }
  if (kind != 3) replay_failed();
  g_trace.mismatch.kind = kind;
  g_trace.mismatch.pc = kind == 1 ? current_function_pc : guest_store_pc;
  g_trace.mismatch.address = address;
  g_trace.mismatch.expected = expected;
  g_trace.mismatch.actual = actual;
}

}  // namespace

bool shadow_trace_record_begin() {
  if (g_shadow_trace_mode != 0) return false;
  g_trace.ops.clear();
  g_trace.ops.reserve(256);
  g_trace.overflow = false;
  g_trace.deliveries_at_begin = g_irq_delivery.stats.deliveries;
  g_shadow_trace_mode = 1;
  return true;
}

bool shadow_trace_record_end(uint32_t* count, bool* interrupted) {
  if (g_shadow_trace_mode != 1) return false;
  g_shadow_trace_mode = 0;
  if (count) *count = uint32_t(g_trace.ops.size());
  if (interrupted) *interrupted = g_irq_delivery.stats.deliveries != g_trace.deliveries_at_begin;
  return !g_trace.overflow;
}

bool shadow_trace_replay_begin() {
  if (g_shadow_trace_mode != 0 || g_trace.overflow) return false;
  g_trace.position = 0;
  g_trace.mismatch = ShadowReplayResult{};
  g_shadow_trace_mode = 2;
  return true;
}

bool shadow_trace_replay_end(ShadowReplayResult* out) {
  if (g_shadow_trace_mode != 2) return false;
  g_shadow_trace_mode = 0;
  g_trace.mismatch.position = g_trace.position;
  if (out) *out = g_trace.mismatch;
  return g_trace.mismatch.kind == 0 && !g_trace.mismatch.overrun && g_trace.position == g_trace.ops.size();
}

void shadow_trace_abandon() { g_shadow_trace_mode = 0; }

void shadow_trace_record(bool write, uint32_t width, uint32_t phys, uint32_t value) {
  if (g_shadow_trace_mode != 1) return;
  if (g_trace.ops.size() >= kShadowTraceCap) {
    g_trace.overflow = true;
    return;
  }
  g_trace.ops.push_back(TraceOp{(write ? 0x100u : 0u) | width, phys, value});
}

uint32_t shadow_trace_replay_read(uint32_t width, uint32_t phys) {
  if (g_trace.position >= g_trace.ops.size()) {
    replay_failed();
    replay_failed_again();
    g_trace.mismatch.overrun = true;
    return 0;
  }
  const TraceOp& op = g_trace.ops[g_trace.position++];
  if (op.write_width != width || op.address != phys) {
    note_mismatch(1, phys, op.address, phys);
    return 0;
  }
  return op.value;
}

void shadow_trace_replay_write(uint32_t width, uint32_t phys, uint32_t value) {
  if (g_trace.position >= g_trace.ops.size()) {
    replay_failed();
    replay_failed_again();
    g_trace.mismatch.overrun = true;
    return;
  }
  const TraceOp& op = g_trace.ops[g_trace.position++];
  if (op.write_width != (0x100u | width) || op.address != phys) note_mismatch(2, phys, op.address, phys);
  else if (op.value != value) note_mismatch(3, phys, op.value, value);
}
