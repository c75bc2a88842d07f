// Precision shadow, vertex cache, screen-vertex table, checkpoints and geometry settings through
// their entry points (the guest-code cases are in pgxp_guest_test.cpp).
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "geometry/gte.h"
#include "config/env_table.h"
#include "geometry/pgxp.h"

namespace {

constexpr uint32_t kWord = 0x80100000u;

// A record for `packed` at `address` with the given 16.16 position and depth, made the way the
// GTE makes it: a pushed screen vertex stored with SWC2.
void make_record(uint32_t address, uint32_t packed, int32_t x16, int32_t y16, uint16_t z) {
  pgxp_push_screen_xy(x16, y16, z, packed);
  pgxp_store_gte_register(address, 14);
}

int32_t sext11(uint32_t h) { return (int32_t)(h << 21) >> 21; }

class Pgxp : public ::testing::Test {
 protected:
  void SetUp() override {
    pgxp_alloc_shadow(1);
    ASSERT_TRUE(pgxp_get_active());
    pgxp_set_tolerance(0.5f);
    pgxp_set_position_fallback(1);
    pgxp_set_preserve_projection(0);
    pgxp_set_cpu_mode(0);
    pgxp_bump_epoch();
  }
  static PgxpStats stats() {
    PgxpStats s;
    pgxp_get_stats(&s);
    return s;
  }
};

TEST_F(Pgxp, EpochWrapClearsEveryTable) {
  make_record(kWord, 0x00100020, 0x200000, 0x100000, 77);
  PgxpPeek p;
  ASSERT_TRUE(pgxp_peek(0, kWord, &p));
  EXPECT_EQ(p.live, 1);
  pgxp_set_epoch(0xFFFFFFFFu);
  make_record(kWord + 4, 0x00100020, 0x200000, 0x100000, 77);
  pgxp_bump_epoch();
  EXPECT_EQ(pgxp_get_epoch(), 1u);
  ASSERT_TRUE(pgxp_peek(0, kWord + 4, &p));
  EXPECT_EQ(p.live, 0);
  EXPECT_EQ(p.value, 0u);  // cleared, not merely stale
  ASSERT_TRUE(pgxp_peek(2, 14, &p));
  EXPECT_EQ(p.value, 0u);
}

TEST_F(Pgxp, SuspendEnableResumeBumpsOnce) {
  pgxp_alloc_shadow(0);
  const uint32_t e = pgxp_get_epoch();
  pgxp_suspend();
  pgxp_alloc_shadow(1);
  EXPECT_EQ(pgxp_get_epoch(), e);
  EXPECT_FALSE(pgxp_get_active());
  pgxp_resume();
  EXPECT_EQ(pgxp_get_epoch(), e + 1);
  EXPECT_TRUE(pgxp_get_active());
  pgxp_resume();  // unpaired: nothing
  EXPECT_EQ(pgxp_get_epoch(), e + 1);
}

TEST_F(Pgxp, PushWhileSuspendedLeavesSxy) {
  pgxp_push_screen_xy(0x10000, 0x20000, 5, 0x00020001);
  pgxp_suspend();
  pgxp_push_screen_xy(0x30000, 0x40000, 6, 0x00040003);
  pgxp_resume();
  const PgxpValue v = pgxp_get_sxy(2);
  EXPECT_EQ(v.value, 0x00020001u);
  EXPECT_EQ(v.x16, 0x10000);
}

// The wrap correction, the integer test and the tolerance test of vertex lookups.
TEST_F(Pgxp, VertexLookupWordTests) {
  struct Case {
    uint32_t packed;
    int32_t x16, y16;
    float tolerance;
    int result;
    int32_t want_x16;
    const char* what;
  } cases[] = {
      {0x00100800, 2048 * 65536 + 0x4000, 16 * 65536 + 0x2000, 0.5f, 2, 0x4000, "low half 0x0800 drawn at 0"},
      {0x00100400, 1024 * 65536 + 0x4000, 16 * 65536 + 0x2000, 0.5f, 0, -1024 * 65536, "0x0400 is not corrected"},
      {0x001007FF, 2047 * 65536, 16 * 65536, 0.5f, 0, -1 * 65536, "0x07FF is not corrected"},
      {0x00100005, 5 * 65536 + 0xC000, 16 * 65536, 0.5f, 0, 5 * 65536, "0.75 past the integer: tolerance"},
      {0x00100005, 5 * 65536 + 0xC000, 16 * 65536, -1.0f, 2, 5 * 65536 + 0xC000, "negative tolerance skips it"},
      {0x00100005, 6 * 65536, 16 * 65536, -1.0f, 0, 5 * 65536, "another integer part"},
  };
  uint32_t a = kWord;
  for (const Case& c : cases) {
    pgxp_set_tolerance(c.tolerance);
    make_record(a, c.packed, c.x16, c.y16, 0);
    int32_t x16, y16;
    uint16_t z;
    const int r = pgxp_lookup_vertex(a, c.packed, sext11(c.packed & 0xFFFF), sext11(c.packed >> 16), &x16, &y16, &z);
    EXPECT_EQ(r, c.result) << c.what;
    EXPECT_EQ(x16, c.want_x16) << c.what;
    EXPECT_EQ(pgxp_has_vertex(a, c.packed, sext11(c.packed & 0xFFFF), sext11(c.packed >> 16)), c.result) << c.what;
    a += 4;
  }
}

TEST_F(Pgxp, ChangedWordIsNeverUsed) {
  make_record(kWord, 0x00300040, 0x400000 + 0x100, 0x300000 + 0x100, 9);
  const PgxpStats before = stats();
  int32_t x16, y16;
  uint16_t z;
  // A store behind the hooks' back: the word now holds another value.
  EXPECT_EQ(pgxp_lookup_vertex(kWord, 0x00300041, 0x41, 0x30, &x16, &y16, &z), 0);
  EXPECT_EQ(stats().value_mismatch, before.value_mismatch + 1);
  EXPECT_EQ(x16, 0x41 * 65536);
  // A DMA write kills the record outright.
  pgxp_track_store(kWord);
  EXPECT_EQ(pgxp_lookup_vertex(kWord, 0x00300040, 0x40, 0x30, &x16, &y16, &z), 0);
  EXPECT_EQ(x16, 0x40 * 65536);
}

TEST_F(Pgxp, DepthLookupReasons) {
  make_record(kWord, 0x00300040, 0x400000, 0x300000, 0);       // complete, no depth
  make_record(kWord + 4, 0x00300040, 0x400000, 0x300000, 12);  // complete with depth
  int32_t x16, y16;
  uint16_t z;
  const PgxpRingView before = pgxp_miss_ring_view();
  const PgxpStats s0 = stats();
  EXPECT_EQ(pgxp_lookup_depth(kWord, 0x00300040, &x16, &y16, &z), 0);
  EXPECT_EQ(stats().word_no_z, s0.word_no_z + 1);
  EXPECT_EQ(pgxp_lookup_depth(kWord + 4, 0x00300041, &x16, &y16, &z), 0);
  EXPECT_EQ(stats().word_mismatch, s0.word_mismatch + 1);
  EXPECT_EQ(pgxp_lookup_depth(kWord + 8, 0, &x16, &y16, &z), 0);
  EXPECT_EQ(stats().word_untracked, s0.word_untracked + 1);
  ASSERT_EQ(pgxp_lookup_depth(kWord + 4, 0x00300040, &x16, &y16, &z), 1);
  EXPECT_EQ(z, 12);
  const PgxpRingView after = pgxp_miss_ring_view();
  ASSERT_EQ(after.count, before.count + 3);
  const auto* ring = static_cast<const PgxpMissEntry*>(after.base);
  EXPECT_STREQ(pgxp_miss_reason_name(ring[before.count % after.capacity].reason), "no_z");
}

TEST_F(Pgxp, DebugReadsRefuseBadInput) {
  PgxpPeek p;
  EXPECT_FALSE(pgxp_peek(1, 34, &p));
  EXPECT_FALSE(pgxp_peek(2, 32, &p));
  EXPECT_FALSE(pgxp_peek(3, 0, &p));
  EXPECT_FALSE(pgxp_peek(0, 0x1F801000, &p));  // I/O ports are not tracked
  PgxpWordRecord w;
  EXPECT_FALSE(pgxp_read_word(kWord + 2, 0, &w));
  EXPECT_FALSE(pgxp_read_word(0xC0000000u, 0, &w));
  EXPECT_FALSE(pgxp_read_word(0x1F801000, 0, &w));
  EXPECT_TRUE(pgxp_read_word(kWord, 0, &w));
  PgxpSavedWord s{1, kWord, 0, pgxp_get_epoch(), {}};
  EXPECT_FALSE(pgxp_restore_word(kWord, 0, &s));  // no checkpoint open
}

TEST_F(Pgxp, CheckpointNestedRestoresOnceAndJournalsOnce) {
  make_record(kWord, 0x00300040, 0x400000, 0x300000, 3);
  pgxp_checkpoint_begin();
  pgxp_checkpoint_begin();
  make_record(kWord, 0x00500060, 0x600000, 0x500000, 4);
  make_record(kWord, 0x00700080, 0x800000, 0x700000, 5);  // written twice: journalled once
  pgxp_checkpoint_rollback();
  PgxpPeek p;
  ASSERT_TRUE(pgxp_peek(0, kWord, &p));
  EXPECT_EQ(p.value, 0x00700080u);  // inner rollback: nothing yet
  pgxp_checkpoint_rollback();
  ASSERT_TRUE(pgxp_peek(0, kWord, &p));
  EXPECT_EQ(p.value, 0x00300040u);  // the contents from before the first write
  EXPECT_EQ(p.z, 3);
  EXPECT_EQ(p.live, 1);
}

TEST_F(Pgxp, TriangleCounts) {
  const PgxpStats s0 = stats();
  for (int n : {3, 0, 1, 2}) pgxp_count_triangle(n);
  const PgxpStats s1 = stats();
  EXPECT_EQ(s1.tri_precise - s0.tri_precise, 1u);
  EXPECT_EQ(s1.tri_native - s0.tri_native, 1u);
  EXPECT_EQ(s1.tri_mixed - s0.tri_mixed, 2u);
}

// ---- vertex cache ----
GteWork cache_work() {
  GteWork w{};
  w.rt[0] = w.rt[4] = w.rt[8] = 0x1000;
  w.trz = 500;
  w.h = 300;
  return w;
}

TEST(PgxpVertexCache, CandidatesAmbiguityAndAge) {
  vertex_cache_enable(1);
  ASSERT_TRUE(vertex_cache_allocated());
  const GteWork w = cache_work();
  pgxp_host_frame(100);
  const uint32_t px = 0x00200010;
  pgxp_cache_vertex(px, 0x1234, 10, 20, 30, &w);
  pgxp_cache_vertex(px, 0x1234, 10, 20, 30, &w);  // the same vertex again
  PgxpCacheRecord out[2];
  ASSERT_EQ(vertex_cache_lookup(px, out), 1);
  EXPECT_EQ(out[0].z, 530);
  EXPECT_EQ(out[0].h, 300u);
  pgxp_cache_vertex(px, 0x1234, 10, 20, 33, &w);  // 3 units away in z
  EXPECT_EQ(vertex_cache_lookup(px, out), 2);
  for (uint32_t f = 101; f <= 104; ++f) pgxp_host_frame(f);
  EXPECT_EQ(vertex_cache_lookup(px, out), 2);  // four host frames later
  pgxp_host_frame(105);
  EXPECT_EQ(vertex_cache_lookup(px, out), 0);  // five
  pgxp_host_frame(106);
  const uint32_t py = 0x00300010;
  pgxp_cache_vertex(py, 1, 0, 0, 0, &w);
  pgxp_cache_vertex(py, 1, 0, 0, 10, &w);
  pgxp_cache_vertex(py, 1, 0, 0, 20, &w);  // a third distinct vertex
  EXPECT_EQ(vertex_cache_lookup(py, out), 0);
  pgxp_host_frame(107);
  pgxp_cache_vertex(py, 1, 0, 0, 20, &w);  // written afresh in a later frame
  EXPECT_EQ(vertex_cache_lookup(py, out), 1);
  EXPECT_EQ(vertex_cache_lookup(0x04000000, out), 0);  // y = 1024: outside the grid
  vertex_cache_enable(0);
  EXPECT_FALSE(vertex_cache_allocated());
}

// ---- screen-vertex table ----
TEST(PgxpScreenTable, NewFramePerHostFrameAndPreviousFrameLookups) {
  set_geometry_correction(1);
  ASSERT_TRUE(get_geometry_correction());
  pgxp_set_position_fallback(1);
  const uint32_t packed = 0x00140030;
  int32_t x, y;
  screen_table_capture(0x30, 0x14, 0x308000, 0x144000);
  screen_table_capture(0x30, 0x14, 0x30C000, 0x144000);  // another sub-pixel position: ambiguous
  EXPECT_EQ(screen_table_lookup(packed, &x, &y), 0);
  pgxp_host_frame(1);
  EXPECT_EQ(screen_table_lookup(packed, &x, &y), 0);  // still ambiguous (previous frame)
  screen_table_capture(0x30, 0x14, 0x308000, 0x144000);
  pgxp_host_frame(2);  // drawn in the frame after projection
  ASSERT_EQ(screen_table_lookup(packed, &x, &y), 1);
  EXPECT_EQ(x, 0x308000);
  pgxp_host_frame(3);
  EXPECT_EQ(screen_table_lookup(packed, &x, &y), 0);  // two frames old
  // Held: new frames wait for the last release.
  screen_table_capture(0x30, 0x14, 0x308000, 0x144000);
  screen_table_hold();
  screen_table_hold();
  pgxp_host_frame(4);
  pgxp_host_frame(5);
  screen_table_release();
  EXPECT_EQ(screen_table_peek(packed, &x, &y), 0);  // a held table answers nothing
  screen_table_release();
  EXPECT_EQ(screen_table_peek(packed, &x, &y), 1);  // one frame, however many were pending
  pgxp_host_frame(6);
  EXPECT_EQ(screen_table_peek(packed, &x, &y), 0);
  // The capture window is -1023..1022; lookups take -1024..1023.
  screen_table_capture(1023, 0, 1023 * 65536, 0);
  EXPECT_EQ(screen_table_peek(1023, &x, &y), 0);
}

TEST(PgxpScreenTable, CheckpointEndDiscardsWhatAPassProjected) {
  set_geometry_correction(1);
  pgxp_set_position_fallback(1);
  int32_t x, y;
  screen_table_capture(0x40, 0x14, 0x408000, 0x144000);
  screen_table_checkpoint_begin();
  screen_table_capture(0x40, 0x14, 0x40C000, 0x144000);  // would make it ambiguous
  screen_table_capture(0x41, 0x14, 0x41C000, 0x144000);
  screen_table_checkpoint_end();
  ASSERT_EQ(screen_table_peek(0x00140040, &x, &y), 1);
  EXPECT_EQ(x, 0x408000);
  EXPECT_EQ(screen_table_peek(0x00140041, &x, &y), 0);
}

// Switches the three large tables on with room left for small allocations only (the address
// space in use now plus 16 MiB) and exits with a bit per table that is on.
[[noreturn]] void switch_on_without_room() {
  unsigned long pages = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%lu", &pages) != 1) pages = 0;
    std::fclose(f);
  }
  const rlim_t room = (rlim_t)pages * 4096 + (16u << 20);
  const struct rlimit lim = {room, room};
  setrlimit(RLIMIT_AS, &lim);
  pgxp_alloc_shadow(1);
  set_geometry_correction(1);
  vertex_cache_enable(1);
  std::exit(pgxp_get_enabled() * 4 + get_geometry_correction() * 2 + vertex_cache_allocated());
}

