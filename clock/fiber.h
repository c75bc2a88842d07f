// Fibers: host execution contexts with their own heap stacks, switched cooperatively and
// explicitly on the main thread (getcontext / makecontext / swapcontext).
//
// IMPORTANT: main thread only. Convert the thread (psx_fiber_convert_thread) before the first
// switch; a fiber must only be switched to from the thread that created it, and is never deleted
// while it runs.
#pragma once

#include <cstdint>
#include <ucontext.h>

struct Fiber;
typedef void (*FiberEntryFn)(void* arg, Fiber* self);

struct Fiber {
  ucontext_t context;  // saved user context; its stack description points at `stack`
  uint8_t* stack;      // heap stack owned by the fiber; null for a converted thread
  FiberEntryFn entry;
  void* arg;
  // Host-side bookkeeping for the address sanitizer's stack tracking (never saved).
  const void* san_stack_bottom;
  uint64_t san_stack_size;
};

constexpr uint64_t kFiberMinStack = 8192;

// Makes the running context a fiber when none is current; returns the current fiber (null only
// when the allocation fails). Idempotent.
Fiber* psx_fiber_convert_thread();
// The running fiber; null before the first conversion.
Fiber* psx_fiber_current();
// A new fiber with a stack of max(stack_size, 8192) bytes that starts in entry(arg, fiber) at its
// first switch. Null when an allocation or getcontext fails. The entry function must never return
// (the process aborts if it does).
Fiber* psx_fiber_create(uint64_t stack_size, FiberEntryFn entry, void* arg);
// Makes `to` current and switches into it; returns when someone switches back. Nothing happens
// for null or for the current fiber.
void psx_fiber_switch(Fiber* to);
// Frees the stack and the record; null is ignored.
void psx_fiber_delete(Fiber* fiber);
// Stack size of a fiber (0 for a converted thread).
uint64_t psx_fiber_stack_size(const Fiber* fiber);
