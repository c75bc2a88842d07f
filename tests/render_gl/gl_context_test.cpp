// The OpenGL back end on Mesa's llvmpipe in a private Xvfb: start-up and teardown, the allocation
// retry and the software fallback, the operations table's clamps, the resource helpers that do
// visible work, the built-in post shaders compiled on the driver, and a CPU image presented into
// the window.
#include <gtest/gtest.h>

#include <SDL3/SDL.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "gpu/renderer.h"
#include "host/host_window.h"
#include "render_gl/gl_backend.h"
#include "render_gl/gl_helpers.h"
#include "render_gl/gl_present.h"
#include "render_gl/gl_programs.h"
#include "host/screenshot.h"
#include "support/test_support.h"
#include "tests/host/demo_support.h"
#include "tests/render_gl/gl_display.h"

namespace {

// Each test gets a hidden window and zeroed VRAM but no GL context. The test calls create()
// itself, so it can first choose a scale, failure hook or limits that start-up has to see.
class GlContext : public ::testing::Test {
 protected:
  void SetUp() override {
    GL_TEST_REQUIRE_DISPLAY();
    ASSERT_TRUE(SDL_InitSubSystem(SDL_INIT_VIDEO)) << SDL_GetError();
    // SDL applies GL attributes when the window is created, so they have to be set before
    // SDL_CreateWindow.
    set_gl_context_attributes();
    window_ = SDL_CreateWindow("gl test", 640, 480, SDL_WINDOW_OPENGL | SDL_WINDOW_HIDDEN);
    ASSERT_NE(window_, nullptr) << SDL_GetError();
    vram_.assign(1024 * 512, 0);
    ops_ = gl_get_ops_table();
    ops_->init(vram_.data());
    // The scale is global state and some tests ask for 4, 16 or 40, so it goes back to 1 before
    // each test.
    ops_->set_scale(1);
  }
  void TearDown() override {
    // Both hooks are globals, and g_gl_test_limits may point at a local of the test body that has
    // already gone out of scope, so they are cleared before anything else runs.
    g_gl_test_fail_vram_alloc = nullptr;
    g_gl_test_limits = nullptr;
    // The context goes before the window it was created on. The window is null if SetUp stopped
    // early, hence the check that follows.
    gl_destroy_context();
    if (window_) SDL_DestroyWindow(window_);
    SDL_QuitSubSystem(SDL_INIT_VIDEO);
  }
  // Start-up with its standard output.
  int create(std::string* out) {
    // The result is returned rather than asserted, since the fallback test expects 0. The captured
    // text holds the log that the tests search.
    testing::internal::CaptureStdout();
    const int ok = gl_create_context(window_);
    *out = testing::internal::GetCapturedStdout();
    return ok;
  }

