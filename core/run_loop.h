// The guest run loop: runs the guest on the main thread through the current BIOS back end and
// owns the escape point (a setjmp buffer armed at every turn of the loop) that interrupt
// delivery, thread switches, state loads and exit requests jump back to.
//
// IMPORTANT: the long jumps to the escape point unwind host frames of translated code, the
// interpreter and the dispatcher: no frame between the loop and a jump may hold an object with a
// destructor.
#pragma once

#include <cstdint>

struct CpuContext;

// loop_state values.
constexpr uint32_t kLoopResume = 0;       // resume from the current TCB
constexpr uint32_t kLoopSwitched = 1;     // same, after a thread switch
constexpr uint32_t kLoopPendingPc = 2;    // run pending_pc
constexpr uint32_t kLoopEnd = 3;
constexpr uint32_t kLoopExit = 4;

struct RunLoopState {
  uint32_t loop_state;
  uint32_t pending_pc;
  uint32_t loop_running;
  uint32_t resume_pending;     // a state load asked to resume at a restored PC
  uint32_t resume_safe_point;  // run sched_safe_point_if_moved before dispatching pending_pc
  uint32_t exit_request;
  uint32_t switch_back_tcb;    // TCB to return to when the current thread's dispatch comes back
  uint64_t escapes;            // entries through the escape point
};
extern RunLoopState g_run_loop;

// Runs until the guest ends or exit is requested.
void guest_run_loop(CpuContext* ctx);
// Sets loop_state / pending_pc and jumps to the escape point. Only valid while the loop runs.
[[noreturn]] void run_loop_escape(uint32_t loop_state, uint32_t pending_pc);

void request_exit();
int exit_requested();
void exit_request_clear();

// Resume at a restored PC (state loads): when pc is dispatchable, sets pending_pc and jumps to
// the escape point (only while the loop runs; otherwise it only records the request); else stops
// with a crash line.
void restore_resume_fault(uint32_t pc);
int restore_resume_pending();
void restore_resume_clear();

void run_loop_reset();
