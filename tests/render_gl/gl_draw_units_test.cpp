// The drawing helpers that need no GL: seam expansion and weights, lines as quads, sampling
// bounds, the far-fill test and depth-clear rule, the switches and their clamps, the HD admission
// rule and the coherence ring.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "gpu/soft_renderer.h"
#include "render_gl/gl_backend.h"
#include "render_gl/gl_draw.h"
#include "render_gl/gl_oversize.h"
#include "render_gl/gl_pgxp.h"
#include "render_gl/gl_programs.h"

namespace {

// Each edge moves outward by the distance and the new corners are where the moved edges meet. The
// hypotenuse x + y = 10 shifts to x + y = 11.414, so at y = -1 its corner lands at x = 12.414.
TEST(GlSeam, ExpandsTheRightTriangleByOnePixel) {
  float x[3] = {0, 10, 0}, y[3] = {0, 0, 10}, m[3][3];
  // The counter is global and other tests raise it too, so only the difference is checked.
  const uint64_t before = g_gl_pgxp.seam_expansions;
  ASSERT_EQ(gl_seam_expand(x, y, m, 1.0f), 1);
  EXPECT_NEAR(x[0], -1.0f, 1e-4f);
  EXPECT_NEAR(y[0], -1.0f, 1e-4f);
  EXPECT_NEAR(x[1], 12.414f, 1e-3f);
  EXPECT_NEAR(y[1], -1.0f, 1e-4f);
  EXPECT_NEAR(x[2], -1.0f, 1e-4f);
  EXPECT_NEAR(y[2], 12.414f, 1e-3f);
  // Row i of m holds the weights of new corner i over the three old corners. Corner (-1, -1) gives
  // -1/10 for old corners 1 and 2, which leaves 1.2 for corner 0.
  EXPECT_NEAR(m[0][0], 1.2f, 1e-5f);
  EXPECT_NEAR(m[0][1], -0.1f, 1e-5f);
  EXPECT_NEAR(m[0][2], -0.1f, 1e-5f);
  // Weights that sum to 1 keep an attribute that is equal at all three corners unchanged after
  // expansion.
  for (auto& row : m) EXPECT_NEAR(row[0] + row[1] + row[2], 1.0f, 1e-5f);
  EXPECT_EQ(g_gl_pgxp.seam_expansions, before + 1);
  // The same triangle wound the other way moves outward too.
  float xr[3] = {0, 0, 10}, yr[3] = {0, 10, 0};
  ASSERT_EQ(gl_seam_expand(xr, yr, m, 1.0f), 1);
  EXPECT_NEAR(xr[0], -1.0f, 1e-4f);
  EXPECT_NEAR(yr[2], -1.0f, 1e-4f);
}

TEST(GlSeam, LeavesDegenerateTrianglesAndZeroDistanceAlone) {
  float m[3][3];
  float x[3] = {0, 5, 10}, y[3] = {0, 5, 10};
  EXPECT_EQ(gl_seam_expand(x, y, m, 1.0f), 0);
  EXPECT_EQ(x[1], 5.0f);
  float x2[3] = {0, 10, 0}, y2[3] = {0, 0, 10};
  EXPECT_EQ(gl_seam_expand(x2, y2, m, 0.0f), 0);
  // The area counts, not just exact collinearity: this triangle is 0.000001 wide and 10 high, and
  // it is refused like a flat one.
  float x3[3] = {0, 0.000001f, 0}, y3[3] = {0, 0, 10};
  EXPECT_EQ(gl_seam_expand(x3, y3, m, 1.0f), 0);
}

TEST(GlSeam, NarrowCornerIsCappedAtTwiceTheDistance) {
  // A sliver: the corner at vertex 0 is far below 41 degrees.
  float x[3] = {0, 100, 100}, y[3] = {0, 0, 5}, m[3][3];
  ASSERT_EQ(gl_seam_expand(x, y, m, 1.0f), 1);
  // Without the cap this corner of about 2.9 degrees would shoot out by roughly 40 pixels. The 45
  // degree corners of the right triangle move about 2.61 pixels uncapped, so the limit is not a
  // plain maximum of twice the distance for every corner.
  const float dx = x[0] - 0.0f, dy = y[0] - 0.0f;
  EXPECT_NEAR(dx * dx + dy * dy, 4.0f, 1e-3f);
}

TEST(GlSeam, WidthFollowsModeAndScale) {
  // There is no fixture here, so both globals are saved and put back by hand. The checks between
  // are EXPECT, which lets the restore run even when one fails.
  const int scale = g_glb.vram_scale, seam = g_gl_pgxp.seam;
  g_gl_pgxp.seam = 1;
  g_glb.vram_scale = 1;
  // Mode 1 gives no widening at scale 1, but one render pixel, 1/4, at scale 4. Mode 2 doubles
  // that to 0.5.
  EXPECT_EQ(gl_seam_width(), 0.0f);
  g_glb.vram_scale = 4;
  EXPECT_FLOAT_EQ(gl_seam_width(), 0.25f);
  g_gl_pgxp.seam = 2;
  EXPECT_FLOAT_EQ(gl_seam_width(), 0.5f);
  g_gl_pgxp.seam = 0;
  EXPECT_EQ(gl_seam_width(), 0.0f);
  g_glb.vram_scale = scale;
  g_gl_pgxp.seam = seam;
}

TEST(GlSeam, PerspectiveWeightsAreRederivedAndClamped) {
  float x[3] = {0, 10, 0}, y[3] = {0, 0, 10}, m[3][3];
  ASSERT_EQ(gl_seam_expand(x, y, m, 1.0f), 1);
  // Equal weights must survive the expansion, because each row of m sums to 1.
  float w[3] = {2, 2, 2};
  gl_rederive_persp_weights(m, w);
  for (float v : w) EXPECT_NEAR(v, 2.0f, 1e-5f);
  // s tiny: the weight would be huge and is clamped.
  const float id[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
  // The identity matrix mixes nothing, so only the clamp to the range 1 to 65535 can change a
  // value: 1e6 drops to 65535, 0.5 rises to 1 and 3 passes through.
  float big[3] = {1e6f, 0.5f, 3.0f};
  gl_rederive_persp_weights(id, big);
  EXPECT_EQ(big[0], 65535.0f);
  EXPECT_EQ(big[1], 1.0f);
  EXPECT_FLOAT_EQ(big[2], 3.0f);
}

// A null or empty text gives the default, and numbers outside the allowed range are pulled to its
// nearest end: a tolerance of 0.9 becomes 0.5, a seam of -3 becomes 0.
TEST(GlSettings, EnvironmentTexts) {
  EXPECT_EQ(gl_parse_seam_px(nullptr), 1.0f);
  EXPECT_EQ(gl_parse_seam_px(""), 1.0f);
  EXPECT_EQ(gl_parse_seam_px("-3"), 0.0f);
  EXPECT_EQ(gl_parse_seam_px("2.5"), 2.5f);
  EXPECT_FLOAT_EQ(gl_parse_depth_tol(nullptr), 0.02f);
  EXPECT_EQ(gl_parse_depth_tol("0.9"), 0.5f);
  EXPECT_EQ(gl_parse_depth_tol("-1"), 0.0f);
  EXPECT_EQ(gl_parse_depth_near(nullptr), 1024.0f);
  EXPECT_EQ(gl_parse_depth_near("2000"), 2000.0f);
}

// Only the first colour component varies, which tags each output vertex with the line end it was
// built from.
GlFlatVertex fv(float x, float y, float r) { return GlFlatVertex{{x, y}, {r, 0, 0, 0}}; }

// The quad covers whole pixels, both end pixels included: a line from x = 0 to x = 10 spans 0 to
// 11 and is 1 high. Direction must not change the box, and a single point still yields a 1 by 1
// square.
TEST(GlLines, BecomeQuadsHalfAPixelPastEachEnd) {
  struct Case {
    const char* what;
    float x0, y0, x1, y1;
    float min_x, min_y, max_x, max_y;
  };
  const Case cases[] = {
      {"horizontal", 0, 0, 10, 0, 0, 0, 11, 1},
      {"horizontal, drawn backwards", 10, 0, 0, 0, 0, 0, 11, 1},
      {"vertical", 0, 0, 0, 10, 0, 0, 1, 11},
      {"a point", 3, 4, 3, 4, 3, 4, 4, 5},
  };
  for (const Case& c : cases) {
    GlFlatVertex out[6];
    gl_line_to_quad(fv(c.x0, c.y0, 0.25f), fv(c.x1, c.y1, 0.75f), out);
    // The limits start beyond any coordinate in the table, so the first vertex replaces them.
    float lx = 1e9f, ly = 1e9f, hx = -1e9f, hy = -1e9f;
    for (const GlFlatVertex& v : out) {
      lx = std::min(lx, v.pos[0]), ly = std::min(ly, v.pos[1]);
      hx = std::max(hx, v.pos[0]), hy = std::max(hy, v.pos[1]);
    }
    EXPECT_FLOAT_EQ(lx, c.min_x) << c.what;
    EXPECT_FLOAT_EQ(ly, c.min_y) << c.what;
    EXPECT_FLOAT_EQ(hx, c.max_x) << c.what;
    EXPECT_FLOAT_EQ(hy, c.max_y) << c.what;
    // Vertices 0, 2 and 4 carry the start's attributes, 1, 3 and 5 the end's.
    for (int i = 0; i < 6; ++i) EXPECT_EQ(out[i].col[0], i % 2 ? 0.75f : 0.25f) << c.what;
  }
}

// Bounds are inclusive texel numbers. With u running 0 to 16 over 16 pixels the last texel sampled
// is 15, so the upper bound drops by one. A mirrored run 16 to 0 is shifted by one to 17 to 1 and
// bounded by 1 to 16.
TEST(GlBounds, TriangleSamplingBounds) {
  struct Case {
    const char* what;
    int x[3], y[3], u[3], v[3];
    int weights;
    int u_after[3];
    GlSampleBounds bounds;
  };
  const Case cases[] = {
      {"u grows with x: upper bound pulled in",
       {0, 16, 0}, {0, 0, 16}, {0, 16, 0}, {0, 0, 0}, 0, {0, 16, 0}, {0, 0, 15, 0}},
      {"mirrored: lower bound 1, every u + 1",
       {0, 16, 0}, {0, 0, 16}, {16, 0, 16}, {0, 0, 0}, 0, {17, 1, 17}, {1, 0, 16, 0}},
      {"u along both axes: unadjusted",
       {0, 16, 0}, {0, 0, 16}, {0, 16, 8}, {0, 0, 0}, 0, {0, 16, 8}, {0, 0, 16, 0}},
      {"u 250-260 crosses a page: whole page",
       {0, 16, 0}, {0, 0, 16}, {250, 260, 250}, {0, 0, 0}, 0, {250, 260, 250}, {0, 0, 255, 0}},
      {"u 10-20 growing with x",
       {0, 16, 0}, {0, 0, 16}, {10, 20, 10}, {0, 0, 0}, 0, {10, 20, 10}, {10, 0, 19, 0}},
      {"perspective weights: unadjusted",
       {0, 16, 0}, {0, 0, 16}, {0, 16, 0}, {0, 0, 0}, 1, {0, 16, 0}, {0, 0, 16, 0}},
      {"degenerate: unadjusted",
       {0, 8, 16}, {0, 8, 16}, {0, 16, 32}, {0, 0, 0}, 0, {0, 16, 32}, {0, 0, 32, 0}},
  };
  for (const Case& c : cases) {
    // The call may rewrite u and v in place, so it works on copies and the table stays constant.
    int u[3] = {c.u[0], c.u[1], c.u[2]}, v[3] = {c.v[0], c.v[1], c.v[2]};
    const GlSampleBounds b = gl_triangle_bounds(c.x, c.y, u, v, c.weights);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(u[i], c.u_after[i]) << c.what;
    EXPECT_EQ(b.u0, c.bounds.u0) << c.what;
    EXPECT_EQ(b.u1, c.bounds.u1) << c.what;
    EXPECT_EQ(b.v0, c.bounds.v0) << c.what;
    EXPECT_EQ(b.v1, c.bounds.v1) << c.what;
  }
}

// The same rule as for triangles, one axis at a time: a mirrored 40 to 8 becomes 41 to 9 with
// inclusive limits 9 to 40, while a forward 0 to 16 keeps its ends and is limited to 0 to 15.
TEST(GlBounds, MirroredSpriteSamplesFromUPlusOne) {
  int u0 = 40, u1 = 8, lo, hi;
  gl_sprite_axis(&u0, &u1, &lo, &hi);
  EXPECT_EQ(u0, 41);
  EXPECT_EQ(u1, 9);
  EXPECT_EQ(lo, 9);
  EXPECT_EQ(hi, 40);
  int a = 0, b = 16;
  gl_sprite_axis(&a, &b, &lo, &hi);
  EXPECT_EQ(a, 0);
  EXPECT_EQ(b, 16);
  EXPECT_EQ(lo, 0);
  EXPECT_EQ(hi, 15);
}

// Copies both global state structures before each test and restores them afterwards, even after a
// failed ASSERT, so tests can write the fields freely. Settings kept outside these two structures
// are not restored.
class GlDepthRules : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = g_gl_pgxp;
    prim_ = g_gl_prim;
  }
  void TearDown() override {
    g_gl_pgxp = saved_;
    g_gl_prim = prim_;
  }
  GlPgxpState saved_;
  GlPrimitiveState prim_;
};

