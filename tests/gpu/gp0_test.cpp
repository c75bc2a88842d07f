// GP0 port and packet decoding, checked by the renderer calls a word stream produces.
#include "clock/sched.h"
#include "gpu/gpu_internal.h"
#include "gpu/gpu_introspect.h"
#include "gpu_fixture.h"

using Args = std::vector<int>;

TEST(Gp0Decode, WordCountsByOpcode) {
  struct Case { uint32_t lo, hi; int words; } cases[] = {
      {0x00, 0x01, 1}, {0x02, 0x02, 3}, {0x03, 0x1F, 1}, {0x20, 0x23, 4}, {0x24, 0x27, 7}, {0x28, 0x2B, 5},
      {0x2C, 0x2F, 9}, {0x30, 0x33, 6}, {0x34, 0x37, 9}, {0x38, 0x3B, 8}, {0x3C, 0x3F, 12}, {0x40, 0x47, 3},
      {0x48, 0x4F, -1}, {0x50, 0x57, 4}, {0x58, 0x5F, -1}, {0x60, 0x63, 3}, {0x64, 0x67, 4}, {0x68, 0x6B, 2},
      {0x6C, 0x6F, 3}, {0x70, 0x73, 2}, {0x74, 0x77, 3}, {0x78, 0x7B, 2}, {0x7C, 0x7F, 3}, {0x80, 0x9F, 4},
      {0xA0, 0xBF, 3}, {0xC0, 0xDF, 3}, {0xE0, 0xEF, 1}, {0xF0, 0xFE, 0}, {0xFF, 0xFF, 1}};
  for (const auto& c : cases)
    for (uint32_t op = c.lo; op <= c.hi; ++op) EXPECT_EQ(gp0_word_count(op), c.words) << std::hex << op;
}

TEST(Gp0Decode, Rgb15) {
  EXPECT_EQ(rgb15(0xFFFFFF), 0x7FFF);
  EXPECT_EQ(rgb15(0x0000F8), 0x001F);
  EXPECT_EQ(rgb15(0x00F800), 0x03E0);
  EXPECT_EQ(rgb15(0xF80000), 0x7C00);
  EXPECT_EQ(rgb15(0x070707), 0x0000);
}

TEST_F(GpuFrontEnd, FillAlignsXAndRoundsWidth) {
  send({0x02FFFFFFu, (10u << 16) | 0x3F5u, (20u << 16) | 1u});
  auto fills = recorded("fill");
  ASSERT_EQ(fills.size(), 1u);
  EXPECT_EQ(fills[0].args, (Args{0x3F0, 10, 16, 20, 0x7FFF}));
}

TEST_F(GpuFrontEnd, DrawOffsetSignExtends) {
  send({0xE5000000u | (0x400u << 11) | 0x400u});
  EXPECT_EQ(g_gpu.draw_offset_x, -1024);
  EXPECT_EQ(g_gpu.draw_offset_y, -1024);
  send({0xE5000000u | 0x3FFu});
  EXPECT_EQ(g_gpu.draw_offset_x, 1023);
  EXPECT_EQ(g_gpu.draw_offset_y, 0);
  EXPECT_EQ(recorded("set_draw_offset").back().args, (Args{1023, 0}));
}

TEST_F(GpuFrontEnd, UnknownAndUnimplementedCommandsAreFatal) {
  send({0xF5000000u});
  EXPECT_EQ(g_fatal_message, "GPU GP0 unknown command 0xF5 (word 0xF5000000)");
  g_fatal_message.clear();
  send({0x00000000u, 0xE7000000u, 0xEF000000u, 0xFF000000u, 0x1F123456u});
  EXPECT_EQ(g_fatal_message, "");
  EXPECT_EQ(g_gpu.gp0_state, kGp0Idle);
}

