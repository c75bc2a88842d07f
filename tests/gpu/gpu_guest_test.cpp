// GPUSTAT, the GPU interrupt and the accepted GP1 commands as a program of our own sees them
// through the real bus, clock and interrupt controller (tests/guest/gpu_status.c).
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "clock/dma.h"
#include "clock/mdec.h"
#include "core/cpu_context.h"
#include "core/guest_runner.h"
#include "gpu/gpu.h"
#include "gpu/gpu_state.h"
#include "gpu/renderer.h"
#include "support/test_support.h"

namespace {

constexpr uint32_t kIrq = 1u << 24, kDataRequest = 1u << 25, kCmd = 1u << 26, kDma = 1u << 28;

TEST(GpuGuest, StatusReadyBitsInterruptAndGp1) {
  CpuContext ctx{};
  GuestRun run;
  std::string error;
  ASSERT_TRUE(guest_run_exe_with_gpu(&ctx, "gpu_status.exe", &run, &error)) << error;
  EXPECT_EQ(ctx.gpr[2], 0x600Du);  // ran to its end: no GP1 command stopped it

  EXPECT_EQ(guest_mailbox(0), 0x14802000u);
  // Right after the 640 x 480 fill the GPU is still drawing (bit 28 stays set: nothing waits
  // behind the fill); later it is ready again.
  EXPECT_EQ(guest_mailbox(1) & (kCmd | kDma), kDma);
  EXPECT_GT(guest_mailbox(2), 100u);
  EXPECT_EQ(guest_mailbox(3) & (kCmd | kDma), kCmd | kDma);
  // GP0(1Fh): GPUSTAT bit 24 and I_STAT bit 1; a second request while the flag is set raises no
  // new interrupt; GP1(02h) clears the flag.
  EXPECT_EQ(guest_mailbox(4), 0u);
  EXPECT_NE(guest_mailbox(5) & kIrq, 0u);
  EXPECT_EQ(guest_mailbox(6), 2u);
  EXPECT_EQ(guest_mailbox(8), 0u);
  EXPECT_EQ(guest_mailbox(7) & kIrq, 0u);
  // GP1(09h), (0Bh), (20h), (3Fh) change nothing.
  EXPECT_EQ(guest_mailbox(9), guest_mailbox(7));
  // Bit 25 by DMA direction: 2 follows bit 28 (set while the fill draws with nothing behind it),
  // 3 follows bit 27 (no VRAM read), 1 is set (the FIFO is never full).
  EXPECT_EQ(guest_mailbox(10) & (kDataRequest | kCmd | kDma), kDataRequest | kDma);
  EXPECT_EQ(guest_mailbox(13), 0u);
  EXPECT_EQ(guest_mailbox(11) & kDataRequest, 0u);
  EXPECT_NE(guest_mailbox(12) & kDataRequest, 0u);
}

// Bit 26 stays clear while a CPU-fed or listed primitive is drawn (bit 28 stays set for a
// rectangle alone, as the console's status test reads it during the render); GP0(E1h) bit 11 is kept only while GP1(09h) bit 0 is set, and a texture page in the
// upper VRAM half then shows nothing (1 MiB console); GP1(00h) keeps the GP1(09h) setting.
TEST(GpuGuest, CommandReadyWhileDrawingAndUpperHalfTexturePages) {
  CpuContext ctx{};
  GuestRun run;
  std::string error;
  ASSERT_TRUE(guest_run_exe_with_gpu(&ctx, "gpu_ready.exe", &run, &error)) << error;
  EXPECT_EQ(ctx.gpr[2], 0x600Du);
  EXPECT_EQ(guest_mailbox(0), 0u);
  EXPECT_GT(guest_mailbox(1), 100u);
  EXPECT_LT(guest_mailbox(1), 1000000u);
  EXPECT_EQ(guest_mailbox(2), kCmd);
  EXPECT_EQ(guest_mailbox(3), 0u);
  EXPECT_GT(guest_mailbox(4), 100u);
  EXPECT_LT(guest_mailbox(4), 1000000u);
  // GPUSTAT bit 15 follows E1h bit 11 and the last attribute's, while GP1(09h) bit 0 lets it in.
  EXPECT_EQ(guest_mailbox(5), 0u);
  EXPECT_EQ(guest_mailbox(13), 0u);
  EXPECT_EQ(guest_mailbox(14), 1u);
  EXPECT_EQ(guest_mailbox(6), 0u);
  EXPECT_EQ(guest_mailbox(15), 0x7FFu);
  // A rectangle being drawn: bit 26 clear, bit 28 set (the console: 10000000h).
  EXPECT_EQ(guest_mailbox(16), kDma);
  EXPECT_GT(guest_mailbox(17), 100u);
  EXPECT_LT(guest_mailbox(17), 1000000u);
  const uint32_t expect[6] = {0x7C1F, 0, 0, 0, 0x7C1F, 0x7C1F};
  for (uint32_t i = 0; i < 6; ++i) EXPECT_EQ(guest_mailbox(7 + i), expect[i]) << i;
}

// Drawing time a program waits for, in the console's figures: 400 one-primitive lists, each sent
// once GPUSTAT bit 28 is set, take 489 ms of full-screen (320 x 240) flat quads, 481 ms of
// full-screen flat rectangles and 370 ms of quads a quarter off screen; a quad one pixel off the
// rectangle takes as long as the rectangle-shaped one. A command sent while another draws waits
// behind it with bits 25 (CPU to GP0), 26 and 28 clear; once it draws with nothing behind it
// bits 25 and 28 are set again, bit 26 only when it is done.
TEST(GpuGuest, ProgramWaitsForDrawingTime) {
  CpuContext ctx{};
  GuestRun run;
  std::string error;
  ASSERT_TRUE(guest_run_exe_with_gpu(&ctx, "gpu_draw_wait.exe", &run, &error)) << error;
  EXPECT_EQ(ctx.gpr[2], 0x600Du);
  auto ms = [](uint32_t ticks) { return ticks * 8.0 / 33868.8; };
  const struct {
    uint32_t at;
    double console_ms;
    const char* what;
  } cases[] = {{0, 489, "full-screen flat quads"},
               {1, 489, "the same quads one pixel off the rectangle"},
               {2, 481, "full-screen flat rectangles"},
               {3, 370, "flat quads a quarter off screen"}};
  for (const auto& c : cases) EXPECT_NEAR(ms(guest_mailbox(c.at)), c.console_ms, c.console_ms * 0.03) << c.what;
  const uint32_t ready = kDataRequest | kCmd | kDma;
  EXPECT_EQ(guest_mailbox(4) & ready, 0u) << "a rectangle waits behind a quad";
  EXPECT_EQ(guest_mailbox(5) & ready, ready);
  EXPECT_EQ(guest_mailbox(6) & ready, kDataRequest | kDma) << "a rectangle drawing alone";
  // Bit 28 comes back when the waiting rectangle starts (one quad's time), bit 26 when it is
  // done (one quad's time and one rectangle's).
  const double quad = guest_mailbox(0) / 400.0, both = (guest_mailbox(0) + guest_mailbox(2)) / 400.0;
  EXPECT_NEAR(double(guest_mailbox(7)), quad, quad * 0.03);
  EXPECT_NEAR(double(guest_mailbox(8)), both, both * 0.03);
}

// What drawing costs, in the console's figures (HBlanks for 400 primitives over a 320 x 240
// picture, within 3 %): blending a flat pixel costs half again, a textured pixel twice a flat one
// blended or not, a stretched 15-bit texture more than five times; VRAM read to RAM by DMA costs
// more than the write the other way; a VRAM copy reads and writes each pixel.
TEST(GpuGuest, DrawingCostsOfEachPrimitiveKind) {
  CpuContext ctx{};
  GuestRun run;
  std::string error;
  ASSERT_TRUE(guest_run_exe_with_gpu(&ctx, "gpu_draw_costs.exe", &run, &error)) << error;
  EXPECT_EQ(ctx.gpr[2], 0x600Du);
  const struct {
    double console;
    const char* what;
  } rows[] = {{7603, "flat rectangles"},
              {11455, "semi-transparent flat rectangles"},
              {15138, "textured rectangles (4-bit CLUT)"},
              {15139, "textured semi-transparent rectangles"},
              {7727, "flat quads"},
              {11648, "semi-transparent flat quads"},
              {39938, "textured quads (15-bit, stretched)"},
              {39938, "textured semi-transparent quads"},
              {1216, "fills"},
              {15770, "VRAM to RAM by DMA"},
              {12195, "RAM to VRAM by DMA"},
              {19132, "VRAM to VRAM copies"}};
  for (uint32_t i = 0; i < std::size(rows); ++i)
    EXPECT_NEAR(double(guest_mailbox(i)), rows[i].console, rows[i].console * 0.03) << rows[i].what;
}

// Dithering as the console applies it: the 4x4 offsets of the pixel's VRAM line and column are
// added to the 8-bit colour of Gouraud-shaded and modulated polygons before it is cut to 5 bits
// (saturated); flat polygons are not dithered.
TEST(GpuGuest, DitherTableOnShadedAndModulatedPolygons) {
  CpuContext ctx{};
  GuestRun run;
  std::string error;
  ASSERT_TRUE(guest_run_exe_with_gpu(&ctx, "gpu_dither.exe", &run, &error)) << error;
  EXPECT_EQ(ctx.gpr[2], 0x600Du);
  static const int kTable[4][4] = {{-4, 0, -3, 1}, {2, -2, 3, -1}, {-3, 1, -4, 0}, {3, -1, 2, -2}};
  auto cut = [](int v, int d) { return std::clamp(v + d, 0, 255) >> 3; };
  const uint16_t* vram = gpu_get_vram();
  for (int y = 0; y < 8; ++y) {
    for (int x = 0; x < 256; ++x) {
      SCOPED_TRACE(testing::Message() << "x " << x << " y " << y);
      const int d = kTable[y & 3][x & 3];
      // Gouraud from 0 to 0x60 across 256 pixels: the interpolated colour is 96x/256 or a step
      // below it.
      const int c = 96 * x / 256;
      const int g = vram[1024 * y + x] & 31;
      EXPECT_TRUE(g == cut(c, d) || g == cut(c - 1, d)) << g;
      // Texel channel 16 modulated by 0x70: 112 in 8 bits.
      const uint16_t m = vram[1024 * (16 + y) + x];
      EXPECT_EQ(m & 0x7FFF, cut(112, d) * 0x421) << m;
      EXPECT_EQ(vram[1024 * (32 + y) + x], 12 * 0x421);  // flat 100: 12, no dither
    }
  }
}

}  // namespace
