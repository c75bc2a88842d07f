#include "host/video_vulkan.h"

#include <SDL3/SDL.h>

#include <cstdio>

#include "gpu/gpu_state.h"
#include "gpu/renderer.h"
#include "host/frame_pacing.h"

#ifndef CORVAEL_WITH_VULKAN
#define CORVAEL_WITH_VULKAN 0
#endif

#if CORVAEL_WITH_VULKAN
#include "render_vk/vk_backend.h"
#else
// A build without the back end: a Vulkan request runs in software.
static bool vk_init(SDL_Window*) { return false; }
static void vk_shutdown() {}
static void vk_set_present_mode_flag(int) {}
static void vk_set_display_aspect(int, int) {}
static void vk_set_scale(int) {}
static void vk_set_cpu_vram(uint16_t*) {}
#endif
// The drawing operations table comes with the back end's drawing code; weak until then.
extern const RendererOps* vk_get_ops_table() __attribute__((weak));

namespace {
bool s_vulkan_up = false;
}

uint64_t video_vulkan_window_flags(int renderer_setting) {
  return renderer_setting == kRendererVulkan && CORVAEL_WITH_VULKAN ? uint64_t(SDL_WINDOW_VULKAN) : 0;
}

int video_vulkan_start(SDL_Window* window, int scale, int aspect_num, int aspect_den) {
  if (!window) return renderer_get_id();
  vk_set_present_mode_flag(vsync_swap_interval());
  vk_set_scale(scale);
  vk_set_display_aspect(aspect_num, aspect_den);
  vk_set_cpu_vram(get_vram_shadow());
  if (!vk_init(window)) {
    renderer_select(kRendererSoftware);
    return renderer_get_id();
  }
  s_vulkan_up = true;
  if (!vk_get_ops_table) {
    std::printf("corvael: the Vulkan back end has no drawing operations in this build; rendering in software\n");
    video_vulkan_stop();
    renderer_select(kRendererSoftware);
    return renderer_get_id();
  }
  renderer_select(kRendererVulkan);
  return renderer_get_id();
}

void video_vulkan_stop() {
  if (s_vulkan_up) vk_shutdown();
  s_vulkan_up = false;
}
