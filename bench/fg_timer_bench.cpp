// The generated-frame timer's cost on llvmpipe: a captured pair of 2,000-triangle frames (a surface
// turning 0.05 rad) planned once by the planner, then the timer stepped over the plan again and
// again; each step either reprojects the newer real picture (tag image, grid and fill passes) or
// redraws the recorded frame's triangles at their predicted positions, and presents the generated
// frame into a 1280 x 720 window. Reports milliseconds per generated frame (GL finished) for both
// methods at internal scales 1 and 4.
#include <SDL3/SDL.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/bench_time.h"
#include "gpu/gpu.h"
#include "gpu/renderer.h"
#include "host/host_window.h"
#include "render_gl/gl_backend.h"
#include "render_gl/gl_fg_replay.h"
#include "render_gl/gl_fg_reproject.h"
#include "render_gl/gl_framegen.h"
#include "render_gl/gl_present.h"
#include "tests/framegen/fg_scene.h"
#include "tests/render_gl/gl_display.h"
#include "tests/render_gl/gl_fg_slots.h"

namespace {

constexpr int kW = 320, kH = 240;

// method 1: reprojection; 0: the redraw.
bool run(SDL_Window* window, int scale, int frames, int method) {
  renderer_select(kRendererOpenGL);
  gpu_reset(1);
  renderer_set_scale(scale);
  set_swap_interval(0);
  if (!gl_create_context(window)) return false;
  frame_generation(1);
  frame_generation_method(method);
  gl_fg_planner_reset();
  gl_set_framegen_rates(120, 60);
  // 25 x 40 cells: 2,000 triangles a frame.
  const FgScene scene = fg_grid_scene(25, 40);
  const double still[3] = {0, 0, 0};
  for (int i = 0; i < 2; ++i) {
    GlFgSlot& s = g_gl_fg.slots[i];
    fg_clear_capture(&s.list);
    s.command_used = 0, s.offset_count = 0;
    fg_scene_frame(scene, 0.05 * i, still, &s.list);
    gl_fg_append_command(s, 20, {0, 0, kW - 1, kH - 1});
    for (uint32_t k = 0; k < s.list.count; ++k) {
      const FgCaptureRecord& r = s.list.records[k];
      s.list.records[k].op_index = uint32_t(s.offset_count);
      std::vector<int32_t> words;
      for (int v = 0; v < 3; ++v) words.push_back(int32_t(r.screen_x[v])), words.push_back(int32_t(r.screen_y[v]));
      words.push_back(int32_t(0x1000 + k % 0x6FFF));
      gl_fg_append_command(s, 9, words);
    }
    s.complete = 1;
    s.display[0] = 0, s.display[1] = 0, s.display[2] = kW, s.display[3] = kH;
    s.scale = 1;
  }
  const uint32_t triangles = g_gl_fg.slots[1].list.count;
  g_gl_fg.before_last = 0, g_gl_fg.last_complete = 1, g_gl_fg.current_slot = 2;
  const int32_t view[4] = {0, 0, kW, kH};
  const int planned = gl_fg_plan_present(31, nullptr, 0, view, 0);
  const int s = g_glb.vram_scale;
  if (!gl_build_reprojection_shaders()) std::printf("scale %d: no reprojection programs\n", s);
  fg_save_real_image(0, g_glb.vram.framebuffer, 0, 0, kW, kH, s);
  fg_save_real_image(1, g_glb.vram.framebuffer, 0, 0, kW, kH, s);
  const uint64_t reprojected = g_gl_fg_rp.reprojected, fallbacks = g_gl_fg_rp.fallbacks;
  const uint64_t shown = g_gl_fg.generated_shown, redrawn = g_gl_fg_replay.polygons;
  double total_ms = 0, redraw_ms = 0;
  uint64_t at = 10000000000ull;
  for (int i = 0; i < frames + 3; ++i) {
    fg_plan_start(&g_fg_plan, 1, at, 16666667, 8333333, g_fg_plan.frames_at_plan, 0, 1);
    g_gl_fg_plan.cycle_open = 1;
    glFinish();
    const auto t0 = std::chrono::steady_clock::now();
    fg_timer(nullptr, at);
    glFinish();
    if (i >= 3) total_ms += ms_since(t0), redraw_ms += g_gl_fg_replay.last_ms;  // the first steps make the targets
    at += 16666667;
  }
  std::printf("%s, scale %d: %u triangles, planned %d, verdict %d; %.3f ms per generated frame (%d frames, %llu shown, "
              "%llu reprojected, %llu fell back; last tag %.3f ms, warp %.3f ms; redraw %.3f ms CPU, %.0f polygons a "
              "frame)\n",
              method ? "reprojection" : "redraw", s, triangles, planned, g_gl_fg_plan.verdict_ok, total_ms / frames,
              frames,
              (unsigned long long)(g_gl_fg.generated_shown - shown),
              (unsigned long long)(g_gl_fg_rp.reprojected - reprojected),
              (unsigned long long)(g_gl_fg_rp.fallbacks - fallbacks), g_gl_fg_rp.tag_ms, g_gl_fg_rp.warp_ms,
              redraw_ms / frames, double(g_gl_fg_replay.polygons - redrawn) / (frames + 3));
  frame_generation(0);
  gl_fg_planner_reset();
  gl_fg_release_slots();
  gl_destroy_context();
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::string why;
  if (!gl_test_display(&why)) {
    std::fprintf(stderr, "fg_timer_bench: %s\n", why.c_str());
    return 1;
  }
  if (!SDL_InitSubSystem(SDL_INIT_VIDEO)) {
    std::fprintf(stderr, "fg_timer_bench: %s\n", SDL_GetError());
    return 1;
  }
  setenv("PSX_FRAME_GEN_FORCE", "1", 1);
  set_gl_context_attributes();
  SDL_Window* window = SDL_CreateWindow("fg timer bench", 1280, 720, SDL_WINDOW_OPENGL);
  if (!window) {
    std::fprintf(stderr, "fg_timer_bench: %s\n", SDL_GetError());
    return 1;
  }
  const int frames = argc > 1 ? std::atoi(argv[1]) : 30;
  int status = 0;
  for (int method : {1, 0})
    for (int scale : {1, 4})
      if (!run(window, scale, frames > 0 ? frames : 30, method)) status = 1;
  SDL_DestroyWindow(window);
  SDL_QuitSubSystem(SDL_INIT_VIDEO);
  return status;
}
