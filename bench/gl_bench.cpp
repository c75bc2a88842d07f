// OpenGL back end throughput on the software benchmark's frame: the same GP0 words through the
// "opengl" direct table on Mesa's llvmpipe in a private Xvfb, with a glFinish at the end of each
// frame, after a 320 x 240 CPU-to-VRAM upload that the frame applies to the GPU surfaces. The GPU
// surfaces are the VRAM authority (the software raster does not draw); the software-only figures
// of gpu_soft_bench on the same machine are the comparison. Each frame is then presented from the
// VRAM surface into a 1280 x 720 window and swapped, vsync off. Reports frames per second and
// uploaded megapixels per second at internal scales 1 and 4, direct and with the render thread,
// the milliseconds per frame of the built-in effects (fxaa, fxaa_hq, bloom) over the 1280 x 720
// window, and the time of a 4 -> 2 -> 4 run-time scale change.
#include <SDL3/SDL.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "bench/gpu_bench_frame.h"
#include "gpu/gpu.h"
#include "gpu/renderer.h"
#include "host/host_window.h"
#include "render_gl/gl_backend.h"
#include "render_gl/gl_coherence.h"
#include "render_gl/gl_draw.h"
#include "render_gl/gl_dynres.h"
#include "render_gl/gl_pgxp.h"
#include "render_gl/gl_post.h"
#include "render_gl/gl_present.h"
#include "render_gl/gl_ring.h"
#include "render_gl/gl_threaded.h"
#include "tests/render_gl/gl_display.h"

