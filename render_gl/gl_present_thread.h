#pragma once
// The present thread of threaded mode: the render thread draws each frame into one of two to four
// present slots and submits it; this thread shows the submitted slots in order (the blocking swap
// happens here) and hands each slot back with the result of its present. It only moves slot
// indices and opaque 64-bit items and results between the two threads and runs the callbacks it
// was started with (in the back end: GL fences and the swap of a shared context).
//
// One mutex guards every shared field and one condition variable serves every wait. The context
// and present callbacks run with the mutex released; the release callback runs with it held and
// must not call back into the present thread.
#include <cstdint>

struct PresentThreadConfig {
  int32_t slots;  // 2..4
  // begin 1: make the thread's context current (0 = failure); 0: at exit.
  int (*context)(void* user, int begin);
  uint64_t (*present)(void* user, int slot, uint64_t item);
  void (*release)(void* user, uint64_t result);  // may be null
  void* user;
};

struct PresentThreadStats {
  uint64_t submits, presents, waits, wait_ns, present_ns_total, present_ns_max;
  int32_t slots, queued_high;
};

// Starts the thread and waits for its context; 1 running, 0 refused or the context failed.
int gl_present_thread_start(const PresentThreadConfig* config);
// Shows every queued slot, releases the results nobody took, and joins the thread.
void gl_present_thread_stop();
// Queues the current slot with `item` and makes the next free slot current (waiting while none
// is free): the new current slot, or -1 when the thread is not running. Its previous result goes
// to *result (the caller owns it), or to the release callback without a pointer.
int gl_present_submit(uint64_t item, uint64_t* result, uint64_t* wait_ns);
int gl_present_current_slot();
// Waits until nothing is queued or being presented.
void gl_present_wait_idle();
int gl_present_thread_running();
void gl_present_get_stats(PresentThreadStats* out);