  SDL_Window* window_ = nullptr;
  std::vector<uint16_t> vram_;
  const RendererOps* ops_ = nullptr;
};

TEST_F(GlContext, StartsOnLlvmpipeWithEveryProgramAndComesBackAfterTeardown) {
  std::string out;
  ASSERT_EQ(create(&out), 1) << out;
  EXPECT_NE(out.find("corvael: OpenGL context created ("), std::string::npos) << out;
  EXPECT_NE(out.find("llvmpipe"), std::string::npos) << out;
  EXPECT_NE(out.find("corvael: GL GPU pipeline ready (internal scale 1x, mask-bit stencil, texture window, GPU "
                     "copy/upload)"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("corvael: GL textured batching = LLE"), std::string::npos);
  const GLuint programs[] = {g_glb.present_program,  g_glb.temporal_program, g_glb.untextured_program,
                             g_glb.textured_program, g_glb.copy_program,     g_glb.wide_copy_program,
                             g_glb.readback_program, g_glb.stencil_program};
  for (GLuint p : programs) EXPECT_NE(p, 0u);
  EXPECT_EQ(g_glb.vram.width, 1024);
  EXPECT_EQ(g_glb.vram.height, 512);
  EXPECT_NE(g_glb.raw_vram.framebuffer, 0u);
  EXPECT_EQ(ops_->get_scale(), 1);
  EXPECT_STREQ(gl_get_ops_table()->name, "opengl");
  EXPECT_EQ(gl_is_threaded(), 0);

  // Teardown must leave no current context and clear the ready flag. The second start on the same
  // window then shows that nothing stale blocks a restart.
  gl_destroy_context();
  EXPECT_EQ(SDL_GL_GetCurrentContext(), nullptr);
  EXPECT_EQ(g_glb.ready, 0);
  ASSERT_EQ(create(&out), 1) << out;
  EXPECT_EQ(g_glb.ready, 1);
}

TEST_F(GlContext, SurfaceThatFailsAt4xStartsAt3xAndOneThatFailsAt1xFallsBack) {
  ops_->set_scale(4);
  // Fails the 4x surface alone, so one retry is enough: 3x is allocated, 1024 * 3 = 3072 pixels
  // wide, and the table reports the scale in use instead of the one asked for.
  g_gl_test_fail_vram_alloc = [](int s) { return s == 4 ? 1 : 0; };
  std::string out;
  ASSERT_EQ(create(&out), 1) << out;
  EXPECT_NE(out.find("corvael: GL hr surface 4096x2048 (4x) failed to allocate; retrying at 3x\n"), std::string::npos)
      << out;
  EXPECT_EQ(g_glb.alloc_retries, 1);
  EXPECT_EQ(g_glb.allocated_scale, 3);
  EXPECT_EQ(ops_->get_scale(), 3);
  EXPECT_EQ(g_glb.vram.width, 3072);
  EXPECT_NE(out.find("internal scale 3x"), std::string::npos) << out;
  gl_destroy_context();

  // Now every scale fails, so the retries run down to 1x, creation returns 0 and no context may be
  // left behind.
  g_gl_test_fail_vram_alloc = [](int) { return 1; };
  ASSERT_EQ(create(&out), 0) << out;
  EXPECT_NE(out.find("retrying at 1x"), std::string::npos) << out;
  EXPECT_NE(out.find("corvael: GL pipeline init failed — falling back to software renderer\n"), std::string::npos);
  EXPECT_EQ(g_glb.context, nullptr);
  EXPECT_EQ(SDL_GL_GetCurrentContext(), nullptr);
  EXPECT_EQ(g_glb.ready, 0);
  // With the hook gone the same window must start normally, so a failed start has to clean up
  // after itself.
  g_gl_test_fail_vram_alloc = nullptr;
  ASSERT_EQ(create(&out), 1) << out;
}

TEST_F(GlContext, InjectedLimitsPickTheHighResolutionWindow) {
  // VRAM is 1024 wide, so a limit of 8192 allows 8192 / 1024 = 8x for the full surface. The 16x
  // asked for below exceeds that, so the VRAM surface stays at 1024 and a scratch surface carries
  // the high resolution, while get_scale still reports 16.
  const GlScaleLimits limits{8192, 8192, 8192, 8192};
  g_gl_test_limits = &limits;
  ops_->set_scale(16);
  std::string out;
  ASSERT_EQ(create(&out), 1) << out;
  EXPECT_NE(out.find("the full-VRAM surface stops at 8x here"), std::string::npos) << out;
  EXPECT_EQ(g_glb.hires_window, 1);
  EXPECT_EQ(g_glb.vram.width, 1024);
  EXPECT_EQ(ops_->get_scale(), 16);
  EXPECT_NE(g_glb.hires_scratch.framebuffer, 0u);
  EXPECT_NE(out.find("internal scale 16x windowed"), std::string::npos) << out;
}

// No context is created here: these table calls are checked purely through the state they store.
TEST_F(GlContext, TableClampsAndPrimitiveStateValidity) {
  ops_->set_scale(0);
  EXPECT_EQ(g_glb.requested_scale, 1);
  ops_->set_scale(40);
  EXPECT_EQ(g_glb.requested_scale, 32);
  // An unknown filter falls back to 0 and is not clamped to the nearest valid value.
  for (int bad : {7, -1}) {
    ops_->texture_filter(bad);
    EXPECT_EQ(ops_->get_texture_filter(), 0) << bad;
  }
  ops_->texture_filter(3);
  EXPECT_EQ(ops_->get_texture_filter(), 3);
  // One zero weight invalidates the whole set, though the values are still stored. The negative
  // depth further down does the same to the depths.
  ops_->set_perspective_weights(1, 1.0f, 0.0f, 2.0f);
  EXPECT_EQ(g_gl_prim.weights_valid, 0);
  EXPECT_FLOAT_EQ(g_gl_prim.weights[2], 2.0f);
  ops_->set_perspective_weights(1, 1.0f, 0.5f, 2.0f);
  EXPECT_EQ(g_gl_prim.weights_valid, 1);
  ops_->set_pgxp_depths(1, 3.0f, -1.0f, 2.0f);
  EXPECT_EQ(g_gl_prim.depths_valid, 0);
  // Positions are 16.16 fixed point: 0x18000 / 0x10000 = 1.5.
  ops_->set_pgxp_vertices(1, 0x18000, 0, 0, 0x10000, 0, 0);
  EXPECT_FLOAT_EQ(g_gl_prim.precise_xy[0], 1.5f);
  // Four 5-bit fields from the low end up: mask x = 4, mask y = 1, offset x = 2, offset y = 3.
  ops_->set_texture_window(0xFFFFFu & ((3u << 15) | (2u << 10) | (1u << 5) | 4u));
  EXPECT_EQ(g_gl_prim.window_mask_x, 4);
  EXPECT_EQ(g_gl_prim.window_mask_y, 1);
  EXPECT_EQ(g_gl_prim.window_offset_x, 2);
  EXPECT_EQ(g_gl_prim.window_offset_y, 3);
}

TEST_F(GlContext, RefuseOversizeTouchesNoGlWhenBigEnoughAndLogsOncePerFlag) {
  std::string out;
  ASSERT_EQ(create(&out), 1) << out;
  int w = 256, h = 256, once = 0;
  // Clears errors left by start-up, so the glGetError below reports on the call under test.
  gl_drain_errors();
  // A name that is no texture: any GL call on it would raise an error.
  testing::internal::CaptureStdout();
  // 256x256 already covers 128x256, so the answer is 1 without the bogus texture name being used.
  EXPECT_EQ(gl_refuse_oversize(0xFFFFFFF0u, &w, &h, 128, 256, "probe", &once), 1);
  EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
  GLuint tex = 0;
  glGenTextures(1, &tex);
  // A lowered limit lets the refusal be tested without a huge allocation.
  g_glb.dim_limit = 1024;
  // Each side grows to the larger of the old and the wanted size, so 2048x64 is tried, and logged,
  // as 2048x256. The second refusal stays silent because the first one set the once flag.
  EXPECT_EQ(gl_refuse_oversize(tex, &w, &h, 2048, 64, "probe", &once), 0);
  EXPECT_EQ(gl_refuse_oversize(tex, &w, &h, 4096, 64, "probe", &once), 0);
  // Exactly at the limit is still allowed, and w and h take the new size.
  EXPECT_EQ(gl_refuse_oversize(tex, &w, &h, 1024, 300, "probe", &once), 1);
  out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "corvael: GL probe 2048x256 refused (GPU limit 1024); kept at 256x256\n");
  EXPECT_EQ(w, 1024);
  EXPECT_EQ(h, 300);
  glDeleteTextures(1, &tex);
}

TEST_F(GlContext, StencilRebuildOf3000ColumnsRunsInTwoTilesAndMirrorsAlpha) {
  std::string out;
  ASSERT_EQ(create(&out), 1) << out;
  // 3000 columns split into tiles of 2048 and 952.
  const int W = 3000, H = 128;
  GLuint tex = 0, rb = 0, fbo = 0;
  int sw = 0, sh = 0;
  ASSERT_EQ(gl_ensure_surface(&tex, &rb, &fbo, &sw, &sh, W, H, GL_RGBA8, GL_RGBA, GL_UNSIGNED_BYTE), 1);
  // Alpha set on every seventh column and every fifth row.
  std::vector<uint32_t> px(size_t(W) * H);
  // Read as RGBA bytes on a little-endian machine, 0xFF0000FF is red with alpha 255 and 0x000000FF
  // is red with alpha 0, so the two kinds of pixel differ in alpha alone.
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) px[size_t(y) * W + x] = (x % 7 == 0 || y % 5 == 0) ? 0xFF0000FFu : 0x000000FFu;
  glBindTexture(GL_TEXTURE_2D, tex);
  glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, W, H, GL_RGBA, GL_UNSIGNED_BYTE, px.data());
  g_gl.BindFramebuffer(GL_FRAMEBUFFER, fbo);
  // The stencil starts at 0 everywhere, so a 1 found later must come from the rebuild.
  glClearStencil(0);
  glStencilMask(0xFF);
  glClear(GL_STENCIL_BUFFER_BIT);
  g_gl.BindFramebuffer(GL_FRAMEBUFFER, 0);

  // Covers rows 10 to 109. The rows above and below also hold set alpha but must keep stencil 0,
  // which shows that the rebuild stays inside its rectangle.
  gl_scratch_surface(fbo, W, H, 0, 10, W, 100);
  ASSERT_EQ(g_gl_stencil_tiles.count, 2);
  EXPECT_EQ(g_gl_stencil_tiles.tiles[0][2], 2048);
  EXPECT_EQ(g_gl_stencil_tiles.tiles[1][0], 2048);
  EXPECT_EQ(g_gl_stencil_tiles.tiles[1][2], 952);
  EXPECT_EQ(g_gl_stencil_tiles.tiles[1][3], 100);

  std::vector<uint8_t> stencil(size_t(W) * H);
  g_gl.BindFramebuffer(GL_FRAMEBUFFER, fbo);
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glReadPixels(0, 0, W, H, GL_STENCIL_INDEX, GL_UNSIGNED_BYTE, stencil.data());
  g_gl.BindFramebuffer(GL_FRAMEBUFFER, 0);
  int wrong = 0;
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) {
      const bool inside = y >= 10 && y < 110;
      const int want = inside && (x % 7 == 0 || y % 5 == 0) ? 1 : 0;
      if ((stencil[size_t(y) * W + x] & 1) != want) ++wrong;
    }
  EXPECT_EQ(wrong, 0);

  // A rectangle entirely outside the surface does nothing.
  gl_scratch_surface(fbo, W, H, W + 5, 0, 10, 10);
  // The count drops to 0 instead of keeping the 2 of the previous call.
  EXPECT_EQ(g_gl_stencil_tiles.count, 0);
  g_gl.DeleteFramebuffers(1, &fbo);
  g_gl.DeleteRenderbuffers(1, &rb);
  glDeleteTextures(1, &tex);
}

