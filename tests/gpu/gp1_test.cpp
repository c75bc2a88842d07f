// GP1 control port, GPUSTAT, GPUREAD, renderer selection and the VRAM dirty map.
#include <gtest/gtest.h>

#include "clock/sched.h"
#include "core/start_notes.h"
#include "gpu/soft_renderer.h"
#include "gpu/vram_dirty.h"
#include "gpu_fixture.h"

// The back ends' tables, null when a back end is not linked into this program.
extern const RendererOps* gl_get_ops_table() __attribute__((weak));
extern const RendererOps* vk_get_ops_table() __attribute__((weak));

TEST_F(GpuFrontEnd, StatusAfterResetAndDisplayRanges) {
  gpu_reset(0);
  // Display off (23), ready for commands (26) and DMA blocks (28), bit 13 set while not
  // interlaced; everything else 0.
  EXPECT_EQ(gpu_read_status(), 0x14802000u);
  EXPECT_EQ(g_gpu.h_display_x1, 512u);
  EXPECT_EQ(g_gpu.h_display_x2, 3072u);
  EXPECT_EQ(g_gpu.v_display_y1, 16u);
  EXPECT_EQ(g_gpu.v_display_y2, 256u);
  gpu_gp1_write(0x03000000u);                 // display on
  gpu_gp1_write(0x04000002u);                 // DMA direction 2
  gpu_gp1_write(0x08000000u | 0x3Fu | 0x40u); // hres 3, vres, PAL, 24-bit, interlace, 368 mode
  const uint32_t s = gpu_read_status();
  EXPECT_EQ(s & (1u << 23), 0u);
  EXPECT_EQ((s >> 29) & 3, 2u);
  EXPECT_EQ((s >> 25) & 1, 1u);
  EXPECT_EQ((s >> 16) & 0x3F, 0x3Fu);  // hres2, hres1 (2 bits), vres, PAL, 24-bit
  EXPECT_EQ((s >> 22) & 1, 1u);
  EXPECT_EQ(s & (1u << 13), 0u);  // interlaced, field 0
  gpu_gp1_write(0xC0000000u);  // bits 30-31 ignored: a reset
  EXPECT_EQ(gpu_read_status(), 0x14802000u);
}

TEST_F(GpuFrontEnd, ReadyBitsWhileCollectingAndDrawing) {
  constexpr uint32_t kCmd = 1u << 26, kDma = 1u << 28;
  auto ready = [] { return gpu_read_status() & (kCmd | kDma); };
  g_sched.base = 1000;
  EXPECT_EQ(ready(), kCmd | kDma);
  send({0x02000000u, 0});  // a fill waiting for its size: no command taken, DMA blocks are
  EXPECT_EQ(ready(), kDma);
  send({(128u << 16) | 128u});  // 16,384 pixels at eight a GPU clock, rows and setup: about 1,540 cycles
  EXPECT_EQ(ready(), kDma);     // drawing with nothing behind it
  send({0x02000000u, 0});       // the next fill's words wait behind it
  EXPECT_EQ(ready(), 0u);
  send({(1u << 16) | 16u});     // and then the whole fill, to start when the first is done
  EXPECT_EQ(ready(), 0u);
  g_sched.base += 1500;
  EXPECT_EQ(ready(), 0u);
  g_sched.base += 100;
  EXPECT_EQ(ready(), kCmd | kDma);
  send({0x20000000u, xy(0, 0)});  // a polygon drops the DMA request at its command word
  EXPECT_EQ(ready(), 0u);
  send({xy(1, 0), xy(0, 1)});
  g_sched.base += 100;
  EXPECT_EQ(ready(), kCmd | kDma);
  send({0xA0000000u, 0, (1u << 16) | 2u});  // CPU-to-VRAM data phase: only DMA blocks
  EXPECT_EQ(ready(), kDma);
  send({0x11111111u});
  EXPECT_EQ(ready(), kCmd | kDma);
  // Direction 2 mirrors bit 28 in bit 25, direction 3 bit 27; a reset ends the drawing.
  gpu_gp1_write(0x04000002u);
  send({0x02000000u, 0, (64u << 16) | 64u});
  EXPECT_NE(gpu_read_status() & (1u << 25), 0u);
  send({0x02000000u});
  EXPECT_EQ(gpu_read_status() & (1u << 25), 0u);
  send({0, (1u << 16) | 1u});
  gpu_gp1_write(0x04000003u);
  EXPECT_EQ(gpu_read_status() & (1u << 25), 0u);
  send({0xC0000000u, 0, (1u << 16) | 1u});
  EXPECT_NE(gpu_read_status() & (1u << 25), 0u);
  gpu_gp1_write(0x00000000u);
  EXPECT_EQ(ready(), kCmd | kDma);
  g_sched.base = 0;
}

