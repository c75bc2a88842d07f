#pragma once
// The calls the GPU makes into the layers above it: the OpenGL back end's texture banks and
// oversize-triangle note, and the texture-replacement session's VRAM tracking. The GPU owns this
// table and includes nothing of those layers; each layer fills its part (gl_install_slots when the
// GPU takes the OpenGL table, hd_install_slots at the host's start-up and when a pack opens), and a
// null slot switches its feature off: the call does nothing and a query answers 0.
#include <cstdint>

struct GpuSlots {
  // OpenGL back end (asked only while it is the renderer).
  int (*gl_select_texture_bank)(int bank);
  void (*gl_note_oversize_triangle)(int flag);
  // Texture replacement.
  int (*hd_tracking_active)();
  int (*hd_dumping_active)();
  void (*hd_on_draw)(uint32_t texpage, uint32_t clut_x, uint32_t clut_y, const int32_t* uv_box, uint32_t window,
                     int semi_transparent);
  void (*hd_track_event)(int kind, int a, int b, int c, int d, int e, int f);
  void (*hd_attach_vram)(const uint16_t* vram);
  // The VRAM the renderer last attached: a session layer that fills its slots later takes it.
  const uint16_t* vram;
};
extern GpuSlots g_gpu_slots;

// Selects a mod's texture bank (0: back to live VRAM); 0 when refused or without the back end.
inline int renderer_gl_select_texture_bank(int bank) {
  auto f = g_gpu_slots.gl_select_texture_bank;
  return f ? f(bank) : 0;
}
// A native-wide triangle beyond the console's primitive limits (1) or within them (0).
inline void renderer_gl_note_oversize_triangle(int flag) {
  if (auto f = g_gpu_slots.gl_note_oversize_triangle) f(flag);
}
// While a texture-pack session is open every VRAM change is reported to it.
inline int renderer_hd_tracking_active() {
  auto f = g_gpu_slots.hd_tracking_active;
  return f ? f() : 0;
}
inline int renderer_hd_dumping_active() {
  auto f = g_gpu_slots.hd_dumping_active;
  return f ? f() : 0;
}
inline void renderer_hd_on_draw(uint32_t texpage, uint32_t clut_x, uint32_t clut_y, const int32_t* uv_box,
                                uint32_t window, int semi_transparent) {
  if (auto f = g_gpu_slots.hd_on_draw) f(texpage, clut_x, clut_y, uv_box, window, semi_transparent);
}
inline void renderer_hd_track_event(int kind, int a, int b, int c, int d, int e, int f) {
  if (auto fn = g_gpu_slots.hd_track_event) fn(kind, a, b, c, d, e, f);
}
inline void renderer_hd_attach_vram(const uint16_t* vram) {
  g_gpu_slots.vram = vram;
  if (auto f = g_gpu_slots.hd_attach_vram) f(vram);
}