// 18 textures is one over the cap. At 12 bytes a pixel, 8192 x 4096 comes to 384 MiB. The later
// request for set 0 must still succeed after its refusal, and an index past the set's three
// textures gives 0.
TEST_F(GlContext, GenerationSetsCapAt17TexturesAnd256MiB) {
  std::string out;
  ASSERT_EQ(create(&out), 1) << out;
  EXPECT_EQ(gl_ensure_generation_textures(0, 18, 16, 16), 0);
  EXPECT_STREQ(g_gl_alloc_diag.reason, "generation_slot_cap");
  // One 8192 x 4096 texture at 12 bytes a pixel is over 256 MiB.
  EXPECT_EQ(gl_ensure_generation_textures(1, 1, 8192, 4096), 0);
  ASSERT_EQ(gl_ensure_generation_textures(0, 3, 64, 32), 1);
  EXPECT_NE(gl_generation_texture(0, 2), 0u);
  EXPECT_EQ(gl_generation_texture(0, 3), 0u);
}

TEST_F(GlContext, BuiltinPostShadersCompileWithTheEffectPrelude) {
  std::string out;
  ASSERT_EQ(create(&out), 1) << out;
  struct Shader {
    const char* name;
    const char* samplers;
  };
  for (const Shader& s : {Shader{"fxaa", "u_tex"}, Shader{"bloom_bright", "u_tex u_mask"}, Shader{"blur", "u_tex"},
                          Shader{"bloom_composite", "u_bloom u_mask"}}) {
    // The built-in sources come without a version line or declarations, so the test supplies them,
    // with one sampler2D line for each name in the list.
    std::string src = "#version 330\nin vec2 v_uv; out vec4 o;\nuniform vec2 u_rcp; uniform vec2 u_size; uniform ivec2 "
                      "u_org;\n";
    std::string names = s.samplers;
    // Splits the names at spaces: "u_tex u_mask" gives 0 to 5, then 6 to the end at 12, and p = 13
    // ends the loop.
    for (size_t p = 0; p < names.size();) {
      size_t q = names.find(' ', p);
      if (q == std::string::npos) q = names.size();
      src += "uniform sampler2D " + names.substr(p, q - p) + ";\n";
      p = q + 1;
    }
    src += pfx_builtin_shader(s.name);
    testing::internal::CaptureStdout();
    const GLuint shader = gl_compile_shader(GL_FRAGMENT_SHADER, src.c_str());
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_NE(shader, 0u) << s.name << ": " << log;
    if (shader) g_gl.DeleteShader(shader);
  }
}

