#pragma once
// Rendering settings, texture banks and probes of the OpenGL back end: the quality settings the
// host and the in-game menu change at run time (texture detail, accurate blending, dithering, the
// widescreen ablation diagnostic), the texture banks mods select, the wide-aspect clamp the host's
// frame step applies before widening, and the read-only probes of the debug server.
//
// IMPORTANT: on the main thread in threaded mode each operation synchronises first under its own
// name.
#include <cstdint>

// ---- Quality settings ----
void texture_lod(int flag, int aniso);
void accurate_blending(int flag);
void dithering(int mode);
void set_ws_ablate(int mode);
int gl_get_texture_lod();
int gl_get_aniso();
int gl_get_accurate_blending();
int gl_get_dithering();
int gl_get_ws_ablate();

// ---- Texture banks ----
struct GlTextureBanks {
  unsigned bound;  // GL texture of the bound bank, 0 none
  int live_palette;
  unsigned* table;  // 65,536 entries, index = bank number (0 unused)
};
extern GlTextureBanks g_gl_banks;
int select_texture_bank(int bank);
// The widescreen polygon path's note of each triangle it handled in native-wide mode: 1 when it
// is beyond the console's primitive limits (x extent above 1023, y extent above 511). A set flag
// counts a wide triangle recovery while a native-wide surface is selected (recorded as op 29 on
// the producer in threaded mode).
void gl_note_oversize_triangle(int flag);
int select_texture_bank_live_clut(int bank);
int gl_texture_banks_allowed();
// The image of a bank (1024 x 512 16-bit pixels) from the mod host's VRAM image cache
// (get_vram_image), or null; tests may replace the source.
extern const uint16_t* (*g_gl_bank_image)(int bank);
void gl_banks_forget();

// ---- Probes ----
int batch_sites(int which, int* sites, uint64_t* counts, int capacity);
struct GlScaleInfo {
  int32_t requested, effective, highest, dim_limit, clamp_reasons, retries, budget_mib;
  int32_t vram_w, vram_h, window_w, window_h, vram_scale, hires_window;
  float window_first, window_columns, window_scale, window_scaled;
  int32_t evictions, tiles, window_mib, dynres_ceiling;
};
int scale_info(GlScaleInfo* out);
// The highest reachable scale for a dimension limit (0 = none) and a budget in bytes (0 = none).
int gl_highest_scale(int limit, uint64_t budget);
int read_display_hires(int x, int y, int width, int height, uint32_t* out, uint64_t capacity, int* out_w, int* out_h);
// The displayed area at the internal scale into rows of `stride` bytes: (width x S) x (height x S)
// pixels from the GPU, or the 1x conversion of the CPU copy when the GPU cannot be read (not
// ready, 24-bit, a stride not a multiple of 4, the area outside VRAM); 0 when refused.
int capture_display_hires(uint32_t* out, int stride, int x, int y, int width, int height);
// 1 when the widescreen code may send projected polygons: ready, widening active, not dual raster,
// HD texture mode or a pending 24-bit entry.
int gl_precise_wide_available();
void diag(int* readback_pending, int queue[5], int raw_stale[5]);
void perf_prim_split(double* out);
int perf_aggregate(int selector, void* out, unsigned long bytes);
uint64_t gl_perf_counter();
uint64_t gl_perf_frequency();
// Lowers a wide aspect (aspect_w : aspect_h) that would need a native width beyond the GPU limit at
// the current scale: 1 when lowered.
int gl_clamp_wide_aspect(int base_width, int* aspect_w, int* aspect_h);
// The same arithmetic for a given limit and scale (pure).
int gl_clamp_wide_aspect_for(int limit, int scale, int base_width, int* aspect_w, int* aspect_h);