// The large tables are allocated only when switched on; a failed allocation says so in one line.
TEST(PgxpAllocation, FailureNamesTheFeatureAndSize) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process: nothing allocated yet
  EXPECT_EXIT(switch_on_without_room(), ::testing::ExitedWithCode(0),
              "pgxp memory shadow: cannot allocate 153.0 MiB.*screen-vertex table \\(geometry correction\\): "
              "cannot allocate 64.0 MiB.*vertex cache grid: cannot allocate 48.0 MiB");
}

// ---- settings ----
struct EnvGuard {
  const char* name;
  explicit EnvGuard(const char* n, const char* v) : name(n) { setenv(n, v, 1); }
  ~EnvGuard() { unsetenv(name); }
};

GeometrySettings configured() {
  GeometrySettings s{};
  s.geometry_correction = 1;
  s.perspective_texturing = 1;
  s.pgxp_cpu_mode = 1;
  return s;
}

TEST(GeometrySettings, EnvironmentModAndDefaults) {
  {
    EnvGuard gc("PSX_GEOMETRY_CORRECTION", "0");
    EnvGuard cull("PSX_PGXP_CULLING", "1");
    pgxp_request_feature(1, 1, 1);
    GeometryReport rep;
    const GeometryDecision d = apply_geometry_settings(configured(), &rep);
    EXPECT_FALSE(d.geometry_correction);
    EXPECT_FALSE(d.culling);
    EXPECT_TRUE(d.cpu_mode);
    EXPECT_EQ(rep.env_geometry_correction, 0);
    EXPECT_EQ(rep.env_pgxp_culling, 1);
    EXPECT_EQ(rep.mod_requested, 1);
    EXPECT_EQ(pgxp_peek_feature().requested, 0);  // taken
  }
  {
    EnvGuard empty("PSX_PERSPECTIVE_TEXTURING", "");
    EXPECT_EQ(geometry_env_switch(EnvVar::PSX_PERSPECTIVE_TEXTURING), 0);
    EXPECT_EQ(geometry_env_switch(EnvVar::PSX_PGXP_CPU_MODE), -1);
  }
  GeometrySettings only = configured();
  only.pgxp_mod_only = 1;
  only.pgxp_tolerance = 3.0f;  // not set: the default holds
  only.pgxp_position_fallback = 0;
  const GeometryDecision d = apply_geometry_settings(only, nullptr);
  EXPECT_FALSE(d.geometry_correction || d.perspective_texturing || d.cpu_mode || d.culling);
  EXPECT_FLOAT_EQ(pgxp_get_tolerance(), 0.5f);
  EXPECT_EQ(pgxp_get_position_fallback(), 1);
  GeometrySettings net = configured();
  net.netplay = 1;
  pgxp_request_feature(1, 0, 1);
  const GeometryDecision n = apply_geometry_settings(net, nullptr);
  EXPECT_TRUE(n.geometry_correction);
  EXPECT_FALSE(n.culling);
  set_geometry_correction(0);
}

}  // namespace