TEST_F(GlContext, ACompileFailureIsOneLogLineAndZero) {
  std::string out;
  ASSERT_EQ(create(&out), 1) << out;
  testing::internal::CaptureStdout();
  // The vertex shader is valid, so the failure comes from the fragment source.
  EXPECT_EQ(gl_link_program("#version 330 core\nvoid main() { gl_Position = vec4(0.0); }\n", "not glsl", 0), 0u);
  out = testing::internal::GetCapturedStdout();
  // rfind with position 0 tests that the output starts with this text.
  EXPECT_EQ(out.rfind("corvael: GL shader compile failed: ", 0), 0u) << out;
}

// A raw 15-bit sprite drawn with the textured program and packed back by the readback program
// gives the VRAM words it sampled, mask bits included.
TEST_F(GlContext, TexturedSpriteAndReadbackRoundTripVramWords) {
  std::string out;
  ASSERT_EQ(create(&out), 1) << out;
  uint16_t words[16 * 16];
  for (int i = 0; i < 256; ++i) words[i] = uint16_t(((i * 2654435761u) >> 7) | 1u);  // never 0 (transparent)
  glBindTexture(GL_TEXTURE_2D, g_glb.raw_vram.texture);
  // The texels are 16-bit, so rows are aligned to 2 bytes. The GL default of 4 is restored after
  // the upload.
  glPixelStorei(GL_UNPACK_ALIGNMENT, 2);
  glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, 16, 16, GL_RED_INTEGER, GL_UNSIGNED_SHORT, words);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 4);

  GlTexturedVertex v[6] = {};
  const float corner[6][2] = {{0, 0}, {16, 0}, {0, 16}, {16, 0}, {16, 16}, {0, 16}};
  for (int i = 0; i < 6; ++i) {
    v[i].pos[0] = 100 + corner[i][0];
    v[i].pos[1] = 50 + corner[i][1];
    v[i].uv[0] = corner[i][0];
    v[i].uv[1] = corner[i][1];
    // Mid-grey would change the texels if it were applied. With raw set, the words must come
    // through unmodulated.
    v[i].col[0] = v[i].col[1] = v[i].col[2] = 0.5f;
    v[i].col[3] = 1.0f;
    v[i].depth = 2;
    v[i].raw = 1;
    v[i].limits[2] = v[i].limits[3] = 15;
  }
  gl_bind_vram_target(0);
  glScissor(0, 0, 1024, 512);
  // Blending and stencil are off so that the program's output, alpha included, lands unchanged.
  glDisable(GL_BLEND);
  glDisable(GL_STENCIL_TEST);
  g_gl.UseProgram(g_glb.textured_program);
  gl_bind_primitive_textures(g_glb.raw_vram.texture, g_glb.raw_vram.texture, 0);
  g_gl.BindVertexArray(g_glb.textured_vao);
  g_gl.BindBuffer(GL_ARRAY_BUFFER, g_glb.textured_vbo);
  g_gl.BufferData(GL_ARRAY_BUFFER, sizeof v, v, GL_STREAM_DRAW);
  glDrawArrays(GL_TRIANGLES, 0, 6);

  // Packs the drawn surface into raw_vram, the texture the sprite was sampled from, so the draw
  // has to be finished first.
  gl_begin_fullscreen_pass(g_glb.readback_program, g_glb.raw_vram.framebuffer, 0, 0, 1024, 512, g_glb.vram.texture);
  g_gl.Uniform1i(g_gl.GetUniformLocation(g_glb.readback_program, "u_hr"), 0);
  g_gl.Uniform1i(g_gl.GetUniformLocation(g_glb.readback_program, "u_scale"), g_glb.vram_scale);
  glDrawArrays(GL_TRIANGLES, 0, 3);
  uint16_t back[18 * 18] = {};
  glPixelStorei(GL_PACK_ALIGNMENT, 2);
  // Reads one pixel more than the sprite on each side. That border must be 0, which catches a
  // sprite shifted or grown by a pixel.
  glReadPixels(99, 49, 18, 18, GL_RED_INTEGER, GL_UNSIGNED_SHORT, back);
  g_gl.BindFramebuffer(GL_FRAMEBUFFER, 0);
  g_gl.BindVertexArray(0);
  g_gl.UseProgram(0);
  EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
  int wrong = 0;
  for (int y = 0; y < 18; ++y)
    for (int x = 0; x < 18; ++x) {
      const bool inside = x >= 1 && x <= 16 && y >= 1 && y <= 16;
      // Position (1, 1) in the read-back is words[0] and (16, 16) is words[255].
      const uint16_t want = inside ? words[(y - 1) * 16 + (x - 1)] : 0;
      if (back[y * 18 + x] != want) ++wrong;
    }
  EXPECT_EQ(wrong, 0);
}