TEST_F(GpuFrontEnd, InformationRequestsLatchGpuread) {
  send({0xE2012345u, 0xE3000000u | (5u << 10) | 7u, 0xE5000000u | (0x7FFu << 11) | 0x3u});
  struct Case { uint32_t word, latch; } cases[] = {
      {0x10000002u, 0x12345u}, {0x10000003u, (5u << 10) | 7u}, {0x10000005u, (0x7FFu << 11) | 3u},
      {0x10000007u, 2u}, {0x10000006u, 2u}, {0x1000000Fu, 2u}, {0x10000008u, 0u}};
  for (const auto& c : cases) {
    gpu_gp1_write(c.word);
    EXPECT_EQ(gpu_read_data(), c.latch) << std::hex << c.word;
  }
}

TEST_F(GpuFrontEnd, Gp1CommandsWithoutEffectAreTaken) {
  // VRAM size, the internal and unused commands, the older revision's VRAM size, and their
  // mirrors 40h-FFh: none ends the run or changes the status.
  const uint32_t before = gpu_read_status();
  for (uint32_t w : {0x09000001u, 0x09FFFFFFu, 0x0A000000u, 0x0B0007FFu, 0x0F000000u, 0x20000504u, 0x3F000000u,
                     0x49000001u, 0xE0000000u})
    gpu_gp1_write(w);
  EXPECT_EQ(g_fatal_message, "");
  EXPECT_EQ(gpu_read_status(), before);
}

TEST_F(GpuFrontEnd, GpureadStreamsATransfer) {
  uint16_t* vram = get_vram_shadow();
  vram[2 * 1024 + 4] = 0x1111;
  vram[2 * 1024 + 5] = 0x2222;
  vram[2 * 1024 + 6] = 0x3333;
  send({0xC0000000u, (2u << 16) | 4u, (1u << 16) | 3u});
  EXPECT_NE(gpu_read_status() & (1u << 27), 0u);
  EXPECT_EQ(gpu_read_data(), 0x22221111u);
  EXPECT_EQ(gpu_read_data(), 0x00003333u);
  EXPECT_EQ(gpu_read_status() & (1u << 27), 0u);
  EXPECT_EQ(gpu_read_data(), 0x00003333u);  // the latch
}

TEST_F(GpuFrontEnd, Gp0ResetClosesAnOpenUpload) {
  send({0xA0000000u, 0, (2u << 16) | 2u, 0x11111111u});
  g_recorded.clear();
  gpu_gp1_write(0x01000000u);
  EXPECT_EQ(g_gpu.gp0_state, kGp0Idle);
  ASSERT_EQ(recorded("hd_upload").size(), 1u);
  EXPECT_EQ(recorded("hd_upload")[0].args[0], 0);
}

TEST_F(GpuFrontEnd, DisplayAreaHistoryKeepsFourDistinct) {
  g_gpu.display_area_history_count = 0;
  for (int i = 0; i < 5; ++i) gpu_gp1_write(0x05000000u | 64u);
  EXPECT_EQ(g_gpu.display_area_history_count, 1u);
  for (uint32_t x : {1u, 2u, 3u, 4u, 5u}) gpu_gp1_write(0x05000000u | x);
  EXPECT_EQ(g_gpu.display_area_history_count, 4u);
  EXPECT_EQ(g_gpu.display_area_history[0], 2u);
  EXPECT_EQ(g_gpu.display_area_history[3], 5u);
}

TEST_F(GpuFrontEnd, VerticalRangeSettlesA24BitDisplay) {
  gpu_gp1_write(0x08000010u);                    // 24-bit
  gpu_gp1_write(0x07000000u | (256u << 10) | 16u);
  EXPECT_EQ(g_gpu.v_display_height, 240u);
  EXPECT_EQ(g_gpu.display_settle_count, 0);
  g_gpu.rgb24_column_watermark = 700;
  gpu_gp1_write(0x07000000u | (240u << 10) | 16u);  // height changes
  EXPECT_EQ(g_gpu.display_settle_count, 3);
  EXPECT_EQ(g_gpu.rgb24_column_watermark, 0u);
  gpu_gp1_write(0x07000000u | (16u << 10) | 16u);   // empty range keeps the height
  EXPECT_EQ(g_gpu.v_display_height, 224u);
}