TEST_F(GlDepthRules, FarFillNeedsDepthOnOpaqueAndEveryDepthPastTheThreshold) {
  set_pgxp_depth(1);
  g_gl_prim.precise_valid = 1;
  g_gl_prim.depths_valid = 1;
  // The threshold is inclusive: 1024 still counts as far and 1023.9 does not. One near vertex is
  // enough to reject the whole primitive.
  g_gl_prim.depths[0] = 1500, g_gl_prim.depths[1] = 1600, g_gl_prim.depths[2] = 1024;
  EXPECT_EQ(gl_is_far_fill(-1), 1);
  EXPECT_EQ(gl_is_far_fill(0), 0) << "semi-transparent";
  g_gl_prim.depths[2] = 1023.9f;
  EXPECT_EQ(gl_is_far_fill(-1), 0);
  g_gl_prim.depths[2] = 2000;
  g_gl_prim.precise_valid = 0;
  EXPECT_EQ(gl_is_far_fill(-1), 0) << "no precise vertices";
  g_gl_prim.precise_valid = 1;
  set_pgxp_depth(0);
  EXPECT_EQ(gl_is_far_fill(-1), 0) << "depth off";
}

TEST_F(GlDepthRules, MeanDepthJumpClearsBeforeTheThirdPrimitive) {
  // A pending request would cause a clear for another reason, so it is dropped first. Starting
  // from a mean of 0, the rises are 1000, 2000 and 5000, and only the last exceeds 4096.
  set_pgxp_depth_threshold(4096.0f);
  g_gl_pgxp.clear_request = 0;
  g_gl_pgxp.depth_in_use = 1;
  g_gl_pgxp.last_mean = 0.0f;
  const uint64_t clears = g_gl_pgxp.depth_clears, by3 = g_gl_pgxp.clears_by_reason[3], fills = g_gl_pgxp.far_fills;
  const float means[3] = {1000, 3000, 8000};
  uint64_t after[3];
  for (int i = 0; i < 3; ++i) {
    // Three equal depths make the mean exactly the chosen value.
    const float z[3] = {means[i], means[i], means[i]};
    gl_depth_clear_step(z);
    after[i] = g_gl_pgxp.depth_clears - clears;
  }
  EXPECT_EQ(after[0], 0u);
  EXPECT_EQ(after[1], 0u);
  EXPECT_EQ(after[2], 1u);
  EXPECT_EQ(g_gl_pgxp.clears_by_reason[3], by3 + 1);
  EXPECT_EQ(g_gl_pgxp.far_fills, fills + 3);
  // Falling depths never clear by this rule; a threshold of 0 turns it off.
  for (float m : {7000.0f, 1000.0f}) {
    const float z[3] = {m, m, m};
    gl_depth_clear_step(z);
  }
  set_pgxp_depth_threshold(0.0f);
  for (float m : {1000.0f, 90000.0f}) {
    const float z[3] = {m, m, m};
    gl_depth_clear_step(z);
  }
  EXPECT_EQ(g_gl_pgxp.depth_clears - clears, 1u);
}