TEST_F(GpuFrontEnd, FlatTriangleGetsOffsetAndDrawMode) {
  send({0xE5000000u | (5u << 11) | 10u});
  g_recorded.clear();
  send({0x22FF0000u, xy(0, 0), xy(4, 0), xy(0, 4)});
  ASSERT_EQ(g_recorded.size(), 2u);
  EXPECT_EQ(g_recorded[0].op, "set_draw_mode");
  EXPECT_EQ(g_recorded[0].args, (Args{1, 0}));
  EXPECT_EQ(g_recorded[1].op, "draw_flat_triangle");
  EXPECT_EQ(g_recorded[1].args, (Args{10, 5, 14, 5, 10, 9, 0x7C00}));
}

TEST_F(GpuFrontEnd, TrianglesAreCulledAgainstTheDrawArea) {
  send({0xE3000000u | (10u << 10) | 100u});  // left 100, top 10
  g_recorded.clear();
  send({0x20000000u, xy(0, 20), xy(99, 20), xy(50, 40)});   // wholly left of the area
  send({0x20000000u, xy(0, 20), xy(100, 20), xy(50, 40)});  // touches the left column
  send({0x20000000u, xy(200, 0), xy(300, 0), xy(250, 9)});  // above the top row
  auto draws = recorded_draws();
  ASSERT_EQ(draws.size(), 1u);
  EXPECT_EQ(draws[0].args[2], 100);
}

TEST_F(GpuFrontEnd, OversizedTrianglesAreDropped) {
  send({0x20000000u, xy(-600, 0), xy(424, 0), xy(0, 10)});  // 1024 across
  send({0x20000000u, xy(0, -256), xy(10, 256), xy(0, 0)});  // 512 down
  send({0x20000000u, xy(-600, 0), xy(423, 0), xy(0, 10)});  // 1023 across: drawn
  EXPECT_EQ(recorded_draws().size(), 1u);
}

TEST_F(GpuFrontEnd, ShadedQuadDrawsOnlyTheAcceptedHalf) {
  // First triangle (P0, P1, P2) spans 1100 pixels; the second (P2, P1, P3) is small.
  send({0x38000010u, xy(-600, 0), 0x20, xy(500, 0), 0x30, xy(490, 10), 0x40, xy(500, 10)});
  auto draws = recorded("draw_shaded_triangle");
  ASSERT_EQ(draws.size(), 1u);
  EXPECT_EQ(draws[0].args, (Args{490, 10, 0x30, 500, 0, 0x20, 500, 10, 0x40}));  // 24-bit colours
}

TEST_F(GpuFrontEnd, TexturedTriangleLoadsItsPage) {
  // page word: x 3, y 1, blend 2, 8-bit
  const int page = 3 | (1 << 4) | (2 << 5) | (1 << 7);
  send({0x25404080u, xy(0, 0), uv(1, 2, (7 << 6) | 2), xy(8, 0), uv(3, 4, page), xy(0, 8), uv(5, 6)});
  EXPECT_EQ(g_gpu.texpage_x, 3u);
  EXPECT_EQ(g_gpu.texpage_y, 1u);
  EXPECT_EQ(g_gpu.semi_transparency, 2u);
  EXPECT_EQ(g_gpu.texpage_colors, 1u);
  EXPECT_EQ(recorded("set_modulation")[0].args, (Args{0x80, 0x40, 0x40, 1}));
  EXPECT_EQ(recorded("set_draw_mode")[0].args, (Args{0, 2}));
  auto t = recorded("draw_textured_triangle");
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t[0].args, (Args{0, 0, 1, 2, 8, 0, 3, 4, 0, 8, 5, 6, 32, 7, page}));
}

// Textured quad (0x2C): P0 TL, P1 TR, P2 BL, P3 BR in the usual case.
static void send_textured_quad(int x0, int x1, int y0, int y2, int u0, int u1, int v0, int v2) {
  GpuFrontEnd::send({0x2C808080u, GpuFrontEnd::xy(x0, y0), GpuFrontEnd::uv(u0, v0, 0x10), GpuFrontEnd::xy(x1, y0),
                     GpuFrontEnd::uv(u1, v0, 0x88), GpuFrontEnd::xy(x0, y2), GpuFrontEnd::uv(u0, v2),
                     GpuFrontEnd::xy(x1, y2), GpuFrontEnd::uv(u1, v2)});
}