// An untextured quad into the VRAM surface (native pixels x0..x1 by y0..y1) in colour rgb with
// mask bit m, under the blend and stencil state the caller set.
void draw_flat_quad(float x0, float y0, float x1, float y1, const float rgb[3], int m) {
  GlFlatVertex v[6];
  const float corner[6][2] = {{x0, y0}, {x1, y0}, {x0, y1}, {x1, y0}, {x1, y1}, {x0, y1}};
  // The mask bit travels in the colour's alpha.
  for (int i = 0; i < 6; ++i) v[i] = GlFlatVertex{{corner[i][0], corner[i][1]}, {rgb[0], rgb[1], rgb[2], float(m)}};
  g_gl.UseProgram(g_glb.untextured_program);
  g_gl.BindVertexArray(g_glb.flat_vao);
  g_gl.BindBuffer(GL_ARRAY_BUFFER, g_glb.flat_vbo);
  g_gl.BufferData(GL_ARRAY_BUFFER, sizeof v, v, GL_STREAM_DRAW);
  glDrawArrays(GL_TRIANGLES, 0, 6);
  g_gl.BindVertexArray(0);
  g_gl.UseProgram(0);
}

// Reads from the framebuffer that is bound at the time, so the VRAM surface must still be the
// target. Coordinates match native pixels because these tests run at scale 1.
void read_vram_pixel(int x, int y, uint8_t rgba[4]) {
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glReadPixels(x, y, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, rgba);
}

