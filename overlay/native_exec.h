#pragma once
// Native execution of loaded shard entries: the offers of the interpreter and the dispatcher,
// validation of an entry against live RAM, the run step, the shadow comparison of a native run
// with an interpreted one, the native block list and the read-outs for status.
//
// Everything runs on the main thread; the debug thread reads the counters through
// native_exec_stats_snapshot, which takes a lock that the main thread also takes while it
// changes a counter group (never inside the offer's fast path).
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "core/overlay_slots.h"

struct CpuContext;
struct LoadedNativeEntry;

// The offers try_native_overlay, native_overlay_dispatch and native_overlay_has_function, and
// native_overlay_refuses_at_once (the layer is off, the segment is not served, or the refusal of
// address stands in the rejected-lookup cache), reach this layer through core/overlay_slots.h.
int validate_native_region(CpuContext* ctx, uint32_t pc);
int run_native_entry(CpuContext* ctx, uint32_t pc, int32_t entry, bool containing);

// Validation.
bool validate_native_entry(LoadedNativeEntry& e);
bool validate_loaded_entry_for(int32_t entry, uint32_t segment, uint32_t phys_pc);
int32_t resolve_containing_entry(uint32_t segment, uint32_t phys_pc);
bool screen_native_ranges(const uint32_t* starts, const uint32_t* lengths, uint32_t count);

// A call word of translated code (JAL, or JALR linking r31) whose step found the callee gone
// elsewhere (a tail jump into the kernel's call vectors, an interrupt taken at its first word):
// the guest finishes the call from there, as the interpreter's own calls do, until it comes back
// to ret with sp, the stack pointer of the call. 0: back at ret (*next is ret), the caller's
// translated code goes on there; 1: the call ended otherwise and ctx->pc says where the guest
// goes on (the caller's code leaves); -1: not such a call, the step's transfer stands (the
// callee returned, ra or sp moved, a bail or a return mismatch is pending, or a comparison's
// native half runs, which stops at kernel code). Leaving the caller's body in the middle instead
// would hand its own caller a return with another ra and sp than its call's, which the return
// check takes for an unwind.
int shard_finish_call(CpuContext* ctx, uint32_t ret, uint32_t sp, uint32_t* next);

// Layer state and switches.
void native_exec_activate(bool on);
void set_native_exec_enabled(bool on);
bool get_native_exec_enabled();
void set_overlay_diff_mode(bool on);
void set_overlay_diff_addr(uint32_t address);
bool in_shadow_run();
// The guest address of the native function now running, 0 when none. in_native_overlay is the
// emulation thread's (and the crash report's) plain read; native_overlay_active may be called from
// another thread (the phase sampler).
uint32_t in_native_overlay();
uint32_t native_overlay_active();
// The running-entry stack's depth and the running native address, for a caller that runs guest
// code outside the normal flow and must put them back (a depth above 64 is not stored).
void get_native_overlay_progress(int32_t* depth, uint32_t* address);
void set_native_overlay_progress(int32_t depth, uint32_t address);
// The entries whose native code is running, innermost first (a comparison's native half, then
// the native calls from the newest back): up to cap entry numbers into out, and their count.
// Reads plain words only, so the crash handler may call it.
int native_running_entries(int32_t* out, int cap);
// The running shard's cycle hook (its library's flush of pending cycles), null outside native
// code.
extern void (*shard_cycle_hook)();
// Puts back the cycle hook, and with it the flush the next native call makes first, as a caller
// found them before it ran guest code outside the normal flow.
void set_native_cycle_hook(void (*hook)());
// Start-up switches of the environment (PSX_NATIVE_BLOCK, PSX_OVERLAY_NATIVE_OFF,
// PSX_OVERLAY_DIFF, PSX_OVERLAY_DIFF_ADDR).
void read_native_exec_switches();
// Back to the start-up state (tests).
void native_exec_reset();

// Stamps of the rejected-lookup cache and generations of the entries.
void bump_load_stamp();
void invalidate_native_generations();
uint32_t native_load_stamp();

// Native block list.
int add_native_block_entry(uint32_t address);
void clear_native_block_list();
int get_native_block_list(uint32_t* out, int n);
uint64_t get_native_block_hits();

