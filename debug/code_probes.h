#pragma once
// Probes on guest code and the trace rings of guest calls that the debug commands read: the
// dirty-code logs and break window, the instruction freeze, the PC probes and the cycle watch,
// the call-focus, probe-trace and stack-register rings, and the function trace rings.
//
// The PC probes, the cycle watch and the break window are stepped by the function-entry hook on
// every dispatch while one of them is armed (dispatch_probe_armed). The other rings have no
// recorder in the running console; the appenders below are what a recorder calls.
//
// IMPORTANT: emulation thread only.
#include <cstdint>

struct CpuContext;

// ---- start-up -------------------------------------------------------------------------------------
// Allocates the rings that exist only while the server runs (function-entry trace, call focus,
// stack-register trace, function entry/exit rings) and arms the dispatch probes.
void code_probes_start();

// PC probes: drops every address, slot and sample and disarms.
void pc_probe_reset();
// Adds the physical form of each number of text (split at commas, blanks, tabs and line feeds;
// automatic base); zero, duplicates and addresses past the 16th are skipped.
void pc_probe_add_list(const char* text);
// Adds one of the preset lists (1..5; 0 none; any other value list 1).
void pc_probe_add_preset(int which);
int pc_probe_count();
// Arms the probes when at least one address is held; returns the armed flag.
int pc_probe_arm_if_any();
// Arms the cycle watch on anchor (and end, 0 = anchor mode) for max_hits hits (1..1024).
void cyc_watch_arm(uint32_t anchor, uint32_t end, uint32_t max_hits);

// The break window and cycle watch step for one dispatch target; true on a break-window hit.
bool dispatch_watch_step(uint32_t addr, const CpuContext* ctx);
// The dirty-code instruction log's writer (no caller in this build).
void dirty_insn_log_append(uint32_t pc, uint32_t insn, uint8_t transferred);

// ---- rings without a recorder in this build ------------------------------------------------------
struct CallFocusRecord {
  uint64_t seq;
  uint32_t func, ra, pc, frame, sp, v0, v1, a0, a1, a2, a3, t0, t1, s0, s1, s2, s3;
  uint32_t stk10, stk14, stk18, stk20, stk40;
  uint32_t obj;
  uint32_t obj10, obj14, obj18, obj30, obj30_0, obj30_1, obj34, obj35, obj36, obj37, obj38, obj3c, obj40,
      obj44, obj45, obj46, obj49, obj4a, obj50, obje0, obje3, obje4, obje5, obje6, obje8, obje9, objea;
};
inline constexpr uint32_t kCallFocusRing = 1048576;

struct ProbeTraceRecord {
  uint64_t seq;
  uint32_t pc, func, store_pc, byte_seq, ra, sp, v0, v1, a0, a1, a2, a3, sr, epc, istat, imask, frame;
  uint8_t in_exc;
};
inline constexpr uint32_t kProbeTraceRing = 65536;
void probe_trace_append(const ProbeTraceRecord& r);

struct SregTraceRecord {
  uint64_t seq;
  uint32_t tcb, func, ra, sp;
  uint32_t s[8];
  uint32_t prev_s[4];
  uint32_t a[4];
  uint32_t stk10, stk14, stk18, stk1c, stk20, stk28, stk40;
  uint32_t task_ptr, task_state, task_mode, task_submode;
  uint32_t frame;
  uint8_t reason;
};
inline constexpr uint32_t kSregTraceRing = 262144;
void sreg_trace_append(const SregTraceRecord& r);

struct FnEntryTraceRecord {
  uint64_t seq, exit_seq;
  uint32_t func, ra, a0, a1, a2, a3, t1, s0, s1, s2, s3, depth, frame;
};
struct FnExitTraceRecord {
  uint64_t seq, entry_seq;
  uint32_t func, v0, v1, depth, frame;
};
inline constexpr uint32_t kFnCallRing = 262144;