// The console's four blend modes over a background, and a check-mask draw that leaves the pixels
// an earlier set-mask draw marked.
TEST_F(GlContext, BlendModesAndMaskStencilOnTheVramSurface) {
  std::string out;
  ASSERT_EQ(create(&out), 1) << out;
  // Colours on the console's 5-bit grid (the untextured program writes 5-bit channels).
  const float back[3] = {12 / 31.0f, 18 / 31.0f, 6 / 31.0f}, front[3] = {6 / 31.0f, 6 / 31.0f, 12 / 31.0f};
  struct Case {
    int mode;
    float want[3];
  };
  // The expected result in floating point: average, add, subtract, or add a quarter, clamped to
  // 0..1. For red, mode 0 gives (12 + 6) / 2 = 9 of 31. For blue, mode 2 gives 6 - 12, clamped to
  // 0.
  auto mix = [&](int mode, int k) {
    const float b = back[k], f = front[k];
    const float v = mode == 0 ? (b + f) / 2 : mode == 1 ? b + f : mode == 2 ? b - f : b + f / 4;
    return v < 0 ? 0.0f : v > 1 ? 1.0f : v;
  };
  Case cases[4];
  for (int m = 0; m < 4; ++m) cases[m] = Case{m, {mix(m, 0), mix(m, 1), mix(m, 2)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "mode " << c.mode);
    gl_bind_vram_target(0);
    glScissor(0, 0, 1024, 512);
    // The background is redrawn with blending off in each round, so no mode builds on the result
    // of the one before.
    glDisable(GL_STENCIL_TEST);
    glDisable(GL_BLEND);
    draw_flat_quad(0, 0, 16, 16, back, 0);
    gl_set_mask_state(c.mode, 0, 0);
    draw_flat_quad(0, 0, 16, 16, front, 0);
    uint8_t px[4];
    read_vram_pixel(8, 8, px);
    // One step of 255 is allowed for rounding in the 8-bit surface.
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(px[k], c.want[k] * 255.0f, 1.0f) << "channel " << k;
  }
  glDisable(GL_BLEND);

  // Set-mask on the left half, then check-mask over the whole quad: only the right half changes.
  const float red[3] = {1, 0, 0}, blue[3] = {0, 0, 1};
  gl_bind_vram_target(0);
  glScissor(0, 0, 1024, 512);
  // glClear obeys the stencil write mask, so the mask is opened first. Otherwise bits could
  // survive from earlier draws.
  glStencilMask(0xFF);
  glClearStencil(0);
  glClear(GL_STENCIL_BUFFER_BIT);
  // Mode -1 draws opaque. The red quad covers x 32 to 39 and marks the stencil; the blue one
  // covers 32 to 47 and tests it. So x 35 must stay red and x 45 must turn blue.
  gl_set_mask_state(-1, 1, 0);
  draw_flat_quad(32, 0, 40, 16, red, 1);
  gl_set_mask_state(-1, 0, 1);
  draw_flat_quad(32, 0, 48, 16, blue, 0);
  uint8_t left[4], right[4];
  read_vram_pixel(35, 8, left);
  read_vram_pixel(45, 8, right);
  glDisable(GL_STENCIL_TEST);
  g_gl.BindFramebuffer(GL_FRAMEBUFFER, 0);
  EXPECT_EQ(left[0], 255);
  EXPECT_EQ(left[2], 0);
  EXPECT_EQ(left[3], 255);  // the mask bit lives in alpha
  EXPECT_EQ(right[0], 0);
  EXPECT_EQ(right[2], 255);
  EXPECT_EQ(right[3], 0);
}

