#pragma once
// The Vulkan back end's read-back and frame timing as the debug commands call them; a build
// without that back end gets empty stand-ins.
#include <cstring>

#ifndef CORVAEL_WITH_VULKAN
#define CORVAEL_WITH_VULKAN 0
#endif
#if CORVAEL_WITH_VULKAN
#include "render_vk/vk_backend.h"
#else
// A build without the Vulkan back end: nothing to read back, no frame timing.
inline void vk_download_vram() {}
inline int vk_timing_json(char* buffer, int size, int) {
  if (buffer && size > 2) std::strcpy(buffer, "[]");
  return 2;
}
#endif