TEST_F(GlDepthRules, SwitchingDepthRequestsAClearThatWaitsForAFarFill) {
  g_gl_pgxp.clear_request = 0;
  // The setter only records the request and its reason, 0. The next clear step carries it out,
  // counts it under that reason and resets the request.
  set_pgxp_depth(0);
  EXPECT_EQ(g_gl_pgxp.clear_request, 1);
  EXPECT_EQ(g_gl_pgxp.clear_reason, 0);
  const uint64_t reason0 = g_gl_pgxp.clears_by_reason[0];
  const float z[3] = {2000, 2000, 2000};
  gl_depth_clear_step(z);
  EXPECT_EQ(g_gl_pgxp.clear_request, 0);
  EXPECT_EQ(g_gl_pgxp.clears_by_reason[0], reason0 + 1);
  uint64_t a = 0, b = 0, c = 0;
  pgxp_render_stats(&a, &b, &c);
  EXPECT_EQ(a, g_gl_pgxp.far_fills);
  EXPECT_EQ(b, g_gl_pgxp.depth_clears);
  // Null outputs must be accepted, since a caller may want none of the counts.
  pgxp_render_stats(nullptr, nullptr, nullptr);
}

TEST_F(GlDepthRules, SwitchClamps) {
  // An out-of-range mode falls back to 0 instead of being clamped to 2, whereas the seam setter
  // clamps to the range 0 to 2.
  post_aa(3);
  EXPECT_EQ(get_post_aa(), 0);
  EXPECT_EQ(post_aa(2), 1);
  EXPECT_EQ(get_post_aa(), 2);
  EXPECT_EQ(set_pgxp_seam(-5), 0);
  EXPECT_EQ(set_pgxp_seam(9), 2);
  set_pgxp_depth(0);
  set_pgxp_color_perspective(0);
  // With depth and colour perspective off, the seam alone must keep the combined test at 1.
  set_pgxp_seam(1);
  EXPECT_EQ(gl_pgxp_any(), 1);
  set_pgxp_seam(0);
  EXPECT_EQ(gl_pgxp_any(), 0);
  EXPECT_EQ(set_pgxp_color_perspective(5), 1);
  EXPECT_EQ(gl_get_pgxp_color_perspective(), 1);
  EXPECT_EQ(set_texture_window_batching(7), 1);
  EXPECT_EQ(set_wide_fast(0), 0);
  EXPECT_EQ(gl_post_aa_gpu_us(), 0.0f);
}

