// Render passes in the geometry state, driven by guest routines of our own through COP2 on the
// real interpreter and GTE: what a pass writes (registers, depth statistics, NCLIP state, the
// screen-vertex table, the vertex cache) is gone when the outermost pass ends, and only then.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "gte_routine.h"
#include "core/bus.h"
#include "geometry/geom_pass.h"
#include "geometry/gte.h"
#include "geometry/pgxp.h"
#include "geometry/widescreen_perspective.h"
#include "geometry/widescreen_sites.h"

namespace {

using namespace gte_routine;

// Routines are poked at kCode plus a multiple of 0x1000, so the guest's, the pass's and the
// reading one do not overlap each other or the output at kOut.
constexpr uint32_t kCode = 0x80030000;
constexpr uint32_t kOut = 0x80060000;

// Words 0-31 are the data registers and 32-63 the control registers, so [14] is SXY2 and [32 + 7]
// is TRZ. The routine issues no GTE command, so a view can be taken between steps without adding a
// projection to the statistics.
std::vector<uint32_t> guest_view(CpuContext* ctx) {
  EXPECT_TRUE(run(ctx, kCode + 0x2000, read_all(kOut)));
  std::vector<uint32_t> words(64);
  for (uint32_t i = 0; i < 64; ++i) words[i] = bus_read32(kOut + 4 * i);
  return words;
}

// The 16-bit casts keep a negative x from spreading its sign bits into the y half.
uint32_t packed(int x, int y) { return uint32_t(uint16_t(x)) | uint32_t(uint16_t(y)) << 16; }

class GeomPass : public ::testing::Test {
 protected:
  void SetUp() override {
    guest_machine_reset(&ctx);
    gte_set_dome(1, 16, 9);  // far vertices are widened, so every projection counts its depth
    // Drops depths counted earlier, so that the projection below is the only one on record.
    gte_take_depth_stats(nullptr, nullptr, nullptr, nullptr);
    // The guest's own frame: one vertex near (180, 130), SZ3 1000.
    ASSERT_TRUE(run(&ctx, kCode, load_and_run(camera_and_vertex(100, 50), {kRtps})));
    own_sxy = ctx.gte_data[14];
  }
  void TearDown() override { gte_perspective_reset(); }
  // What a pass does: another camera distance and vertex, two projections and a NCLIP.
  void pass_work() {
    std::vector<Reg> regs = camera_and_vertex(-300, 10);
    // Registers load in list order, so these override the camera's TRZ of 1000 and halve R11.
    // Before any widening the vertex lands near x = 160 - 150 / 10 = 145, away from the guest's
    // 180.
    regs.push_back({true, 7, 2000});
    regs.push_back({true, 0, 0x0800});
    ASSERT_TRUE(run(&ctx, kCode + 0x1000, load_and_run(regs, {kRtps, kRtps, kNclip})));
  }
  CpuContext ctx{};
  uint32_t own_sxy = 0;
};

TEST_F(GeomPass, OutermostEndGivesTheGuestItsRegistersAndStatistics) {
  const std::vector<uint32_t> own = guest_view(&ctx);
  // Kept outside ctx, so the register comparison cannot cover it.
  const uint32_t call_site = gte_call_site;
  EXPECT_EQ(own[14], own_sxy) << "SXY2 of the guest's projection";
  EXPECT_EQ(ws_render_pass_sites(), 0);

  geom_pass_begin(&ctx);
  EXPECT_EQ(ws_render_pass_sites(), 1) << "site hooks answer during a pass";
  pass_work();
  const std::vector<uint32_t> in_pass = guest_view(&ctx);
  // Shows that the pass really changed the registers; otherwise the final comparison would hold
  // even if nothing were restored.
  EXPECT_NE(in_pass[14], own[14]);
  EXPECT_NE(in_pass[32 + 7], own[32 + 7]);

  // A nested pass changes more; its end restores nothing.
  geom_pass_begin(&ctx);
  EXPECT_EQ(geom_pass_depth(), 2);
  // Sets H and IR1 but issues no command, so SXY2 must still be the outer pass's afterwards.
  ASSERT_TRUE(run(&ctx, kCode + 0x3000, load_and_run({{true, 26, 77}, {false, 9, 0x123}}, {})));
  geom_pass_end(&ctx);
  EXPECT_EQ(geom_pass_depth(), 1);
  const std::vector<uint32_t> after_inner = guest_view(&ctx);
  EXPECT_EQ(after_inner[32 + 26], 77u) << "an inner end keeps the pass's values";
  EXPECT_EQ(after_inner[14], in_pass[14]);
  EXPECT_EQ(ws_render_pass_sites(), 1);

  geom_pass_end(&ctx);
  EXPECT_EQ(geom_pass_depth(), 0);
  EXPECT_EQ(guest_view(&ctx), own) << "the guest reads its own registers again";
  EXPECT_EQ(ws_render_pass_sites(), 0);
  EXPECT_EQ(gte_call_site, call_site);
  int32_t lo = 0, hi = 0;
  uint32_t n = 0, far = 0;
  // The pass projected twice at depth 2000; had those counted, n would be 3 and hi 2000.
  gte_take_depth_stats(&lo, &hi, &n, &far);
  EXPECT_EQ(n, 1u) << "only the guest's own projection counts";
  EXPECT_EQ(lo, 1000);
  EXPECT_EQ(hi, 1000);

  // An end without a pass changes nothing.
  geom_pass_end(&ctx);
  // The depth must stop at 0, or the next begin would not count as the outermost.
  EXPECT_EQ(geom_pass_depth(), 0);
  EXPECT_EQ(guest_view(&ctx), own);
}

TEST_F(GeomPass, NclipCountersComeBack) {
  ws_set_precise_nclip(1);
  ws_set_margin_override(8);
  // Three projections fill the whole SXY queue, so NCLIP works on projected vertices only. This
  // NCLIP runs before the counters are read, so the end must bring back these values, not zero.
  ASSERT_TRUE(run(&ctx, kCode, load_and_run(camera_and_vertex(100, 50), {kRtps, kRtps, kRtps, kNclip})));
  uint64_t hits0, fallbacks0, dis0;
  nclip_get_counters(&hits0, &fallbacks0, &dis0);
  geom_pass_begin(&ctx);
  pass_work();
  uint64_t hits, fallbacks, dis;
  nclip_get_counters(&hits, &fallbacks, &dis);
  // Only the sum is checked, as the test does not depend on which of the two counters the NCLIP
  // raised.
  EXPECT_EQ(hits + fallbacks, hits0 + fallbacks0 + 1) << "the pass's NCLIP was counted";
  geom_pass_end(&ctx);
  nclip_get_counters(&hits, &fallbacks, &dis);
  EXPECT_EQ(hits, hits0);
  EXPECT_EQ(fallbacks, fallbacks0);
  EXPECT_EQ(dis, dis0);
  ws_set_margin_override(-1);
  ws_set_precise_nclip(0);
}

TEST_F(GeomPass, ScreenTableAndVertexCacheForgetThePass) {
  set_geometry_correction(1);
  vertex_cache_enable(1);
  ASSERT_TRUE(get_geometry_correction());
  ASSERT_TRUE(vertex_cache_allocated());
  // Projects again because the vertex from SetUp came before the table and the cache were switched
  // on.
  ASSERT_TRUE(run(&ctx, kCode, load_and_run(camera_and_vertex(100, 50), {kRtps})));
  const uint32_t mine = ctx.gte_data[14];
  int32_t x16 = 0, y16 = 0;
  ASSERT_EQ(screen_table_peek(mine, &x16, &y16), 1);
  const int32_t own_x16 = x16, own_y16 = y16;
  PgxpCacheRecord own[2]{};
  ASSERT_EQ(vertex_cache_lookup(mine, own), 1);
  const uint32_t stamp = screen_table_stamp();

  geom_pass_begin(&ctx);
  // The same pixel again from twice as far away, then a new one.
  ASSERT_TRUE(run(&ctx, kCode + 0x1000,
                  load_and_run({{true, 7, 2000}, {false, 0, packed(200, 99)}, {false, 1, 0}},
                               {kRtps})));
  // Depth 2000 halves the scale: x is 200 / 10 = 20 right of centre, like the guest's 100 / 5, and
  // y is 99 / 10 = 9.9 against 10. The lookups below need both to end on the same whole pixel.
  ASSERT_EQ(ctx.gte_data[14], mine);
  pass_work();
  const uint32_t theirs = ctx.gte_data[14];
  ASSERT_NE(theirs, mine);
  PgxpCacheRecord seen[2]{};
  EXPECT_EQ(screen_table_peek(theirs, &x16, &y16), 1) << "the pass's vertex is in the table";
  EXPECT_EQ(vertex_cache_lookup(theirs, seen), 1);
  EXPECT_EQ(vertex_cache_lookup(mine, seen), 2) << "a second source at the guest's pixel";
  geom_pass_end(&ctx);

  EXPECT_EQ(screen_table_peek(theirs, &x16, &y16), 0) << "the pass's vertex is gone";
  EXPECT_EQ(vertex_cache_lookup(theirs, seen), 0);
  // The earlier peek at the pass's vertex overwrote x16 and y16, so they are read afresh before
  // the comparison.
  ASSERT_EQ(screen_table_peek(mine, &x16, &y16), 1);
  EXPECT_EQ(x16, own_x16);
  EXPECT_EQ(y16, own_y16);
  PgxpCacheRecord after[2]{};
  // Back from two records to one, and it must be the guest's: the end takes out the pass's source
  // without emptying the pixel.
  ASSERT_EQ(vertex_cache_lookup(mine, after), 1);
  EXPECT_EQ(after[0].hash, own[0].hash);
  EXPECT_EQ(after[0].z, own[0].z);
  EXPECT_EQ(screen_table_stamp(), stamp);
  vertex_cache_enable(0);
  set_geometry_correction(0);
}

// Any nonzero setting reads back as 1, as 5 does here. The last call leaves the flag off again for
// other tests in the process.
TEST(GeomLocalView, FlagFollowsTheSetter) {
  EXPECT_EQ(geom_local_view(), 0);
  geom_set_local_view(5);
  EXPECT_EQ(geom_local_view(), 1);
  geom_set_local_view(0);
  EXPECT_EQ(geom_local_view(), 0);
}

}  // namespace
