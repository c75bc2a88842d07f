#pragma once
// Presents of the OpenGL back end: a CPU image (the software raster's displayed area, a 24-bit
// movie frame) through the present texture and program, the blank present, the swap interval,
// and screenshots of the window.
//
// IMPORTANT: main thread, with the context current.
#include <cstdint>

// Presents `pixels` (0xAARRGGBB words, rows packed): letterboxed to the display aspect (or 4:3),
// short images not stretched to the full height, only the left `visible_width` columns when that
// is above 0 and below the width.
void present(const uint32_t* pixels, int width, int height, int smoothing, int aspect_4_3, int visible_width);
// A black window.
void present_blank();
// Display aspect used by the letterbox fit (values below 1 give 4:3).
void set_display_aspect(int width, int height);
void set_swap_interval(int interval);
// -2 without a context or when SDL fails; else SDL's current interval.
int get_swap_interval();

// The letterbox fit of a picture of aspect a:b into a w x h drawable.
struct GlViewport {
  int x, y, w, h;
};
GlViewport gl_letterbox_fit(int drawable_w, int drawable_h, int aspect_w, int aspect_h);

// Back-end internals: uniform look-up after the present program links, and forgetting it at
// teardown.
void gl_present_lookup_uniforms();
void gl_present_forget();
// Presents so far (every present counts one).
uint64_t gl_present_count();