TEST_F(GlDepthRules, TriangleLogFollowsItsSwitchFile) {
  // The variable has to be set before the test program runs, and the test deletes the files it
  // names.
  const char* path = std::getenv("PSX_PGXP_TRI_LOG");
  ASSERT_NE(path, nullptr);
  const std::string on = std::string(path) + ".on";
  std::remove(on.c_str());
  std::remove(path);
  EXPECT_EQ(gl_tri_log_file(), nullptr) << "no switch file";
  // The temporary stream closes at the end of this statement, so the switch file exists before the
  // next call looks for it.
  std::ofstream(on).put('\n');
  ASSERT_NE(gl_tri_log_file(), nullptr);
  // A pending request forces a clear in the step below, which is what writes the C line.
  g_gl_pgxp.clear_request = 1;
  g_gl_pgxp.clear_reason = 2;
  const float z[3] = {2000, 2000, 2000};
  gl_depth_clear_step(z);
  std::remove(on.c_str());
  // This call closes the log, so it has to come before the file is read back; until then the line
  // could still sit in a buffer.
  EXPECT_EQ(gl_tri_log_file(), nullptr) << "switched off: the log is closed";
  std::stringstream text;
  text << std::ifstream(path).rdbuf();
  EXPECT_EQ(text.str(), "C\n");
  std::remove(path);
}

