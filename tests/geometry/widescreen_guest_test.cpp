// Our RTPT guest scene (tests/guest/ws_scene.S) under the widescreen modes, run by the interpreter
// through the real bus, clock and GTE.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "clock/dma.h"
#include "clock/mdec.h"
#include "core/cpu_context.h"
#include "core/guest_runner.h"
#include "core/interp.h"
#include "geometry/gte.h"
#include "geometry/widescreen.h"
#include "geometry/widescreen_perspective.h"
#include "geometry/widescreen_tags.h"
#include "gpu/gpu.h"
#include "gpu/gpu_introspect.h"
#include "gpu/renderer.h"
#include "gpu/ws_place.h"
#include "support/test_support.h"

namespace {

int16_t sx(uint32_t sxy) { return static_cast<int16_t>(sxy & 0xFFFF); }

class WidescreenScene : public ::testing::Test {
 protected:
  void SetUp() override {
    ws_sites_reset();
    ws_mode_reset();
    ws_frame_state_reset();
    gte_perspective_reset();
  }
  void TearDown() override {
    ws_sites_reset();
    ws_mode_reset();
    gte_perspective_reset();
  }
  // Runs the scene on a freshly powered machine; the projected x of its three vertices. With
  // `mdec_frame` the MDEC decodes just before the program starts.
  static void run(int16_t out[3], bool mdec_frame = false) {
    run_program("ws_scene.exe", mdec_frame);
    for (int i = 0; i < 3; ++i) out[i] = sx(guest_mailbox(static_cast<uint32_t>(i)));
  }
  // A 320 x 240 picture is shown while the program runs.
  static void run_program(const char* name, bool mdec_frame = false) {
    CpuContext ctx{};
    GuestRun r{};
    std::string error;
    guest_machine_reset(&ctx);
    dma_reset();
    mdec_init();
    renderer_select(kRendererSoftware);
    gpu_reset(1);
    gpu_gp1_write(0x08000001u);
    gpu_gp1_write(0x06000000u | 0x260u | ((0x260u + 8u * 318u) << 12));
    gpu_gp1_write(0x07000000u | 16u | (256u << 10));
    gpu_gp1_write(0x03000000u);
    if (mdec_frame) mdec_note_colour_decode();
    ASSERT_TRUE(guest_load_exe(&ctx, corvael_test::guest_path(name), &r, &error)) << error;
    guest_run(&ctx, &r);
    ASSERT_EQ(g_interp.abort.count, 0u) << std::hex << g_interp.abort.pc;
  }
  // Mode 1 at 16:9 as the host sets it up for a gameplay title.
  static void squash_title() {
    gte_set_squash_ratio(16, 9);
    ws_set_mode(16, 9, 0, 0, 1);
    ws_set_full_2d(1);
  }
};

// q = 1/2: vertices at x -200, 100 and 300 land at 60, 210 and 310 around the centre 160.
constexpr int16_t kPlain[3] = {60, 210, 310};
// Three quarters of each offset from the centre, truncated toward zero in 16.16.
constexpr int16_t kSquashed[3] = {85, 197, 272};

TEST_F(WidescreenScene, ModeOneSquashesEveryXAroundTheCentreAndAnMdecFrameStaysUnsquashed) {
  int16_t x[3];
  run(x);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(x[i], kPlain[i]) << "widescreen off, vertex " << i;
  const int32_t plain_winding = static_cast<int32_t>(guest_mailbox(4));

  squash_title();
  gpu_set_frame_number(100);
  run(x);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(x[i], kSquashed[i]) << "vertex " << i;
  // The winding the game culls by keeps its sign (a quarter less area).
  const int32_t winding = static_cast<int32_t>(guest_mailbox(4));
  EXPECT_LT(plain_winding, 0);
  EXPECT_LT(winding, 0);
  EXPECT_GT(winding, plain_winding);

  // A frame in which the MDEC decoded: full-motion video stays 4:3.
  gpu_set_frame_number(101);
  run(x, true);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(x[i], kPlain[i]) << "MDEC frame, vertex " << i;
}

TEST_F(WidescreenScene, DomeCallSiteIsTheCallersJalAndExemptsItsVertices) {
  squash_title();
  gpu_set_frame_number(200);
  int16_t x[3];
  run(x);
  const uint32_t call = guest_mailbox(3);
  EXPECT_EQ(gte_call_site, call + 8) << "the return address of the routine that ran RTPT";
  gte_set_dome_call_sites(&call, 1);
  run(x);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(x[i], kPlain[i]) << "exempt call site, vertex " << i;

  // The dome probe records that call site for far vertices.
  gte_set_dome_call_sites(nullptr, 0);
  gte_set_dome_probe(1, 0x100);
  run(x);
  uint32_t sites[4], counts[4];
  int32_t maxima[4];
  ASSERT_EQ(gte_read_dome_probe(sites, counts, maxima, 4), 1);
  EXPECT_EQ(sites[0], call + 8);
  EXPECT_EQ(counts[0], 3u);
  EXPECT_EQ(maxima[0], 0x200);
}

TEST_F(WidescreenScene, InterpreterSiteRowsFollowTheMargin) {
  run_program("ws_sites.exe");
  const uint32_t neg = guest_mailbox(0), beq = guest_mailbox(1);
  struct Expect { int32_t neg; uint32_t branch, slti, lone; };
  auto results = [] {
    return Expect{static_cast<int32_t>(guest_mailbox(4)), guest_mailbox(5), guest_mailbox(6), guest_mailbox(7)};
  };
  Expect e = results();
  EXPECT_EQ(e.neg, -10);
  EXPECT_EQ(e.branch, 1u);
  EXPECT_EQ(e.slti, 0u);
  EXPECT_EQ(e.lone, 0u);

  // Mode 2 at 16:9 over 320 columns: M = 53.
  ws_set_negsub_sites(&neg, 1);
  ws_set_branch_site_lists(nullptr, 0, nullptr, 0, &beq, 1);
  ws_set_auto_sites(1, 0);
  ws_set_full_2d(1);
  ws_set_mode(16, 9, 0, 0, 2);
  run_program("ws_sites.exe");
  ASSERT_EQ(ws_hud_margin(), 53);
  e = results();
  EXPECT_EQ(e.neg, -63);
  EXPECT_EQ(e.branch, 2u) << "the kept branch falls through";
  EXPECT_EQ(e.slti, 1u) << "330 < 320 + 53 next to the height compare";
  EXPECT_EQ(e.lone, 0u) << "no height compare within 512 bytes";

  // Suspended sites: every row is vanilla again.
  ws_suspend_sites(1);
  run_program("ws_sites.exe");
  e = results();
  EXPECT_EQ(e.neg, -10);
  EXPECT_EQ(e.branch, 1u);
  EXPECT_EQ(e.slti, 0u);
  EXPECT_EQ(e.lone, 0u);
}

// The picture as 15-bit VRAM over the 320 x 240 display area.
std::vector<uint16_t> shown_vram() {
  std::vector<uint16_t> v;
  for (uint32_t y = 0; y < 240; ++y)
    for (uint32_t x = 0; x < 320; ++x) v.push_back(gpu_peek_vram_pixel(x, y));
  return v;
}

// Our widened frame end to end: the game's own clip test (a listed BLTZ and SLTI 320) keeps the
// objects of the side areas, the HUD rectangle moves 53 pixels outward and the backdrop covers
// the whole wide buffer; listing the sites changes nothing while widescreen is off.
TEST_F(WidescreenScene, WideFrameKeepsSideObjectsMovesTheHudAndWidensTheBackdrop) {
  run_program("ws_wide_scene.exe");
  EXPECT_EQ(guest_mailbox(3), 1u) << "only the object at 150 is on the 4:3 picture";
  const std::vector<uint16_t> plain = shown_vram();
  const uint32_t hud = guest_mailbox(0), bltz = guest_mailbox(1), slti = guest_mailbox(2);
  ws_set_branch_site_lists(&bltz, 1, nullptr, 0, nullptr, 0);
  ws_set_site_lists(nullptr, 0, &slti, 1, nullptr, 0);
  ws_set_left_hud_range(hud, hud + 4);
  run_program("ws_wide_scene.exe");
  EXPECT_EQ(guest_mailbox(3), 1u);
  EXPECT_TRUE(shown_vram() == plain) << "sites listed, widescreen off: the same picture";

  ws_set_full_2d(1);
  ws_set_mode(16, 9, 0, 0, 2);
  run_program("ws_wide_scene.exe");
  ASSERT_EQ(ws_hud_margin(), 53);
  EXPECT_EQ(guest_mailbox(3), 3u) << "-30 and 340 kept by the widened test, 400 still culled";
  std::vector<uint32_t> wide(426u * 512u);
  int w = 0, h = 0;
  ASSERT_EQ(renderer_wide_dump_full(wide.data(), static_cast<int>(wide.size()), &w, &h, 0), 426 * 512);
  ASSERT_EQ(w, 426);
  auto at = [&](int x, int y) { return wide[static_cast<size_t>(y) * 426u + static_cast<size_t>(x)] & 0xFFFFFFu; };
  const uint32_t backdrop = at(0, 0), green = 0x00FF00u, white = 0xFFFFFFu;
  EXPECT_NE(backdrop, 0u);
  EXPECT_EQ(at(425, 239), backdrop) << "the backdrop spans -53..372";
  // Objects at guest x -38, 142 and 332 land 53 columns in.
  for (int x : {15, 30, 195, 385, 400}) EXPECT_EQ(at(x, 108), green) << x;
  for (int x : {14, 31, 410}) EXPECT_EQ(at(x, 108), backdrop) << x;
  // The HUD rectangle at 10 moved to -43: columns 10..29, not 63..82.
  for (int x : {10, 29}) EXPECT_EQ(at(x, 208), white) << x;
  for (int x : {30, 63, 82}) EXPECT_EQ(at(x, 208), backdrop) << x;
  ws_set_left_hud_range(0, 0);
}

}  // namespace
