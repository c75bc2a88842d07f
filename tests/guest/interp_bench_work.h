/* Benchmark workload shared by the guest program interp_bench and its host build in
 * bench/interp_bench.cpp: loops, array loads and stores of all widths, calls and multiplies. */
#ifndef INTERP_BENCH_WORK_H
#define INTERP_BENCH_WORK_H

#define IB_N 256

/* Data on pages of its own, as game data is: stores into a page that holds executed code cost a
 * code-invalidation each. */
static u32 ib_a[IB_N] __attribute__((aligned(4096)));
static u16 ib_h[IB_N];
static u8 ib_b[IB_N];

static u32 ib_mix(u32 x, u32 y) { return (x ^ (y << 3)) + (y >> 2) * 5; }

static u32 ib_pass(u32 seed) {
  u32 i, acc = seed;
  for (i = 0; i < IB_N; ++i) {
    acc = acc * 1664525u + 1013904223u;
    ib_a[i] = acc;
    ib_h[i] = (u16)(acc >> 7);
    ib_b[i] = (u8)(acc >> 13);
  }
  for (i = 1; i < IB_N; ++i) {
    u32 v = ib_a[i] + ib_h[i - 1] * 3 + ib_b[i];
    if (v & 1) acc += ib_mix(v, acc);
    else acc ^= v * ib_a[i - 1];
    ib_a[i] = v;
  }
  return acc;
}

static u32 ib_run(u32 passes) {
  u32 p, acc = 1;
  for (p = 0; p < passes; ++p) acc = ib_pass(acc + p);
  return acc;
}

#endif