TEST(GlHdCache, AdmissionTreatsALimitOfZeroAsNoLimit) {
  // Only one pixel exists behind this pointer, so the admission rule must decide from the sizes
  // alone. 8192 x 4096 x 4 bytes is exactly 128 MiB, and the row pitch must equal width times 4.
  static const uint32_t pixel = 0;
  EXPECT_EQ(gl_hd_admits(&pixel, 8192, 4096, 8192 * 4, 64, 64, 8192), 1) << "exactly 128 MiB";
  EXPECT_EQ(gl_hd_admits(&pixel, 8192, 4097, 8192 * 4, 64, 64, 8192), 0) << "over 128 MiB";
  EXPECT_EQ(gl_hd_admits(&pixel, 8192, 4096, 8192 * 4, 64, 64, 4096), 0) << "above the GPU limit";
  EXPECT_EQ(gl_hd_admits(&pixel, 256, 256, 1024, 64, 64, 0), 1) << "no GPU limit";
  EXPECT_EQ(gl_hd_admits(&pixel, 256, 256, 1028, 64, 64, 0), 0) << "padded rows";
  EXPECT_EQ(gl_hd_admits(nullptr, 256, 256, 1024, 64, 64, 0), 0);
  EXPECT_EQ(gl_hd_admits(&pixel, 256, 256, 1024, 0, 64, 0), 0);
}

