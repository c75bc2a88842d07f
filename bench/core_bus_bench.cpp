// Store-path micro-benchmark: the common guest RAM store (outside the kernel area, into a page
// without marks, no recorder armed) through the context's write callback, as translated code
// issues it. Prints nanoseconds per store for word, halfword and byte stores, and for the
// inline word load for comparison.
#include <chrono>
#include <cstdio>

#include "clock/cost.h"
#include "clock/sched.h"
#include "core/bus.h"
#include "core/contract.h"
#include "core/cpu_context.h"

static CpuContext s_ctx;

template <typename F>
static double ns_per_op(uint32_t count, F&& op) {
  auto t0 = std::chrono::steady_clock::now();
  for (uint32_t i = 0; i < count; ++i) op(i);
  auto t1 = std::chrono::steady_clock::now();
  return std::chrono::duration<double, std::nano>(t1 - t0).count() / count;
}

int main() {
  cpu_context_init(&s_ctx);
  set_current_cpu_context(&s_ctx);
  bus_set_status_register_ref(&s_ctx.cop0[kCop0Status]);
  g_sched.deadline = ~0ull >> 1;
  g_cycle_scale.factor = 0x10000;
  CpuContext* ctx = &s_ctx;
  const uint32_t n = 50'000'000;
  // 64 KiB window above the kernel area, walked word by word.
  auto addr = [](uint32_t i) { return 0x80100000u + ((i * 4) & 0xFFFF); };
  ns_per_op(n / 10, [&](uint32_t i) { ctx->write32(addr(i), i); });  // warm-up
  double w32 = ns_per_op(n, [&](uint32_t i) {
    guest_store_pc = 0x80012340;
    ctx->write32(addr(i), i);
  });
  double w16 = ns_per_op(n, [&](uint32_t i) {
    guest_store_pc = 0x80012340;
    ctx->write16(addr(i) + 2, i);
  });
  double w8 = ns_per_op(n, [&](uint32_t i) {
    guest_store_pc = 0x80012340;
    ctx->write8(addr(i) + 1, i);
  });
  // Baseline: the same loop storing straight into host memory through a call that cannot be
  // inlined, to separate the loop and call cost from the bus work.
  static void (*volatile raw_store)(uint32_t, uint32_t) = [](uint32_t a, uint32_t v) {
    __builtin_memcpy(bus_ram_base() + (a & 0x1FFFFC), &v, 4);
  };
  double base = ns_per_op(n, [&](uint32_t i) { raw_store(addr(i), i); });
  volatile uint32_t sink = 0;
  double l32 = ns_per_op(n, [&](uint32_t i) { sink = sink + load32_fast(ctx, addr(i), 9, 1u << 4); });
  std::printf("core_bus_bench: RAM store32 %.2f ns/store, store16 %.2f ns/store, store8 %.2f ns/store\n",
              w32, w16, w8);
  std::printf("core_bus_bench: baseline indirect host store %.2f ns/store\n", base);
  std::printf("core_bus_bench: load32_fast %.2f ns/load (with load-delay bookkeeping)\n", l32);
  std::printf("core_bus_bench: stores counted %llu\n", (unsigned long long)g_bus_counters.stores);
  return 0;
}