namespace {

// Texels and palettes for the frame's page (x 640, 8-bit) and palette row 480.
void seed_textures() {
  std::vector<uint16_t> page(256 * 256);
  for (int y = 0; y < 256; ++y)
    for (int x = 0; x < 128; ++x) page[y * 256 + x] = uint16_t(((x * 7 + y) & 255) | (((x * 3 + y * 5) & 255) << 8));
  gl_seed_vram(640, 0, 128, 256, page.data());
  std::vector<uint16_t> clut(256);
  for (int i = 0; i < 256; ++i) clut[i] = uint16_t(i == 0 ? 0 : (i * 37) & 0x7FFF) | uint16_t(i % 5 == 0 ? 0x8000 : 0);
  gl_seed_vram(0, 480, 256, 1, clut.data());
}

bool run(SDL_Window* window, int scale, const std::vector<uint32_t>& frame) {
  renderer_select(kRendererOpenGL);
  gpu_reset(1);
  renderer_set_scale(scale);
  std::fflush(stdout);
  set_swap_interval(0);
  if (!gl_create_context(window)) return false;
  seed_textures();
  gpu_gp0_write(0xE1000000u | 10u | (1u << 7));
  for (uint32_t w : frame) gpu_gp0_write(w);  // warm-up
  gl_flush_batches(kFlushSiteCaller);
  glFinish();
  const int frames = scale == 1 ? 30 : 10;
  const uint64_t draws = g_gl_draw.draw_calls;
  present_probe_reset();
  std::vector<uint16_t> upload(320 * 240);
  for (size_t i = 0; i < upload.size(); ++i) upload[i] = uint16_t(i * 2654435761u >> 16);
  double upload_secs = 0.0;
  const auto t0 = std::chrono::steady_clock::now();
  const std::clock_t c0 = std::clock();
  for (int f = 0; f < frames; ++f) {
    // The upload lands where the frame does not draw (x 320..639, lines 256..495).
    const auto u0 = std::chrono::steady_clock::now();
    renderer_upload_rect(320 + (f & 1), 256, 320, 240, upload.data());
    flush_cpu_uploads();
    glFinish();
    upload_secs += std::chrono::duration<double>(std::chrono::steady_clock::now() - u0).count();
    for (uint32_t w : frame) gpu_gp0_write(w);
    gl_present_area(0, 0, 320, 240, 0, 0);
    glFinish();
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double cpu_secs = static_cast<double>(std::clock() - c0) / CLOCKS_PER_SEC;
  std::printf("internal scale %d (%dx%d surface, presented into 1280x720): %.1f fps (%d frames, %.3f s); %.1f fps by CPU time; %.0f GL draws "
              "a frame\n",
              g_glb.vram_scale, g_glb.vram.width, g_glb.vram.height, frames / secs, frames, secs, frames / cpu_secs,
              double(g_gl_draw.draw_calls - draws) / frames);
  uint64_t presented = 0;
  present_probe_take(nullptr, &presented, nullptr, nullptr);
  std::printf("internal scale %d: %llu of %d frames presented\n", g_glb.vram_scale, (unsigned long long)presented,
              frames);
  std::printf("internal scale %d: 320x240 uploads at %.1f megapixels per second\n", g_glb.vram_scale,
              frames * 320.0 * 240.0 / 1e6 / upload_secs);
  // The same frames with the render thread: the main thread records, the render thread draws,
  // presents and swaps (two frames in flight).
  if (gl_start_threaded(2)) {
    const auto r0 = std::chrono::steady_clock::now();
    for (int f = 0; f < frames; ++f) {
      renderer_upload_rect(320 + (f & 1), 256, 320, 240, upload.data());
      for (uint32_t w : frame) gpu_gp0_write(w);
      gl_present_area(0, 0, 320, 240, 0, 0);
      gl_thread_frame_end();
    }
    gl_ring_drain();
    const double tsecs = std::chrono::duration<double>(std::chrono::steady_clock::now() - r0).count();
    GlRingStats st;
    gl_ring_get_stats(&st);
    std::printf("internal scale %d threaded: %.1f fps (%d frames, %.3f s); ring high-water %llu bytes, %llu records\n",
                g_glb.vram_scale, frames / tsecs, frames, tsecs, (unsigned long long)st.high_water,
                (unsigned long long)st.records);
    gl_stop_threads();
  } else {
    std::printf("internal scale %d threaded: the render thread did not start\n", g_glb.vram_scale);
  }
  gl_destroy_context();
  return true;
}

// The built-in post effects over the whole 1280 x 720 window, each run finished before the next.
void run_post_effects(SDL_Window* window) {
  renderer_select(kRendererOpenGL);
  gpu_reset(1);
  renderer_set_scale(1);
  set_swap_interval(0);
  if (!gl_create_context(window)) return;
  int w = 0, h = 0;
  SDL_GetWindowSizeInPixels(window, &w, &h);
  // Runs the active effects 20 times after a first run that loads and compiles them.
  const auto measure = [&](const char* name) {
    gl_run_post_effect(1, 1, 0, 0, w, h);
    glFinish();
    const int runs = 20;
    const uint64_t before = gl_post_effect_runs();
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < runs; ++i) gl_run_post_effect(1, 1, 0, 0, w, h);
    glFinish();
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::printf("post effect %s at %dx%d: %.2f ms per frame (%llu runs)\n", name, w, h, secs * 1000.0 / runs,
                (unsigned long long)(gl_post_effect_runs() - before));
  };
  for (int mode : {1, 2}) {
    post_aa(unsigned(mode));
    measure(mode == 1 ? "fxaa" : "fxaa_hq");
  }
  post_aa(0);
  // Bloom needs the mask of additive pixels: one present records it, the runs reuse it.
  set_bloom(1.0f);
  const RendererOps* ops = gl_get_ops_table();
  ops->set_draw_area(0, 0, 1023, 511);
  ops->set_draw_mode(1, 1);  // additive
  for (int i = 0; i < 40; ++i) ops->draw_flat_rect(i * 8, i * 6, 24, 24, uint16_t(0x5EF7));
  ops->set_draw_mode(0, 0);
  set_display_aspect(16, 9);  // the picture fills the window, as the effects' rectangle
  gl_present_display(0, 0, 320, 240, 0, 0);
  set_display_aspect(4, 3);
  measure(gl_post_mask_available() ? "bloom" : "bloom (no mask)");
  set_bloom(0.0f);
  gl_destroy_context();
}

// A run-time scale change 4 -> 2 -> 4 with the frame drawn (each change finished before the clock
// stops).
void run_scale_change(SDL_Window* window, const std::vector<uint32_t>& frame) {
  renderer_select(kRendererOpenGL);
  gpu_reset(1);
  renderer_set_scale(4);
  set_swap_interval(0);
  set_dynamic_resolution(1);
  if (!gl_create_context(window)) return;
  seed_textures();
  gpu_gp0_write(0xE1000000u | 10u | (1u << 7));
  for (uint32_t word : frame) gpu_gp0_write(word);
  gl_flush_batches(kFlushSiteCaller);
  glFinish();
  for (int level : {2, 4}) {
    const int from = g_glb.vram_scale;
    const auto t0 = std::chrono::steady_clock::now();
    const int ok = dyn_step(level);
    glFinish();
    const double ms = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() * 1000.0;
    std::printf("scale change %dx -> %dx: %.2f ms (%s)\n", from, level, ms, ok ? "done" : "refused");
  }
  set_dynamic_resolution(0);
  gl_destroy_context();
}

}  // namespace

int main() {
  std::string why;
  if (!gl_test_display(&why)) {
    std::fprintf(stderr, "gl_bench: %s\n", why.c_str());
    return 1;
  }
  if (!SDL_InitSubSystem(SDL_INIT_VIDEO)) {
    std::fprintf(stderr, "gl_bench: %s\n", SDL_GetError());
    return 1;
  }
  set_gl_context_attributes();
  SDL_Window* window = SDL_CreateWindow("gl bench", 1280, 720, SDL_WINDOW_OPENGL);
  if (!window) {
    std::fprintf(stderr, "gl_bench: %s\n", SDL_GetError());
    return 1;
  }
  int64_t area = 0;
  const std::vector<uint32_t> frame = gpu_bench::build_frame(&area);
  std::printf("frame: 3000 triangles + 300 sprites, %zu GP0 words, about %lld pixels at scale 1\n", frame.size(),
              static_cast<long long>(area));
  int status = 0;
  for (int scale : {1, 4})
    if (!run(window, scale, frame)) status = 1;
  run_post_effects(window);
  run_scale_change(window, frame);
  SDL_DestroyWindow(window);
  SDL_QuitSubSystem(SDL_INIT_VIDEO);
  return status;
}