TEST_F(GpuFrontEnd, AxisAlignedTexturedQuadBecomesOneRectangle) {
  send_textured_quad(10, 26, 20, 36, 0, 16, 0, 16);  // 16 x 16 texture 16 x 16
  auto d = recorded_draws();
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].op, "draw_textured_rect");
  EXPECT_EQ(d[0].args, (Args{10, 20, 16, 16, 0, 0, 256, 0, 0x88 | 0x200}));  // bit 9: a polygon
  g_recorded.clear();

  send_textured_quad(10, 26, 20, 36, 0, 32, 0, 32);  // texture 32 x 32: stretched
  d = recorded_draws();
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].op, "draw_scaled_textured_rect");
  EXPECT_EQ(d[0].args, (Args{10, 20, 16, 16, 0, 0, 32, 32, 256, 0, 0x88 | 0x200}));  // bit 9: a polygon
  g_recorded.clear();

  send_textured_quad(26, 10, 20, 36, 0, 16, 0, 16);  // P1 left of P0: mirrored, left u is u1
  d = recorded_draws();
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].op, "draw_scaled_textured_rect");
  EXPECT_EQ(d[0].args, (Args{10, 20, 16, 16, 16, 0, 0, 16, 256, 0, 0x88 | 0x200}));  // bit 9: a polygon
  g_recorded.clear();

  send_textured_quad(10, 26, 20, 20, 0, 16, 0, 0);  // zero height: two triangles
  d = recorded_draws();
  ASSERT_EQ(d.size(), 2u);
  EXPECT_EQ(d[0].op, "draw_textured_triangle");
  EXPECT_EQ(d[1].op, "draw_textured_triangle");
}

TEST_F(GpuFrontEnd, FlatQuadSemiTransparentBecomesRectangle) {
  send({0x2A00FF00u, xy(10, 10), xy(20, 10), xy(10, 30), xy(20, 30)});
  auto d = recorded_draws();
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].op, "draw_flat_rect");
  EXPECT_EQ(d[0].args, (Args{10, 10, 10, 20, 0x03E0}));
  g_recorded.clear();
  send({0x2800FF00u, xy(10, 10), xy(20, 10), xy(10, 30), xy(20, 30)});  // opaque: two triangles
  d = recorded_draws();
  ASSERT_EQ(d.size(), 2u);
  EXPECT_EQ(d[1].args, (Args{10, 30, 20, 10, 20, 30, 0x03E0}));
}

TEST_F(GpuFrontEnd, RectanglesAndSprites) {
  send({0xE1000000u | 5u | (2u << 7)});  // page x 5, 15-bit
  send({0x60FFFFFFu, xy(1, 2), (600u << 16) | 2000u});  // 10/9 bits kept: 2000 -> 976, 600 -> 88
  send({0x7000FF00u, xy(3, 4)});                         // 8x8 flat
  send({0x7C808080u, xy(5, 6), uv(7, 8, 0x41)});         // 16x16 textured
  send({0x65808080u, xy(9, 10), uv(1, 2, 0), (12u << 16) | 33u});  // sprite 33 x 12
  auto d = recorded_draws();
  ASSERT_EQ(d.size(), 4u);
  EXPECT_EQ(d[0].args, (Args{1, 2, 976, 88, 0x7FFF}));
  EXPECT_EQ(d[1].args, (Args{3, 4, 8, 8, 0x03E0}));
  EXPECT_EQ(d[2].op, "draw_textured_rect");
  EXPECT_EQ(d[2].args, (Args{5, 6, 16, 16, 7, 8, 16, 1, 5 | (2 << 7)}));
  EXPECT_EQ(d[3].args, (Args{9, 10, 33, 12, 1, 2, 0, 0, 5 | (2 << 7)}));
}

