// BIOS threads: the guest kernel's thread control blocks (TCBs) and the SYSCALL entry that
// switches between them.
//
// Two modes. By default ("HLE (deterministic TCB)") ChangeThread saves the CpuContext into the
// current TCB, makes the target current and long-jumps to the run loop, which restores the target
// and dispatches it on the main stack. In fiber mode ("LLE (host fibers)") every guest thread runs
// on a host fiber of its own and ChangeThread switches fibers.
//
// Guest kernel layout (guest memory, laid out by the BIOS): word 0x108 points at the process
// control block whose first word is the current TCB; words 0x110 / 0x114 are the base and byte
// size of the TCB array. A TCB is 192 bytes; its first word is the status (0x4000 in use, 0x1000
// free); r1-r31 at +0x0C..+0x84 (the r26 slot is skipped by save and restore), +0x88 resume PC,
// +0x8C HI, +0x90 LO, +0x94 SR, +0x98 CAUSE.
//
// IMPORTANT: main thread only.
#pragma once

#include <cstdint>

struct CpuContext;
struct Fiber;

constexpr uint32_t kTcbSize = 192;
constexpr uint32_t kTcbInUse = 0x4000;
constexpr uint32_t kTcbFree = 0x1000;
constexpr uint32_t kExceptionSentinel = 0x80000048;
constexpr uint32_t kThreadSlots = 32;

// ---- TCB access -------------------------------------------------------------------------------
int tcb_valid(CpuContext* ctx, uint32_t tcb);
// Address of the current TCB (first word of the process control block); 0 when the pointer at
// 0x108 is 0.
uint32_t current_tcb_first_word(CpuContext* ctx);
// Writes tcb as the current TCB when the pointer at 0x108 is nonzero.
void set_current_tcb(CpuContext* ctx, uint32_t tcb);
// Saves r1-r31 (not r26), the resume PC, HI, LO, SR with its interrupt stack pushed and CAUSE.
// A resume PC of 0x80000048 is fatal.
void save_context_to_tcb(CpuContext* ctx, uint32_t tcb, uint32_t resume_pc);
// Restores r1-r31 (not r26), HI, LO, SR with the stack popped and CAUSE; loads the resume PC into
// r26 and returns it (0x80000048 is fatal).
uint32_t restore_context_from_tcb(CpuContext* ctx, uint32_t tcb);
// pc is nonzero and not the exception-vector sentinel.
int resume_pc_dispatchable(uint32_t pc);

// ---- SYSCALL ----------------------------------------------------------------------------------
// The SYSCALL instruction of translated code and of the interpreter; code is not used (the
// function code is in a0). The caller stores the SYSCALL's own address in ctx->pc first.
// 0: continue with the next instruction; nonzero: the next guest address is in ctx->pc.
int bios_syscall_entry(CpuContext* ctx, uint32_t code);

// ---- scheduler mode ---------------------------------------------------------------------------
// PSX_HLE_SCHEDULER when set and nonempty (anything but a leading '0' is on), else the default
// set by the start-up sequence; read once and cached.
int hle_scheduler_enabled();
void hle_scheduler_set_default(int on);
// "HLE (deterministic TCB)" or "LLE (host fibers)".
const char* hle_scheduler_name();
// Fiber stack size of BIOS threads in KiB: PSX_FIBER_STACK_KB (default 1024, at least 256).
uint32_t bios_thread_fiber_stack_kb();

// ---- fiber table (fiber mode) -------------------------------------------------------------------
struct ThreadFiberSlot {
  uint32_t tcb;
  Fiber* fiber;
  Fiber* caller_fiber;
  uint32_t caller_tcb;
  CpuContext* ctx;
  uint32_t in_use;
  uint32_t owns_fiber;
  uint32_t finished;  // the fiber may not be resumed
};
const ThreadFiberSlot* bios_thread_slot(uint32_t index);
uint32_t bios_thread_slots_in_use();
// Entry function of every BIOS-thread fiber (arg = slot).
void thread_fiber_entry(void* slot, Fiber* self);

// ---- context trace ring -------------------------------------------------------------------------
struct ContextTraceRecord {
  uint64_t seq;
  uint32_t frame;
  uint32_t kind;  // 0 save, 1 restore
  uint32_t tcb;
  uint32_t resume_pc;
  uint32_t r29;
  uint32_t r31;
  uint32_t sr;
  uint32_t epc;
};
constexpr uint32_t kContextTraceSize = 256;
const ContextTraceRecord* context_trace_ring(uint64_t* count);

// ---- return mismatches --------------------------------------------------------------------------
// A guest return landed elsewhere than expected.
void record_return_mismatch(uint32_t expected, uint32_t expected_sp, uint32_t actual,
                            uint32_t actual_sp);
struct ReturnMismatchSlot {
  uint32_t expected, actual, expected_sp, actual_sp;
  uint64_t count;
  uint32_t frame;
  uint32_t occupied;
};

// Machine start: clears the fiber table (deleting owned fibers that are not running), the trace
// ring, the mismatch table and the cached switches.
void bios_threads_reset();
