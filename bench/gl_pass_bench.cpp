// Render-pass bracket cost on Mesa's llvmpipe in a private Xvfb: the time of one begin/end pair
// (interpolation pass, no capture kept, everything restored) over a 320 x 240 rectangle at
// internal scale 4, with the backups made afresh at every begin and with the backups reused from
// the previous pass. A glFinish closes each pair, so the figure includes the GPU copies.
#include <SDL3/SDL.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "bench/bench_time.h"
#include "gpu/renderer.h"
#include "host/host_window.h"
#include "render_gl/gl_backend.h"
#include "render_gl/gl_coherence.h"
#include "render_gl/gl_draw.h"
#include "render_gl/gl_pass.h"
#include "render_gl/gl_temporal.h"
#include "tests/render_gl/gl_display.h"

namespace {

double pairs_ms(const RendererOps* ops, int reuse, int pairs) {
  // The first pass makes the generation the later ones draw into.
  pass_begin(0, 0, 320, 240, 1, 1, 0);
  pass_end(0, 0);
  glFinish();
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < pairs; ++i) {
    if (!pass_begin(0, 0, 320, 240, 0, 1, reuse)) return -1;
    ops->draw_flat_rect(8, 8, 64, 64, uint16_t(0x7C00 | i));
    pass_end(0, 0);
    glFinish();
  }
  return ms_since(t0) / pairs;
}

}  // namespace

int main() {
  std::string why;
  if (!gl_test_display(&why)) {
    std::fprintf(stderr, "gl_pass_bench: %s\n", why.c_str());
    return 1;
  }
  if (!SDL_InitSubSystem(SDL_INIT_VIDEO)) {
    std::fprintf(stderr, "gl_pass_bench: %s\n", SDL_GetError());
    return 1;
  }
  set_gl_context_attributes();
  SDL_Window* window = SDL_CreateWindow("gl pass bench", 640, 480, SDL_WINDOW_OPENGL | SDL_WINDOW_HIDDEN);
  if (!window) {
    std::fprintf(stderr, "gl_pass_bench: %s\n", SDL_GetError());
    return 1;
  }
  std::vector<uint16_t> vram(1024 * 512, 0);
  const RendererOps* ops = gl_get_ops_table();
  ops->init(vram.data());
  ops->set_scale(4);
  std::fflush(stdout);
  if (!gl_create_context(window) || g_glb.vram_scale != 4) {
    std::fprintf(stderr, "gl_pass_bench: no context at scale 4\n");
    return 1;
  }
  std::vector<uint16_t> seed(1024 * 512);
  for (int i = 0; i < 1024 * 512; ++i) seed[i] = uint16_t((uint32_t(i) * 2654435761u) >> 16);
  gl_seed_vram(0, 0, 1024, 512, seed.data());
  flush_cpu_uploads();
  set_interpolation(1, 2, 60, 120, 60);
  set_interpolation_source(1);
  g_gl_interp.state = 1;
  g_gl_interp.w = 320 * 4, g_gl_interp.h = 240 * 4;
  int status = 0;
  const int pairs = 60;
  const double fresh = pairs_ms(ops, 0, pairs), reused = pairs_ms(ops, 1, pairs);
  if (fresh < 0 || reused < 0) {
    std::fprintf(stderr, "gl_pass_bench: a begin was refused\n");
    status = 1;
  }
  std::printf(
      "render pass begin/end, 320x240 at scale 4 (%d pairs): %.3f ms a pair with fresh backups, %.3f ms "
      "reusing them (%llu reused)\n",
      pairs, fresh, reused, (unsigned long long)pass_backups_reused());
  gl_destroy_context();
  SDL_DestroyWindow(window);
  SDL_QuitSubSystem(SDL_INIT_VIDEO);
  return status;
}