TEST(GlCoherence, RingKeepsTheLast65536Events) {
  const uint64_t start = coh_total();
  // Ten events more than the ring holds, so the oldest ones are overwritten.
  for (int i = 0; i < 65536 + 10; ++i) gl_coh_log(5, i & 1023, 0, 1, 2);
  const uint64_t total = coh_total();
  EXPECT_EQ(total, start + 65546);
  GlCohEvent e{};
  // Events are numbered from 0, so the total is the number of the next, unwritten one. Readable
  // numbers run from total - 65536 to total - 1.
  EXPECT_EQ(coh_get(total, &e), 0);
  EXPECT_EQ(coh_get(total - 65536 - 1, &e), 0) << "overwritten";
  ASSERT_EQ(coh_get(total - 1, &e), 1);
  EXPECT_EQ(e.kind, 5);
  // The last event has i = 65545, and 65545 & 1023 is 9.
  EXPECT_EQ(e.x0, (65546 - 1) & 1023);
  EXPECT_EQ(coh_get(total - 65536, &e), 1);
  EXPECT_STREQ(gl_coh_kind_name(5), "draw");
  EXPECT_STREQ(gl_coh_kind_name(0), "?");
  EXPECT_STREQ(gl_coh_kind_name(12), "?");
}

}  // namespace

// ---- Projected oversize polygons ----------------------------------------------------------------