TEST_F(GpuFrontEnd, RectangleFlipsReachRectanglesOnly) {
  send({0xE1000000u | (1u << 12) | (1u << 13) | 5u});  // both flips, page x 5
  EXPECT_EQ(g_gpu.texture_disable, 0u);
  send({0x7C808080u, xy(0, 0), uv(0, 0)});
  send({0x64808080u, xy(0, 0), uv(0, 0), (4u << 16) | 4u});
  send_textured_quad(10, 26, 20, 36, 0, 16, 0, 16);  // a polygon: never flipped
  auto d = recorded_draws();
  ASSERT_EQ(d.size(), 3u);
  EXPECT_EQ(d[0].args.back(), 5 | 3 << 12);
  EXPECT_EQ(d[1].args.back(), 5 | 3 << 12);
  EXPECT_EQ(d[2].args.back(), 0x88 | 0x200);
  send({0xE1000000u | (1u << 12)});
  EXPECT_EQ(g_gpu.rect_flip_x, 1u);
  EXPECT_EQ(g_gpu.rect_flip_y, 0u);
  // A textured polygon's page word does not touch them.
  send({0x24808080u, xy(0, 0), uv(0, 0), xy(4, 0), uv(4, 0, 0x3000), xy(0, 4), uv(0, 4)});
  EXPECT_EQ(g_gpu.rect_flip_x, 1u);
}

TEST_F(GpuFrontEnd, VariableRectangleSizeKeepsTenAndNineBits) {
  struct Case { uint32_t size; int drawn; } cases[] = {
      {(511u << 16) | 1023u, 1}, {(1u << 16) | 0x400u, 0}, {(0x200u << 16) | 5u, 0}, {(0x201u << 16) | 0x401u, 1}};
  for (const auto& c : cases) {
    g_recorded.clear();
    send({0x60FFFFFFu, xy(0, 0), c.size});
    EXPECT_EQ(static_cast<int>(recorded("draw_flat_rect").size()), c.drawn) << std::hex << c.size;
  }
  EXPECT_EQ(recorded("draw_flat_rect")[0].args, (Args{0, 0, 1, 1, 0x7FFF}));
}

TEST_F(GpuFrontEnd, LinesAndPolylines) {
  send({0x40FFFFFFu, xy(0, 0), xy(1024, 0)});  // 1024 across: dropped
  send({0x50000010u, xy(0, 0), 0x20, xy(5, 5)});
  EXPECT_EQ(recorded("draw_flat_line").size(), 0u);
  ASSERT_EQ(recorded("draw_shaded_line").size(), 1u);

  g_recorded.clear();
  // Flat polyline: a second word that looks like a terminator is still a vertex.
  send({0x48FFFFFFu, xy(10, 10), 0x50005000u, xy(5, 6), 0x55555555u});
  EXPECT_EQ(g_gpu.gp0_state, kGp0Idle);
  auto lines = recorded("draw_flat_line");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].args, (Args{10, 10, 0, 0, 0xFFFFFF}));
  EXPECT_EQ(lines[1].args, (Args{0, 0, 5, 6, 0xFFFFFF}));

  g_recorded.clear();
  // Shaded polyline: vertex, colour, vertex, then the terminator in phase 3.
  send({0x58000010u, xy(0, 0), 0x000020u, xy(4, 0), 0x000030u, xy(4, 4), 0x50005000u});
  EXPECT_EQ(g_gpu.gp0_state, kGp0Idle);
  auto sl = recorded("draw_shaded_line");
  ASSERT_EQ(sl.size(), 2u);
  EXPECT_EQ(sl[0].args, (Args{0, 0, 0x10, 4, 0, 0x20}));
  EXPECT_EQ(sl[1].args, (Args{4, 0, 0x20, 4, 4, 0x30}));
}

TEST_F(GpuFrontEnd, PolylineSegmentOutOfLimitsIsSkippedButKept) {
  send({0x48FFFFFFu, xy(-600, 0), xy(500, 0), xy(510, 0), 0x50005000u});
  auto lines = recorded("draw_flat_line");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].args, (Args{500, 0, 510, 0, 0xFFFFFF}));
}

