// Cost of charging one instruction's cycle through the batched path of the clock, as translated
// code and the interpreter do for every instruction: batches of up to 64 cycles, a flush and a
// deadline compare per batch, and a device catch-up every 16,384 cycles.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "clock/sched.h"
#include "clock/timers.h"

namespace {

double run(uint64_t charges, uint32_t ratio) {
  sched_clock_reset();
  timers_reset();
  sched_irq_init();
  sched_set_clock_ratio(ratio);
  sched_set_ratio_batch(1);
  sched_next_deadline();
  const auto t0 = std::chrono::steady_clock::now();
  for (uint64_t i = 0; i < charges; i++) sched_cycles_charge(1);
  const auto t1 = std::chrono::steady_clock::now();
  sched_fold();
  const double ns = std::chrono::duration<double, std::nano>(t1 - t0).count();
  return ns / double(charges);
}

}  // namespace

int main(int argc, char** argv) {
  const uint64_t charges = argc > 1 ? std::strtoull(argv[1], nullptr, 0) : 200000000ull;
  run(charges / 10, 1);  // warm-up
  const double ratio1 = run(charges, 1);
  const uint64_t clock1 = g_sched.base;
  const double ratio3 = run(charges, 3);
  std::printf("clock_charge_bench: %llu charges of 1 cycle\n", (unsigned long long)charges);
  std::printf("  ratio 1: %.3f ns per charge (clock reached %llu)\n", ratio1,
              (unsigned long long)clock1);
  std::printf("  ratio 3, batched: %.3f ns per charge (clock reached %llu)\n", ratio3,
              (unsigned long long)g_sched.base);
  return 0;
}
