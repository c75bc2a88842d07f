// Fibers over the POSIX user-context calls.
#include "clock/fiber.h"

#include <cstdlib>
#include <cstring>

#if defined(__SANITIZE_ADDRESS__)
#define CORVAEL_FIBER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define CORVAEL_FIBER_ASAN 1
#endif
#endif
#ifdef CORVAEL_FIBER_ASAN
#include <sanitizer/common_interface_defs.h>
#endif

namespace {
Fiber* s_current = nullptr;
Fiber* s_previous = nullptr;  // the fiber a switch came from (sanitizer bookkeeping)

// The sanitizer must be told about every stack change, or it reports the other stack's frames
// as overflows. The converted thread's own stack is learned on the first switch away from it.
inline void* san_switch_begin(Fiber* to) {
  void* fake = nullptr;
#ifdef CORVAEL_FIBER_ASAN
  __sanitizer_start_switch_fiber(&fake, to->san_stack_bottom, to->san_stack_size);
#else
  (void)to;
#endif
  return fake;
}

inline void san_switch_end(void* fake) {
#ifdef CORVAEL_FIBER_ASAN
  const void* bottom = nullptr;
  size_t size = 0;
  __sanitizer_finish_switch_fiber(fake, &bottom, &size);
  if (s_previous && !s_previous->stack) {
    s_previous->san_stack_bottom = bottom;
    s_previous->san_stack_size = size;
  }
#else
  (void)fake;
#endif
}

// makecontext passes int arguments only: the record's address arrives as two 32-bit halves.
void psx_fiber_entry(uint32_t hi, uint32_t lo) {
  Fiber* f = reinterpret_cast<Fiber*>((uintptr_t(hi) << 32) | uintptr_t(lo));
  san_switch_end(nullptr);
  f->entry(f->arg, f);
  // An entry function that returns has nowhere to go: there is no successor context.
  std::abort();
}
}  // namespace

Fiber* psx_fiber_convert_thread() {
  if (s_current) return s_current;
  Fiber* f = static_cast<Fiber*>(std::calloc(1, sizeof(Fiber)));
  if (!f) return nullptr;
  s_current = f;
  return f;
}

Fiber* psx_fiber_current() { return s_current; }

namespace {
// getcontext "returns twice" as far as the compiler knows; keeping it in a frame of its own keeps
// the caller's locals out of that.
__attribute__((noinline)) int capture_context(ucontext_t* uc) { return getcontext(uc); }
}  // namespace

Fiber* psx_fiber_create(uint64_t stack_size, FiberEntryFn entry, void* arg) {
  if (stack_size < kFiberMinStack) stack_size = kFiberMinStack;
  Fiber* f = static_cast<Fiber*>(std::calloc(1, sizeof(Fiber)));
  if (!f) return nullptr;
  f->stack = static_cast<uint8_t*>(std::malloc(stack_size));
  if (!f->stack || capture_context(&f->context) != 0) {
    std::free(f->stack);
    std::free(f);
    return nullptr;
  }
  f->entry = entry;
  f->arg = arg;
  f->context.uc_stack.ss_sp = f->stack;
  f->context.uc_stack.ss_size = stack_size;
  f->context.uc_link = nullptr;
  f->san_stack_bottom = f->stack;
  f->san_stack_size = stack_size;
  const uintptr_t p = reinterpret_cast<uintptr_t>(f);
  makecontext(&f->context, reinterpret_cast<void (*)()>(psx_fiber_entry), 2,
              uint32_t(uint64_t(p) >> 32), uint32_t(p & 0xFFFFFFFFu));
  return f;
}

void psx_fiber_switch(Fiber* to) {
  if (!to || to == s_current) return;
  Fiber* from = s_current;
  s_current = to;
  s_previous = from;
  void* fake = san_switch_begin(to);
  swapcontext(&from->context, &to->context);
  san_switch_end(fake);
}

void psx_fiber_delete(Fiber* fiber) {
  if (!fiber) return;
  std::free(fiber->stack);
  std::free(fiber);
}

uint64_t psx_fiber_stack_size(const Fiber* fiber) {
  return fiber && fiber->stack ? fiber->context.uc_stack.ss_size : 0;
}