TEST_F(GpuFrontEnd, CpuToVramTransfer) {
  uint16_t* vram = get_vram_shadow();
  // 3 x 1: two words, the high half of the second is dropped.
  send({0xA0000000u, (7u << 16) | 1020u, (1u << 16) | 3u});
  EXPECT_EQ(g_gpu.gp0_state, kGp0VramWrite);
  EXPECT_EQ(g_gpu.vram_write_remaining, 2u);
  send({0x22221111u, 0x44443333u});
  EXPECT_EQ(g_gpu.gp0_state, kGp0Idle);
  EXPECT_EQ(vram[7 * 1024 + 1020], 0x1111);
  EXPECT_EQ(vram[7 * 1024 + 1021], 0x2222);
  EXPECT_EQ(vram[7 * 1024 + 1022], 0x3333);
  EXPECT_EQ(vram[7 * 1024 + 1023], 0x0000);
  EXPECT_EQ(recorded("upload")[0].args, (Args{1020, 7, 3, 1}));
  EXPECT_EQ(recorded("hd_upload").size(), 2u);  // bracket opened and closed

  // Mask check: pixels with bit 15 stay, the column still advances; wraps at column 1024.
  vram[9 * 1024 + 1023] = 0x8001;
  send({0xE6000003u, 0xA0000000u, (9u << 16) | 1023u, (1u << 16) | 2u, 0x00050004u});
  EXPECT_EQ(vram[9 * 1024 + 1023], 0x8001);
  EXPECT_EQ(vram[9 * 1024 + 0], 0x8005);
  // Size 0 means the whole 1024 x 512.
  send({0xE6000000u, 0xA0000000u, 0, 0});
  EXPECT_EQ(g_gpu.vram_write_w, 1024);
  EXPECT_EQ(g_gpu.vram_write_h, 512);
  EXPECT_EQ(g_gpu.vram_write_remaining, 1024u * 512u / 2u);
}

TEST_F(GpuFrontEnd, CopyOfSizeZeroIsWholeVram) {
  send({0x80000000u, (1u << 16) | 2u, (3u << 16) | 4u, 0});
  EXPECT_EQ(recorded("copy")[0].args, (Args{2, 1, 4, 3, 1024, 512}));
}

TEST_F(GpuFrontEnd, StateCommands) {
  send({0xE1000000u | 0xFFFu, 0xE2012345u, 0xE3000000u | (5u << 10) | 7u, 0xE6000002u});
  EXPECT_EQ(g_gpu.dither_enabled, 1u);
  EXPECT_EQ(g_gpu.draw_to_display, 1u);
  EXPECT_EQ(g_gpu.texture_disable, 0u);  // bit 11 only while GP1(09h) bit 0 is set
  EXPECT_EQ(g_gpu.texture_window_value, 0x12345u);
  EXPECT_EQ(recorded("set_dither")[0].args, (Args{1}));
  EXPECT_EQ(recorded("set_texture_window")[0].args, (Args{0x12345}));
  EXPECT_EQ(recorded("set_draw_area")[0].args, (Args{7, 5, 1023, 511}));
  EXPECT_EQ(recorded("set_mask_bits")[0].args, (Args{0, 1}));
  EXPECT_EQ(gpu_read_status() & 0x1FFF, 0x1000u | 0x7FFu);
}