// A back end whose table is linked in is installed by name; one that has none falls back to the
// software table with one line.
TEST(RendererSelect, InstallsLinkedTablesAndFallsBackToSoftware) {
  struct {
    int id;
    const RendererOps* (*getter)();
    const char* name;
  } cases[] = {{1, gl_get_ops_table, "opengl"}, {2, vk_get_ops_table, "vulkan"}};
  for (const auto& c : cases) {
    testing::internal::CaptureStdout();
    renderer_select(c.id);
    const std::string out = testing::internal::GetCapturedStdout();
    const RendererOps* table = c.getter ? c.getter() : nullptr;
    if (table) {
      // The installed table is a diagnostic line (--verbose); the fallback below always says so.
      EXPECT_EQ(out, start_notes() ? std::string("corvael: renderer = ") + c.name + " (" + table->name + ")\n" : "");
      EXPECT_EQ(renderer_get_id(), c.id);
      EXPECT_EQ(renderer_current(), table);
    } else {
      EXPECT_EQ(out, std::string("corvael: renderer = ") + c.name +
                         " requested but unavailable \u2014 falling back to software\n");
      EXPECT_EQ(renderer_get_id(), 0);
      EXPECT_STREQ(renderer_current()->name, "software");
    }
  }
  testing::internal::CaptureStdout();
  renderer_select(7);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(renderer_get_id(), 0);
}

TEST(RendererSelect, SoftwareTableLeavesOnlyItsOptionalSlotsNull) {
  const void* const* slots = reinterpret_cast<const void* const*>(&g_soft_renderer_ops);
  for (int i = 0; i < 45; ++i) {
    const bool optional = i >= 41 && i <= 43;
    EXPECT_EQ(slots[i] == nullptr, optional) << "slot " << i;
  }
  renderer_select(0);
  EXPECT_EQ(renderer_has_wide_display(), 1);
  renderer_hd_upload_begin(0, 0, 1, 1);
}

TEST(VramDirty, MapFollowsWritesWhileOn) {
  vram_dirty_enable(0);
  EXPECT_EQ(vram_dirty_count(), 512);
  EXPECT_EQ(vram_dirty_any(), 1);
  vram_dirty_clear();  // off: nothing changes
  EXPECT_EQ(vram_dirty_count(), 512);

  renderer_select(0);
  gpu_reset(1);
  vram_dirty_enable(1);
  vram_dirty_clear();
  EXPECT_EQ(vram_dirty_count(), 0);
  EXPECT_EQ(vram_dirty_any(), 0);
  // GP0 fill of 16 lines from line 510: lines 510, 511, 0-13.
  gpu_gp0_write(0x02000000u);
  gpu_gp0_write((510u << 16) | 0u);
  gpu_gp0_write((16u << 16) | 16u);
  EXPECT_EQ(vram_dirty_count(), 16);
  const uint64_t* bits = vram_dirty_bits();
  EXPECT_EQ(bits[0], 0x3FFFull);
  EXPECT_EQ(bits[7], 0xC000000000000000ull);

  vram_dirty_clear();
  vram_dirty_mark_rect(0, 100, 4, 512);
  EXPECT_EQ(vram_dirty_count(), 512);
  vram_dirty_clear();
  // A CPU-to-VRAM pixel marks its line.
  for (uint32_t w : {0xA0000000u, (300u << 16) | 5u, (1u << 16) | 2u, 0x12341234u}) gpu_gp0_write(w);
  EXPECT_EQ(vram_dirty_count(), 1);
  vram_dirty_enable(0);
}

TEST(VramDirty, VerifySwitchIsReadOnce) {
  struct Case { const char* value; int on; } cases[] = {{"0", 0}, {"", 0}, {"1", 1}, {"yes", 1}, {nullptr, 0}};
  for (const auto& c : cases) {
    if (c.value) setenv("PSX_NET_VRAM_DIRTY_VERIFY", c.value, 1); else unsetenv("PSX_NET_VRAM_DIRTY_VERIFY");
    vram_dirty_verify_reset_cache();
    EXPECT_EQ(vram_dirty_verify_enabled(), c.on) << (c.value ? c.value : "(unset)");
  }
  setenv("PSX_NET_VRAM_DIRTY_VERIFY", "1", 1);
  EXPECT_EQ(vram_dirty_verify_enabled(), 0);  // cached from the last read
  unsetenv("PSX_NET_VRAM_DIRTY_VERIFY");
}