TEST_F(GlContext, CpuImagePresentFillsTheLetterboxedViewport) {
  std::string out;
  ASSERT_EQ(create(&out), 1) << out;
  // The fixture's window is hidden, and this test presents into it.
  SDL_ShowWindow(window_);
  set_display_aspect(4, 3);
  // Left half red, right half blue, 320 x 240.
  std::vector<uint32_t> img(320 * 240);
  // Pixels are 0xAARRGGBB here, so 0xFFFF0000 is red.
  for (int y = 0; y < 240; ++y)
    for (int x = 0; x < 320; ++x) img[size_t(y) * 320 + x] = x < 160 ? 0xFFFF0000u : 0xFF0000FFu;
  SDL_SetWindowSize(window_, 800, 480);
  // Resizing is asynchronous under X11. Waiting here keeps the present from using the old 640x480
  // size.
  SDL_SyncWindow(window_);
  int dw = 0, dh = 0;
  SDL_GetWindowSizeInPixels(window_, &dw, &dh);
  ASSERT_EQ(dw, 800);
  // A screenshot request is written from the picture before the swap.
  corvael_test::TempDir dir;
  const std::string shot = dir.file("shot.png");
  // The request must come before present(), which writes the file and advances the sequence
  // number.
  ASSERT_EQ(request_present_shot(shot.c_str()), 1);
  const uint32_t seq = get_screenshot_seq();
  const uint64_t before = gl_present_count();
  present(img.data(), 320, 240, 0, 0, 0);
  EXPECT_EQ(gl_present_count(), before + 1);
  ASSERT_EQ(get_screenshot_seq(), seq + 1);
  ASSERT_EQ(last_present_shot_ok(), 1);
  std::vector<uint8_t> rgb;
  int w = 0, h = 0;
  ASSERT_TRUE(demo_png_read(shot, &rgb, &w, &h));
  ASSERT_EQ(w, 800);
  ASSERT_EQ(h, 480);
  auto at = [&](int x, int y) { return &rgb[(size_t(y) * w + x) * 3]; };
  // A 4:3 picture 480 high is 640 wide, leaving bars of (800 - 640) / 2 = 80. The colours meet at
  // x 400, so 200 and 600 lie well clear of any filtering at the seam.
  const uint8_t* px[3] = {at(50, 240), at(200, 240), at(600, 240)};  // pillarbox (viewport from x 80), left, right
  EXPECT_EQ(px[0][0] + px[0][1] + px[0][2], 0);
  EXPECT_EQ(px[1][0], 255);
  EXPECT_EQ(px[1][2], 0);
  EXPECT_EQ(px[2][0], 0);
  EXPECT_EQ(px[2][2], 255);
}

}  // namespace