// Drawing time, in GPU clocks, as the console takes it: a fill eight pixels a clock and two and
// a half clocks a row; after its setup, a flat triangle's pixel 54/64 of a clock and a flat
// rectangle's 53/64, 83/64 and 81/64 blended, 108/64 textured a texel a pixel (blended or not),
// 284/64 with the texels stretched; a triangle's pixels outside the draw area cost nothing, and a
// quad drawn as one rectangle costs its two triangles.
TEST_F(GpuFrontEnd, DrawingTimeByPixelsBlendingAndTexturing) {
  auto px = [](uint64_t pixels, uint64_t per64) { return (pixels * per64 + 63) / 64; };
  const struct {
    const char* what;
    std::vector<uint32_t> words;
    uint64_t clocks;
  } cases[] = {
      {"fill 256 x 256", {0x02000000u, xy(0, 0), (256u << 16) | 256u}, 46 + 640 + 256 * 256 / 8},
      {"flat rectangle 64 x 64", {0x60404040u, xy(0, 0), (64u << 16) | 64u}, 16 + px(4096, 53)},
      {"semi-transparent rectangle", {0x62404040u, xy(0, 0), (64u << 16) | 64u}, 16 + px(4096, 81)},
      {"textured rectangle", {0x64808080u, xy(0, 0), uv(0, 0), (64u << 16) | 64u}, 16 + px(4096, 108)},
      {"textured semi-transparent rectangle", {0x66808080u, xy(0, 0), uv(0, 0), (64u << 16) | 64u},
       16 + px(4096, 108)},
      {"triangle", {0x20404040u, xy(100, 0), xy(300, 0), xy(200, 100)}, 32 + px(10000, 54)},
      {"semi-transparent triangle", {0x22404040u, xy(100, 0), xy(300, 0), xy(200, 100)}, 32 + px(10000, 83)},
      {"textured triangle, a texel a pixel",
       {0x24808080u, xy(0, 0), uv(0, 0), xy(100, 0), uv(100, 0), xy(0, 100), uv(0, 100)}, 32 + px(5000, 108)},
      {"textured triangle, its texels stretched",
       {0x24808080u, xy(0, 0), uv(0, 0), xy(200, 0), uv(100, 0), xy(0, 100), uv(0, 100)}, 32 + px(10000, 284)},
      {"triangle half left of the draw area", {0x20404040u, xy(-100, 0), xy(100, 0), xy(0, 100)}, 32 + px(5000, 54)},
      {"full-screen flat quad", {0x28404040u, xy(0, 0), xy(320, 0), xy(0, 240), xy(320, 240)},
       2 * (32 + px(38400, 54))},
  };
  for (const auto& c : cases) {
    gpu_draw_time_clear();
    g_sched.base = 100000;
    for (uint32_t w : c.words) {
      gpu_set_gp0_source_addr(0x1F801810u);
      gpu_gp0_write(w);
    }
    EXPECT_EQ(g_gpu.busy_until - g_sched.base, (c.clocks * 7 + 10) / 11) << c.what;
  }
  gpu_draw_time_clear();
  g_sched.base = 0;
}

// The texture-correction counters move alike whether or not a textured triangle reaches the
// correction code: with the switch off it is an attempt without correction, and weights an earlier
// triangle left in the renderer are dropped by the first triangle drawn after the switch went off.
TEST_F(GpuFrontEnd, TextureCorrectionCountsEveryTexturedTriangle) {
  const TexCorrectionStats before = ws_texcorr_stats();
  auto textured = [] { send({0x24808080u, xy(0, 0), uv(0, 0), xy(4, 0), uv(4, 0, 0x3000), xy(0, 4), uv(0, 4)}); };
  gpu_set_texture_correction(0);
  textured();
  textured();
  send({0x20FFFFFFu, xy(0, 0), xy(4, 0), xy(0, 4)});  // flat: not an attempt
  gpu_set_texture_correction(1);
  textured();  // no precise depths recorded for its words
  g_texcorr_gate.armed = 1;  // as after a triangle that armed its weights
  gpu_set_texture_correction(0);
  textured();
  EXPECT_EQ(g_texcorr_gate.armed, 0);
  const TexCorrectionStats st = ws_texcorr_stats();
  EXPECT_EQ(st.attempts - before.attempts, 4u);
  EXPECT_EQ(st.no_correction - before.no_correction, 3u);
  EXPECT_EQ(st.no_depth - before.no_depth, 1u);
  EXPECT_EQ(st.armed - before.armed, 0u);
}
