// Our RTPT guest scene (tests/guest/ws_scene.S) under the widescreen modes, run by the interpreter
// through the real bus, clock and GTE.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "clock/dma.h"
#include "clock/mdec.h"
#include "core/cpu_context.h"
#include "core/guest_runner.h"
#include "core/interp.h"
#include "geometry/gte.h"
#include "geometry/widescreen.h"
#include "geometry/widescreen_perspective.h"
#include "gpu/gpu.h"
#include "gpu/gpu_introspect.h"
#include "gpu/renderer.h"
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
    CpuContext ctx{};
    GuestRun r{};
    std::string error;
    guest_machine_reset(&ctx);
    dma_reset();
    mdec_init();
    renderer_select(kRendererSoftware);
    gpu_reset(1);
    if (mdec_frame) mdec_note_colour_decode();
    ASSERT_TRUE(guest_load_exe(&ctx, corvael_test::guest_path("ws_scene.exe"), &r, &error)) << error;
    guest_run(&ctx, &r);
    ASSERT_EQ(g_interp.abort.count, 0u) << std::hex << g_interp.abort.pc;
    for (int i = 0; i < 3; ++i) out[i] = sx(guest_mailbox(static_cast<uint32_t>(i)));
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

}  // namespace