// Counters for status.
struct NativeExecStats {
  uint64_t calls_total, dispatch_native, dispatch_interp_fallback, would_run;
  uint64_t segment_native, segment_alias_interp, interior_gated, refused;
  uint64_t gen_fastpath, full_checks, failed_checks, live_to_stale, stale_to_live;
  // shadow_calls counts every comparison offered, shadow_skipped those that could not compare
  // (an interrupt inside the interpreted half, no trace), shadow_sampled the comparisons of
  // verified entries (one call in native_sample_every()); disabled_divergent counts the entries
  // disabled for the run after a divergence.
  uint64_t shadow_calls, shadow_skipped, shadow_sampled, divergences, blacklisted_selfmod;
  uint32_t disabled_divergent, verified;
  uint32_t escapes, escapes_native;
  uint32_t last_crc, last_write_pc, last_write_addr, last_write_size;
  uint32_t divergence_addr;
};
NativeExecStats native_exec_stats_snapshot();
// While the comparison is on, an entry's calls are compared in full (registers, cycles, RAM and
// device accesses) until native_trust_passes() comparisons have passed; the entry is then verified
// and runs natively, one call in native_sample_every() compared again. Unverified entries (offered,
// their comparisons skipped: an interrupt inside the interpreted half) run interpreted meanwhile.
uint32_t native_unverified_count();
uint32_t native_verified_count();
uint32_t native_trust_passes();
uint32_t native_sample_every();
// The shadow comparison's summary line (no line feed) into buf, its length; 0 and an empty text
// when nothing was compared. No allocation and no stdio: the exit signals' handler writes it.
size_t native_shadow_summary(char* buf, size_t cap);

// One comparison's difference (kind 0: none).
struct ShadowDivergenceRecord {
  uint64_t seq;
  uint32_t addr;
  int32_t kind;
  int32_t index;
  uint64_t cycle_native, cycle_interp;
  int32_t reg;
  uint32_t reg_native, reg_interp;
  int32_t hi, lo;
  // The first RAM word the two halves left different: its offset (RAM from 0, the scratchpad at
  // 0x1F800000 and up) and both values; -1 and 0 when RAM agreed.
  int64_t ram_off;
  uint32_t ram_native, ram_interp;
  // The device access trace: operations recorded, replay position reached, the first replay
  // mismatch (kind, guest PC, address, expected and actual word).
  uint32_t trace_ops, replay_ops;
  int32_t trace_kind;
  uint32_t trace_pc, trace_addr, trace_expected, trace_actual;
};
size_t shadow_divergence_count();
// The name of a divergence kind, for messages ("register", "cycle count" ...).
const char* divergence_kind_name(int32_t kind);
bool shadow_divergence(size_t i, ShadowDivergenceRecord* out);

// JSON dumps for the debug server; each answers the length written and never overruns.
size_t native_ring_json(char* buffer, size_t size);
size_t native_entries_json(char* buffer, size_t size);
size_t overlay_shadow_dump_json(char* buffer, size_t size);
size_t overlay_shadow_detail_json(char* buffer, size_t size);
size_t native_entries_for_json(uint32_t address, char* buffer, size_t size);
size_t native_candidates_json(uint32_t address, char* buffer, size_t size);
// The register log (PSX_OVERLAY_FP_LOG): the last records, oldest first; -1 when the file cannot
// be opened.
long write_native_fp_log(const char* path);
long write_native_fp_log_to(std::FILE* f);
uint32_t native_context_crc(const CpuContext& ctx);
// Appends one record of a call at address (29-bit form) with its registers before and after.
void native_fp_record(uint32_t address, const uint32_t* in_regs, const CpuContext& out, bool native);
bool native_fp_log_enabled();
void native_fp_capture(const CpuContext& ctx, uint32_t* regs);

// The lookup probe of one guest address.
void arm_native_probe(uint32_t address);
struct NativeProbe {
  uint32_t address;
  uint64_t hits;
  uint32_t entry_address;
  int32_t entry;
  int32_t range_count, valid, outcome;
  uint32_t containing;
};
NativeProbe get_native_probe();

// Interrupt checks from native code and their switches.
void set_overlay_irq_suppress(bool on, uint32_t rate_limit);
void get_overlay_irq_suppress(int* flag, uint32_t* rate_limit, uint64_t* suppressed);
struct IrqCheckCounters {
  uint64_t skip_unit, skip_supp, skip_none, skip_sr, skip_deliv, enter;
};
IrqCheckCounters get_overlay_irq_check_counters();
int32_t get_call_unit_depth();
// With PSX_RUNTIME_PERF_DIAG: the most called native address and its count, then every count is
// zeroed; false (0 and 0) when nothing was counted.
bool take_hottest_native_pc(uint32_t* address, uint64_t* count);

// The escape hooks of the safe point and the run loop come through core/overlay_slots.h.
