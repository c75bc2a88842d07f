#include "host/video_vulkan.h"

#include "geometry/widescreen_mode.h"
#include "host/present.h"

#include <SDL3/SDL.h>

#include <cstdio>

#include <vector>

#include "geometry/display_geometry.h"
#include "gpu/display_profile.h"
#include "gpu/gpu_state.h"
#include "gpu/renderer.h"
#include "host/frame_pacing.h"
#include "host/video_setup.h"

#ifndef CORVAEL_WITH_VULKAN
#define CORVAEL_WITH_VULKAN 0
#endif

#if CORVAEL_WITH_VULKAN
#include "render_vk/vk_backend.h"
#include "savestate/osd.h"

void video_vulkan_layer_canvases(int W, int H, VkCanvas out[4]) {
  for (int i = 0; i < 4; ++i) {
    const uint32_t* px = nullptr;
    int w = 0, h = 0, r[4];
    float fade = 0.0f;
    if (!osd_canvas(i, &px, &w, &h, &fade) || !px) continue;
    osd_canvas_place(i, W, H, w, h, fade, r);
    out[i] = VkCanvas{px, w, h, r[0], r[1], r[2], r[3]};
  }
}

namespace {
void layer_presented(bool ok, int W, int H) {
  const uint32_t record[8] = {kOsdPresenterVulkan, uint32_t(vk_get_scale()), 0, 0, uint32_t(W), uint32_t(H), 0, 0};
  osd_publish_present_rect(record);
  osd_count_present(ok ? 1 : 0);
  // With nothing live any more, the frame just shown was the one repaint that erased the last.
  osd_has_overlay();
}
}  // namespace
#else
// A build without the back end: a Vulkan request runs in software.
static bool vk_init(SDL_Window*) { return false; }
static void vk_shutdown() {}
static void vk_set_present_mode_flag(int) {}
static void vk_set_display_aspect(int, int) {}
static void vk_set_scale(int) {}
static void vk_set_cpu_vram(uint16_t*) {}
static bool vk_present_display(int, int, int, int, bool, bool) { return false; }
static bool vk_present_wide(int, int, int, bool) { return false; }
static void vk_present_cpu_frame(const uint32_t*, int, int, bool, bool) {}
static void vk_present_clear() {}
#endif

namespace {
bool s_vulkan_up = false;
}

bool video_vulkan_built() { return CORVAEL_WITH_VULKAN != 0; }

uint64_t video_vulkan_window_flags(int renderer_setting) {
  return renderer_setting == kRendererVulkan && CORVAEL_WITH_VULKAN ? uint64_t(SDL_WINDOW_VULKAN) : 0;
}

int video_vulkan_start(SDL_Window* window, int scale, int aspect_num, int aspect_den) {
  if (!window) return renderer_get_id();
  vk_set_present_mode_flag(vsync_swap_interval());
  vk_set_scale(scale);
  vk_set_display_aspect(aspect_num, aspect_den);
  vk_set_cpu_vram(get_vram_shadow());
#if CORVAEL_WITH_VULKAN
  g_vk.canvas_source = video_vulkan_layer_canvases;
  g_vk.present_report = layer_presented;
#endif
  if (!vk_init(window)) {
    renderer_select(kRendererSoftware);
    return renderer_get_id();
  }
  s_vulkan_up = true;
  renderer_select(kRendererVulkan);
  return renderer_get_id();
}

void video_vulkan_stop() {
  if (s_vulkan_up) vk_shutdown();
  s_vulkan_up = false;
}

int video_vulkan_present() {
  DisplayGeometry geo{};
  get_display_geometry(&geo);
  if (geo.disabled || geo.width == 0 || geo.height == 0) {
    vk_present_clear();
    return 1;
  }
  const int x = int(geo.display_x), y = int(geo.display_y), w = int(geo.width), h = int(geo.height);
  if (geo.depth24) {
    // 24-bit pictures are composed on the CPU from the CPU-side VRAM (videos reach only that).
    static std::vector<uint32_t> frame;
    const int lines = int(geo.frame_height ? geo.frame_height : geo.height);
    frame.assign(size_t(w) * size_t(lines), 0xFF000000u);
    const DisplayOrigin origin{x, y, 1};
    for (int j = 0; j < lines && j < h; ++j)
      for (int i = 0; i < w; ++i) frame[size_t(j) * size_t(w) + size_t(i)] = read_display_pixel(&origin, i, j);
    vk_present_cpu_frame(frame.data(), w, lines, false, false);
    return 1;
  }
  const bool linear = g_host_video.texture_filter != 0;
  // A widened picture from the native-wide buffer; everything else from the display area.
  const bool whole = !g_ws_host.applied || ws_decide_if_enabled() != 0;
  const bool wide = !whole && ws_native_wide_active();
  // A frame that is not widened keeps 4:3 where wide pictures are allowed (and when whole).
  if (!wide || !vk_present_wide(x, y, h, linear))
    vk_present_display(x, y, w, h, linear, g_ws_host.wide_allowed || whole);
  return 1;
}
