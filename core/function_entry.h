// Guest function-entry hook and game entry. The dispatcher calls function_entry_hook with every
// guest address it is about to dispatch; the hook runs the per-call work of other subsystems and
// fills trace rings for the debug server and the post-mortem dumps. The game-entered flag is set
// the moment execution first reaches the game's entry address.
#pragma once

#include <cstdint>

struct CpuContext;

struct FnEntryRecord {
  uint64_t cycle;
  uint32_t addr, ra, sp;
};
struct StackSwitchRecord {
  uint64_t seq, cycle;
  uint32_t prev_sp, new_sp, addr, ra, pcb_word, frame;
};
struct FnTraceRecord {
  uint32_t frame, addr, ra, a0, a1, a2, a3, s3, sp;
};

constexpr uint32_t kFnEntryRing = 128;
constexpr uint32_t kStackSwitchRing = 512;
constexpr uint32_t kFnTraceRing = 4194304;
constexpr uint32_t kFnTraceFilterMax = 32;

struct FunctionEntryState {
  uint32_t game_entry_addr;  // physical, 0 = none
  FnEntryRecord entry_ring[kFnEntryRing];
  uint64_t entry_seq;
  StackSwitchRecord stack_ring[kStackSwitchRing];
  uint64_t stack_seq;
  uint32_t last_sp;          // 0 = none yet
  FnTraceRecord* trace;      // kFnTraceRing records, allocated by the debug server's start
  uint64_t trace_seq;
  uint32_t trace_frozen;     // the instruction freeze has tripped: the trace takes no records
  // Instruction freeze on the nth dispatch to one physical address (0 = off).
  uint32_t freeze_addr;
  uint32_t freeze_nth;
  uint32_t freeze_count;
  uint32_t filter[kFnTraceFilterMax];
  uint32_t filter_count;
  uint32_t filter_all;
  int32_t trace_all_env;     // PSX_FNTRACE_ALL, -1 = not read yet
  uint64_t last_abandoned;   // last abandoned-mismatch count seen
  uint64_t capture_seq;
};
extern FunctionEntryState g_fn_entry;

// The function-entry ring's record of a dispatch to a (the hook's step 2; the dispatcher's
// in-run round trip makes it too).
inline void fn_entry_ring_push(uint64_t cycle, uint32_t a, uint32_t ra, uint32_t sp) {
  g_fn_entry.entry_ring[g_fn_entry.entry_seq++ & (kFnEntryRing - 1)] = FnEntryRecord{cycle, a, ra, sp};
}
// fn_entry_ring_push for n dispatches to a one after another, at the cycles first, first + step,
// and so on (only the last kFnEntryRing of them stay in the ring).
inline void fn_entry_ring_push_run(uint64_t first, uint64_t step, uint64_t n, uint32_t a, uint32_t ra, uint32_t sp) {
  uint64_t seq = g_fn_entry.entry_seq;
  if (n > kFnEntryRing) {
    seq += n - kFnEntryRing;
    first += (n - kFnEntryRing) * step;
    n = kFnEntryRing;
  }
  FnEntryRecord* const ring = g_fn_entry.entry_ring;
  for (; n; --n, first += step) ring[seq++ & (kFnEntryRing - 1)] = FnEntryRecord{first, a, ra, sp};
  g_fn_entry.entry_seq = seq;
}
// The instruction freeze's count of dispatches to a: the nth to the armed address freezes the
// trace after this entry.
inline void fn_entry_freeze_step(uint32_t a) {
  if (g_fn_entry.freeze_addr && (a & 0x1FFFFFFF) == g_fn_entry.freeze_addr &&
      ++g_fn_entry.freeze_count == g_fn_entry.freeze_nth)
    g_fn_entry.trace_frozen = 1;
}

extern uint32_t guest_game_entered;

void function_entry_hook(CpuContext* ctx, uint32_t addr);
void set_game_entry_address(uint32_t addr);
void set_game_entered(uint32_t flag);
// The game-entry test of every dispatch: nothing to do once the game is entered or while no
// entry address is set, answered inline.
void game_entry_check_now(CpuContext* ctx, uint32_t target);
inline void game_entry_check(CpuContext* ctx, uint32_t target) {
  if (guest_game_entered || g_fn_entry.game_entry_addr == 0) return;
  game_entry_check_now(ctx, target);
}
void force_game_entered(CpuContext* ctx);

// The guest frame number: advanced once per guest frame by the host's frame handler.
extern uint32_t g_guest_frame;
uint32_t guest_frame_counter();
uint64_t guest_cycle_now();

void fntrace_filter_add(uint32_t addr);
void fntrace_filter_clear();
uint32_t fntrace_filter_count();
uint32_t fntrace_filter_entry(uint32_t i);
enum class EnvVar : uint16_t;  // config/env_table.h
// The filter list in the variable's value (addresses or ranges, separated by blanks, commas or ';').
void fntrace_filter_parse_env(EnvVar var);
void fn_entry_ring_reset();
// Allocates the function-entry trace ring (zero-filled); until then the hook records nothing.
bool fntrace_ring_allocate();
uint32_t ctx_read32_thunk(CpuContext* ctx, uint32_t addr);
void trace_capture_begin(uint32_t a, uint32_t b, uint32_t c);

// Clears rings, flags and cached switches (tests, machine start).
void function_entry_reset();
