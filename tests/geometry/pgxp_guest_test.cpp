// Precision tracking of guest code run by the interpreter: the CPU hooks on our own programs, and
// a mesh projected with RTPT whose GP0 packet vertices are looked up as the GPU side does.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "core/bus.h"
#include "core/cpu_context.h"
#include "core/guest_runner.h"
#include "core/interp.h"
#include "geometry/gte.h"
#include "geometry/pgxp.h"

namespace {

constexpr uint32_t kBuf = 0x80180000u;

PgxpPeek peek(uint32_t word) {
  PgxpPeek p{};
  EXPECT_TRUE(pgxp_peek(0, kBuf + 4 * word, &p)) << word;
  return p;
}

void tracking_on(bool cpu_mode, bool projection) {
  pgxp_alloc_shadow(1);
  pgxp_set_cpu_mode(cpu_mode);
  pgxp_set_projection_correction(projection);
  pgxp_bump_epoch();
}

TEST(PgxpGuest, HookCases) {
  tracking_on(false, true);
  CpuContext ctx{};
  GuestRun run{};
  std::string error;
  ASSERT_TRUE(guest_run_exe(&ctx, "pgxp_hooks.exe", &run, &error)) << error;
  EXPECT_EQ(g_interp.abort.count, 0u) << std::hex << g_interp.abort.pc;

  // 0: SWC2 of the projected vertex: both halves, depth and projection.
  const PgxpPeek a = peek(0);
  ASSERT_EQ(a.live, 1);
  EXPECT_EQ(a.flags, kPgxpLow | kPgxpHigh | kPgxpDepth | kPgxpProjection);
  EXPECT_EQ(a.z, 1000);
  EXPECT_EQ(a.value, bus_read32(kBuf));
  EXPECT_EQ(a.x16 >> 16, (int16_t)(a.value & 0xFFFF));
  EXPECT_NE(a.x16 & 0xFFFF, 0);  // a sub-pixel part survived

  struct Case {
    uint32_t word;
    uint16_t flags;
    const char* what;
  } cases[] = {
      {1, kPgxpLow, "SW then SB into the high half: the low half stays precise"},
      {2, kPgxpHigh, "LH of the high half of a low-only record"},
      {3, 0, "LB"},
      {4, 0, "LBU"},
      {5, 0, "partial LWL"},
      {7, 0, "CFC2 without CPU mode"},
      {8, 0, "ADDU of two registers without CPU mode"},
  };
  for (const Case& c : cases) {
    const PgxpPeek p = peek(c.word);
    EXPECT_EQ(p.live, 1) << c.what;
    EXPECT_EQ(p.flags, c.flags) << c.what;
    EXPECT_EQ(p.value, bus_read32(kBuf + 4 * c.word)) << c.what;
  }
  EXPECT_EQ(peek(1).x16, a.x16);
  EXPECT_EQ(peek(1).z, 0);
  EXPECT_EQ(peek(2).x16, 0);
  for (uint32_t w : {6u, 10u}) {  // ADDIU 0 and LW/SW keep the whole record
    const PgxpPeek p = peek(w);
    EXPECT_EQ(p.flags, a.flags) << w;
    EXPECT_EQ(p.x16, a.x16) << w;
    EXPECT_EQ(p.y16, a.y16) << w;
    EXPECT_EQ(p.z, a.z) << w;
  }
  EXPECT_EQ(peek(9).live, 0);  // partial SWL kills the record
  pgxp_set_projection_correction(0);
}

// CPU mode: the sum of two precise registers is precise in both halves.
TEST(PgxpGuest, CpuModeAddsPreciseHalves) {
  tracking_on(true, false);
  CpuContext ctx{};
  GuestRun run{};
  std::string error;
  ASSERT_TRUE(guest_run_exe(&ctx, "pgxp_hooks.exe", &run, &error)) << error;
  const PgxpPeek a = peek(0), sum = peek(8);
  ASSERT_EQ(a.live, 1);
  EXPECT_EQ(sum.live, 1);
  EXPECT_EQ(sum.flags, kPgxpLow | kPgxpHigh);  // both operands had a depth: none is taken over
  EXPECT_EQ(sum.x16, 2 * a.x16);
  EXPECT_EQ(sum.y16, 2 * a.y16);
  EXPECT_EQ(peek(7).flags, 0);  // CFC2 of H, set from an integer register: no precise half
  pgxp_set_cpu_mode(0);
}

// The GTE's perspective sums for one vertex, computed here from the documented division.
struct Expect {
  int64_t x, y;
  uint16_t z;
};
Expect project(const int16_t rt[9], const int32_t tr[3], uint32_t h, int32_t ofx, int32_t ofy, const int16_t v[3]) {
  int64_t s[3];
  for (int n = 0; n < 3; ++n)
    s[n] = (int64_t)tr[n] * 0x1000 + (int64_t)rt[3 * n] * v[0] + (int64_t)rt[3 * n + 1] * v[1] + (int64_t)rt[3 * n + 2] * v[2];
  auto clamp = [](int64_t v, int64_t lo, int64_t hi) { return v < lo ? lo : v > hi ? hi : v; };
  const int64_t ir1 = clamp(s[0] >> 12, -0x8000, 0x7FFF), ir2 = clamp(s[1] >> 12, -0x8000, 0x7FFF);
  const uint32_t sz3 = (uint32_t)clamp(s[2] >> 12, 0, 0xFFFF);
  uint64_t q = 0x1FFFF;
  if (h < sz3 * 2) {
    const uint8_t* unr = gte_unr_table();
    const uint32_t z = (uint32_t)__builtin_clz(sz3) - 16;
    const uint64_t n = (uint64_t)h << z;
    int64_t d = (int64_t)(sz3 << z);
    const int64_t u = (int64_t)unr[(d - 0x7FC0) >> 7] + 0x101;
    d = (0x2000080 - d * u) >> 8;
    d = (0x80 + d * u) >> 8;
    q = std::min<uint64_t>(0x1FFFF, (n * (uint64_t)d + 0x8000) >> 16);
  }
  return {(int64_t)q * ir1 + ofx, (int64_t)q * ir2 + ofy, (uint16_t)sz3};
}

TEST(PgxpGuest, MeshPacketsLookUpPrecise) {
  tracking_on(false, false);
  pgxp_set_tolerance(1.0f);  // every sub-pixel part within one unit of the integer counts
  pgxp_set_position_fallback(1);
  CpuContext ctx{};
  GuestRun run{};
  std::string error;
  ASSERT_TRUE(guest_run_exe(&ctx, "pgxp_mesh.exe", &run, &error)) << error;
  EXPECT_EQ(g_interp.abort.count, 0u) << std::hex << g_interp.abort.pc;
  const uint32_t packets = guest_mailbox(0);
  ASSERT_EQ(packets, 4u);

  // The mesh of tests/guest/pgxp_mesh.c.
  const int16_t rt[9] = {3547, 0, 2048, 205, 4091, -120, -2048, 100, 3547};
  const int32_t tr[3] = {5, -3, 1800};
  const int32_t ofx = (160 << 16) | 0x1234, ofy = (120 << 16) | 0x8765;
  const int16_t grid[4][3] = {{-300, -200, 0}, {300, -200, 50}, {-300, 200, -60}, {300, 200, 120}};
  const uint8_t tris[4][3] = {{0, 1, 2}, {1, 3, 2}, {0, 3, 1}, {2, 3, 0}};
  PgxpStats before;
  pgxp_get_stats(&before);
  for (uint32_t t = 0; t < packets; ++t) {
    const uint32_t base = kBuf + 16 * t;
    EXPECT_EQ(bus_read32(base) >> 24, 0x20u);
    for (int i = 0; i < 3; ++i) {
      const uint32_t addr = base + 4 + 4 * i;
      const uint32_t w = bus_read32(addr);
      const int32_t x = (int32_t)(w << 21) >> 21, y = (int32_t)((w >> 16) << 21) >> 21;
      int32_t x16, y16;
      uint16_t z;
      ASSERT_EQ(pgxp_lookup_vertex(addr, w, x, y, &x16, &y16, &z), 2) << "triangle " << t << " vertex " << i;
      const Expect e = project(rt, tr, 300, ofx, ofy, grid[tris[t][i]]);
      EXPECT_EQ(x16, e.x) << t << "/" << i;
      EXPECT_EQ(y16, e.y) << t << "/" << i;
      EXPECT_EQ(z, e.z) << t << "/" << i;
    }
  }
  PgxpStats after;
  pgxp_get_stats(&after);
  EXPECT_EQ(after.dataflow_hit - before.dataflow_hit, 3u * packets);

  // A word rewritten behind the hooks' back is a mismatch and is not used.
  const uint32_t addr = kBuf + 4, old = bus_read32(addr);
  ctx.write32(addr, old + 1);
  int32_t x16, y16;
  uint16_t z;
  const uint32_t w = old + 1;
  EXPECT_EQ(pgxp_lookup_vertex(addr, w, (int32_t)(w << 21) >> 21, (int32_t)((w >> 16) << 21) >> 21, &x16, &y16, &z),
            0);
  pgxp_get_stats(&before);
  EXPECT_EQ(before.value_mismatch - after.value_mismatch, 1u);
  pgxp_set_tolerance(0.5f);
}

}  // namespace
