#pragma once
// Lockstep verifier: proves that two runs of the same guest code agree.
//
// A recording run performs its memory accesses normally and appends each one {kind, width,
// address, value} to the trace. A comparing run is checked access by access against the trace:
// its reads are served from the recording and its writes are not performed (the bus sends both
// here while lockstep_state is 2). Only the first mismatch of a comparison is kept.
//
// On top of the trace sit two debug verifiers that compare translated code with the
// interpreter: the entry verifier (whole functions entered from interpreted code) and the block
// verifier (single blocks). They replay the recorded trace through interp_step on a scratch copy
// of the context and keep the first divergence as a JSON-reportable finding.
//
// While a comparison or a replay runs, the probe flag (lockstep_sandbox, mirrored into the
// clock's sched_probe_flag) is set: the interpreter charges no cycles and the clock stands still.
//
// IMPORTANT: main thread only.
#include <cstddef>
#include <cstdint>

#include "core/cpu_context.h"

// ---- shared words read by the bus, the clock, the safe point and the fast loads ----------------
extern uint32_t lockstep_state;          // 0 idle, 1 recording, 2 comparing
extern uint32_t lockstep_sandbox;        // probe flag: no cycles charged, the clock stands still
extern uint32_t lockstep_suspend_depth;  // > 0: accesses are neither recorded nor compared

constexpr uint32_t kLockstepTraceSize = 65536;

struct LockstepRecord {
  uint8_t kind;   // 0 read, 1 write
  uint8_t width;  // 1, 2 or 4
  uint16_t pad;
  uint32_t addr;
  uint32_t value;
};

// Mismatch kinds of a comparison.
enum : uint32_t {
  kLockstepMismatchNone = 0,
  kLockstepMismatchReadAddr = 1,
  kLockstepMismatchWriteAddr = 2,
  kLockstepMismatchWriteValue = 3,
};

struct LockstepMismatch {
  uint32_t kind;
  uint32_t pc;  // guest PC of the compared run at the access
  uint32_t addr;
  uint32_t actual;
  uint32_t expected;
};

struct LockstepTrace {
  LockstepRecord records[kLockstepTraceSize];
  uint32_t count;
  uint32_t index;           // compare position
  uint32_t api_state;       // 0 idle, 1 recording open, 2 comparing (trace API only)
  uint32_t usable;          // the last closed recording may be compared against
  uint32_t overflow;        // an access was dropped because the trace was full
  uint32_t isolated_store;  // a store hit the isolated cache while recording
  uint32_t interrupted;     // an interrupt was delivered while recording
  uint32_t exhausted;       // a comparison ran past the end of the trace
  uint32_t mismatch_taken;
  uint32_t compare_pc;      // set by the replays before each step
  LockstepMismatch first;
};
extern LockstepTrace g_lockstep;

// ---- trace API ------------------------------------------------------------------------------
// 1 and recording opened when nothing records, compares, is armed or runs under the probe flag.
int lockstep_record_begin();
// 1 when the recording is usable (no overflow, no isolated store); the state returns to idle.
int lockstep_record_end(uint32_t* count_out, uint32_t* interrupted_out);
// 1 and comparing started (probe flag on) when idle and the last recording is usable.
int lockstep_compare_begin();
// 1 when the comparison matched completely (no mismatch, not exhausted, every record consumed).
int lockstep_compare_end(uint32_t* index_out, uint32_t* kind_out, uint32_t* pc_out,
                         uint32_t* addr_out, uint32_t* actual_out, uint32_t* expected_out);
void lockstep_reset();
// The interpreter's recording windows: 0 when none is open; else 1 while a recording is open (or a
// verifier is armed to open one) and 2 while a run is compared against it, with bit 8 set when
// the window is the block verifier's.
constexpr uint32_t kLockstepBlockWindow = 0x100;
uint32_t interp_window_state();

// ---- bus hooks and notices --------------------------------------------------------------------
// The value the load must deliver: the performed value while recording, the recorded one while
// comparing (0 after a mismatch or past the end of the trace).
uint32_t lockstep_read(uint32_t addr, uint32_t width, uint32_t value);
void lockstep_write(uint32_t addr, uint32_t width, uint32_t value);
// A store made while the status register isolates the cache.
void lockstep_note_store();
// An interrupt was delivered.
void lockstep_note_interrupt();
// The debug poll's bracket around a request.
void lockstep_suspend();
void lockstep_resume();

// ---- verifiers ------------------------------------------------------------------------------------
constexpr uint32_t kLockstepFindingTrace = 48;

struct LockstepFinding {
  uint32_t found;
  uint32_t kind;
  uint32_t frame;
  uint32_t entry;  // entry verifier: entry address; block verifier: block start
  uint32_t pc;
  uint32_t addr;
  uint32_t interp_expected;
  uint32_t compiled_actual;
  int32_t reg;
  uint32_t trace_ops;
  uint32_t replay_ops;
  uint32_t steps;
  int32_t div_idx;
  uint32_t trace_count;
  LockstepRecord trace[kLockstepFindingTrace];
};

struct EntryVerifier {
  uint32_t lo, hi;  // frame window; hi 0 = off
  uint32_t count_only;
  uint32_t armed;
  uint32_t recording_started;
  uint32_t irq_seen;
  uint32_t entry;  // armed entry address (bit 31 set once the recording started)
  uint32_t target;
  uint32_t frame_at_arm;
  CpuContext snapshot;
  uint64_t segments_checked, skipped_irq, skipped_overflow, skipped_unhandled, skipped_conflict,
      skipped_disabled;
  LockstepFinding finding;
};

struct BlockVerifier {
  uint32_t lo, hi;
  uint32_t count_only;
  uint32_t armed;  // a block recording is open
  uint32_t block;
  CpuContext snapshot;
  uint64_t blocks_checked;
  LockstepFinding finding;
};

extern EntryVerifier g_entry_verify;
extern BlockVerifier g_block_verify;

// Around each entry into translated game code from interpreted code.
void entry_verify_arm(uint32_t target, CpuContext* ctx);
void entry_verify_finish(uint32_t target, CpuContext* ctx, int result);
// Block-start hook for the armed verifier.
void block_verify_arm(uint32_t block_start, const CpuContext* snapshot);
// Replays: ctx is the context after the translated run.
void entry_verify_replay(const CpuContext* ctx, uint32_t entry, uint32_t end_pc);
void block_verify_replay(uint32_t frame, uint32_t block_end);

// Debug controls; setting a window clears the finding.
void lockstep_entry_set_window(uint32_t lo, uint32_t hi);
void lockstep_entry_set_count_only(int flag);
void lockstep_block_set_window(uint32_t lo, uint32_t hi);
void lockstep_block_set_count_only(int flag);
// JSON reports; the number of characters written.
int lockstep_entry_report(char* buf, size_t size);
int lockstep_block_report(char* buf, size_t size);