namespace {

struct ProjectedCase {
  const char* name;
  // Each vertex holds x and y already multiplied by w, then w, u and v. With w = 2, an x of -200
  // therefore lies at -100 on screen, left of the bound at -1.
  double v[3][8];
  int want_vertices;
};

// w = 2 everywhere unless said otherwise; the box is [-1, 321] x [-1, 241].
const ProjectedCase kProjectedCases[] = {
    {"every vertex behind the near plane", {{20, 20, 0.5, 0, 0, 1, 1, 1}, {40, 20, 0.9, 9, 0, 1, 1, 1},
                                            {20, 40, 0.99, 0, 9, 1, 1, 1}}, 0},
    {"inside", {{20, 20, 2, 0, 0, 1, 1, 1}, {200, 20, 2, 90, 0, 1, 1, 1}, {20, 200, 2, 0, 90, 1, 1, 1}}, 3},
    {"crossing the left bound", {{-200, 20, 2, 0, 0, 1, 1, 1}, {200, 20, 2, 90, 0, 1, 1, 1},
                                 {200, 200, 2, 0, 90, 1, 1, 1}}, 4},
    {"entirely right of the box", {{700, 20, 2, 0, 0, 1, 1, 1}, {900, 20, 2, 9, 0, 1, 1, 1},
                                   {700, 200, 2, 0, 9, 1, 1, 1}}, 0},
    {"one vertex behind the near plane", {{20, 20, 0.5, 0, 0, 1, 1, 1}, {200, 20, 2, 90, 0, 1, 1, 1},
                                          {20, 200, 2, 0, 90, 1, 1, 1}}, 4},
};

}  // namespace

// Clipping drops what has w below 1 or falls outside the box. Cutting one corner off a triangle
// leaves two new vertices, hence the count of 4; a triangle wholly outside gives 0.
TEST(GlProjected, ClippingKeepsWhatCanBeSeen) {
  for (const ProjectedCase& c : kProjectedCases) {
    double out[kGlProjMaxVertices][kGlProjComponents];
    const int n = gl_clip_projected(c.v, -1, 321, -1, 241, out);
    ASSERT_EQ(n, c.want_vertices) << c.name;
    for (int i = 0; i < n; ++i) {
      // The small tolerance allows for rounding in vertices computed at a cut.
      EXPECT_GE(out[i][2], 1.0 - 1e-9) << c.name;
      EXPECT_GE(out[i][0] / out[i][2], -1.0 - 1e-9) << c.name << " vertex " << i;
    }
    // A count of 3 here means nothing was cut, so the input must come back exactly, without
    // rounding.
    if (n != 3) continue;
    for (int i = 0; i < 3; ++i)
      for (int k = 0; k < 8; ++k) EXPECT_EQ(out[i][k], c.v[i][k]) << c.name << " unchanged";
  }
  // The crossing case: the new vertices lie on the left bound with interpolated u.
  double out[kGlProjMaxVertices][kGlProjComponents];
  // Index 2 is the left-crossing case, so reordering the table breaks this check and the one on
  // the texture box.
  ASSERT_EQ(gl_clip_projected(kProjectedCases[2].v, -1, 321, -1, 241, out), 4);
  int on_bound = 0;
  // Both edges from vertex 0 go from x = -100 to 100 and meet the bound at -1, 0.495 of the way
  // along. On the edge to vertex 1, u is there 0.495 x 90 = 44.55.
  for (int i = 0; i < 4; ++i) on_bound += std::abs(out[i][0] / out[i][2] + 1.0) < 1e-9;
  EXPECT_EQ(on_bound, 2);
  // The texture box comes from the input vertices, not the clipped ones.
  int box[4];
  // The first two entries are the minima and the last two the maxima.
  gl_projected_uv_limits(kProjectedCases[2].v, box);
  EXPECT_EQ(box[0], 0);
  EXPECT_EQ(box[1], 0);
  EXPECT_EQ(box[2], 90);
  EXPECT_EQ(box[3], 90);
}
