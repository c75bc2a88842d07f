#pragma once
// Internal to native execution: the state record, tables, limits and helpers that its pieces
// (native_exec.cpp, native_exec_control.cpp, native_exec_shadow.cpp) share. Each helper and
// table is defined, with its comment, in the piece named above its declaration.
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "clock/sched.h"
#include "core/cpu_context.h"
#include "overlay/native_exec.h"
#include "overlay/overlay_hooks.h"
#include "overlay/shard_loader.h"

namespace native_exec_internal {

constexpr uint32_t kRingSize = 16384;
constexpr int kStackCap = 64;
constexpr int kBlockCap = 64;
// An entry's first calls are compared in full; once kTrustPasses comparisons have passed it runs
// natively, and one call in kSampleEvery is compared again.
// An entry whose comparison could not compare (an interrupt inside its interpreted half) runs
// interpreted outside the comparison, its callees offered as usual, for kRetryAfterSkip - 1 calls
// before the next try.
constexpr uint32_t kTrustPasses = 3;
constexpr uint32_t kSampleEvery = 256;
constexpr uint32_t kRetryAfterSkip = 16;
constexpr size_t kDivergenceCap = 512;
constexpr uint32_t kDivergencePerAddress = 16;

struct RejectSlot {
  uint32_t address, interp_gen, code_stamp, load_stamp;
};
struct ContainSlot {
  uint32_t key, generation;
  int32_t result;
};
struct FirstDivergence {
  uint32_t native_gpr[32], interp_gpr[32];
  uint32_t native_hi, native_lo, interp_hi, interp_lo;
};
struct PerfSlot {
  uint32_t address;
  uint64_t count;
};
struct NativeFpRecord {
  uint64_t seq, cycle;
  uint32_t addr, in_crc, out_crc, native;
  uint32_t in_regs[34], out_regs[34];
};
constexpr uint32_t kFpRingSize = 65536;
struct NativeCallRecord {
  uint32_t addr, crc, frame;
  uint64_t seq;
  uint32_t returned;
};

struct NativeState {
  bool active = false;
  bool native_on = true;
  uint32_t running_address = 0;
  int32_t stack[kStackCap] = {};
  int depth = 0;
  OverlayFlushFn pending_flush = nullptr;
  uint32_t block[kBlockCap] = {};
  int block_count = 0;
  uint64_t block_hits = 0;
  uint32_t code_stamp = 1, load_stamp = 1;
  // Shadow comparison.
  bool diff = false;
  uint32_t diff_addr = 0;
  bool in_shadow = false;
  bool native_half = false;
  bool escape_pending = false;
  int32_t shadow_entry = -1;
  uint32_t call_seq = 0;
  uint64_t ring_seq = 0;
  NativeExecStats stats{};
  bool divergence_captured = false;
  FirstDivergence first{};
  SchedSnapshot window{};  // the clock window of a comparison's native half
  bool window_open = false;
  CpuContext* half_ctx = nullptr;  // the native half's scratch context
  bool half_stopped = false;
  std::vector<ShadowDivergenceRecord> divergences;
  // Lookup probe.
  NativeProbe probe{0, 0, 0, -2, -1, -1, -1, 0};
  int32_t run_outcome = 0;  // how the last run step ended: 2 ran, 4 switch or block list, 5 comparison due
  // Interrupt checks from native code.
  IrqCheckCounters checks{};
  int irq_suppress = 0;
  uint32_t rate_limit = 0, check_counter = 0;
  uint64_t suppressed_checks = 0;
  uint32_t irq_budget = 0;
  uint64_t budget_last = ~0ull;
  bool irq_no_cdrom = false, irq_defer_cdrom = false, post_pump = false;
  int32_t call_unit_depth = 0;
  // Per-address call counters (PSX_RUNTIME_PERF_DIAG).
  bool perf = false;
};

// native_exec.cpp
extern NativeState g_native;
extern std::vector<RejectSlot> g_reject;
extern std::vector<ContainSlot> g_contain;
extern std::vector<NativeCallRecord> g_ring;
extern std::vector<PerfSlot> g_perf;
extern std::vector<NativeFpRecord> g_fp;  // allocated when the log is first used
extern uint64_t g_fp_seq;
extern std::mutex g_stats_lock;  // the debug thread's snapshot against the main thread's updates
uint32_t ranges_page_sum(const LoadedNativeEntry& e);
bool ranges_crc(const LoadedNativeEntry& e, uint32_t* out);
void set_state(LoadedNativeEntry& e, uint32_t state);
void advance_stamp(uint32_t* stamp);
bool blocked(uint32_t phys);
bool entry_contains(const LoadedNativeEntry& e, uint32_t phys);
void call_flush(OverlayFlushFn f);
void set_pending_flush(OverlayFlushFn f);
extern int8_t g_unit_defer, g_unit_irq_defer, g_fp_log;

// native_exec_control.cpp
void unverify(LoadedNativeEntry& e);
// The running native address, stored so that the phase sampler's thread reads it whole.
void set_running_native_address(uint32_t address);

// native_exec_shadow.cpp
void shadow_compare_call(CpuContext* x, int32_t index, uint32_t pc);

// The counters change under the lock only where a debug-thread reader could see a torn pair;
// plain increments of single u64 words are atomic on this target and stay lock-free.
template <typename F>
void locked(F&& f) {
  std::lock_guard<std::mutex> guard(g_stats_lock);
  f();
}

}  // namespace native_exec_internal

using native_exec_internal::kRingSize;
using native_exec_internal::kStackCap;
using native_exec_internal::kBlockCap;
using native_exec_internal::kTrustPasses;
using native_exec_internal::kSampleEvery;
using native_exec_internal::kRetryAfterSkip;
using native_exec_internal::kDivergenceCap;
using native_exec_internal::kDivergencePerAddress;
using native_exec_internal::RejectSlot;
using native_exec_internal::ContainSlot;
using native_exec_internal::FirstDivergence;
using native_exec_internal::PerfSlot;
using native_exec_internal::NativeFpRecord;
using native_exec_internal::kFpRingSize;
using native_exec_internal::NativeCallRecord;
using native_exec_internal::NativeState;
using native_exec_internal::locked;
using native_exec_internal::g_native;
using native_exec_internal::g_reject;
using native_exec_internal::g_contain;
using native_exec_internal::g_ring;
using native_exec_internal::g_perf;
using native_exec_internal::g_fp;
using native_exec_internal::g_fp_seq;
using native_exec_internal::g_stats_lock;
using native_exec_internal::ranges_page_sum;
using native_exec_internal::ranges_crc;
using native_exec_internal::set_state;
using native_exec_internal::advance_stamp;
using native_exec_internal::blocked;
using native_exec_internal::entry_contains;
using native_exec_internal::call_flush;
using native_exec_internal::set_pending_flush;
using native_exec_internal::set_running_native_address;
using native_exec_internal::g_unit_defer;
using native_exec_internal::g_unit_irq_defer;
using native_exec_internal::g_fp_log;
using native_exec_internal::unverify;
using native_exec_internal::shadow_compare_call;
