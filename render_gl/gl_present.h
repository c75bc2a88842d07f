#pragma once
// Presents of the OpenGL back end: the display-area present from the VRAM surface, the CPU-image
// present (a 24-bit movie frame, or any picture the host composed), the blank present and the
// re-present of the held picture; the presentation settings (display aspect, scanlines, gamma,
// movie filtering and chroma smoothing, swap interval, bezel artwork), the letterbox fit, the
// unchanged-frame skip, and the final step every present shares (present record, probe ring).
// The present draws and captures, the finishing step (overlays, in-game menu, screenshots,
// swap) and the PNG writer live beside this (gl_present_draw.cpp, gl_present_shots.cpp,
// gl_png.h).
//
// IMPORTANT: everything here runs on the thread that owns the GL context.
#include <cstddef>
#include <cstdint>

#include "render_gl/gl_funcs.h"

// Present kinds, as passed to the final step and kept in the probe ring.
enum : int {
  kGlPresentVram = 0,
  kGlPresentWide = 1,
  kGlPresentCpu = 2,
  kGlPresentBlank = 3,
  kGlPresentInterp = 4,
  kGlPresentStereo = 5,
};

struct GlViewport {
  int x, y, w, h;
};

// One record of the present probe ring.
struct GlPresentProbe {
  uint32_t frame;
  uint32_t time_ms;
  uint8_t kind;
  uint8_t window_rgb[3];
  uint16_t gl_error;
  int16_t src[4];
  int16_t viewport[4];
  uint8_t vram_rgb[3];
  uint8_t vram_sampled;
};
constexpr int kGlPresentProbeRing = 4096;

// What is held for `present_hold_last`.
struct GlHold {
  GLuint texture, framebuffer;
  int width, height;
  int kind;  // 0 nothing, 1 the whole window, 2 a rectangle of a surface
  int four_three, linear;
};

struct GlPresentState {
  // Settings: they live for the whole run.
  int aspect_w, aspect_h;
  int scanlines;
  float scanline_strength;
  float gamma;
  int fmv_filter;  // 0..3
  int fmv_chroma;
  int d24;
  uint64_t chroma_presents;
  uint64_t swap_changes;
  GLuint bezel;
  // Bookkeeping: reset by start-up.
  int last_kind;  // -1 none, else a present kind
  int last_rect[4];
  int last_wide[4];  // key, first line, width, height
  int crop[4];       // width, height and offset from the display origin of the last present
  uint32_t countdown;
  uint64_t presents, skipped;
  GlHold hold;
  GlViewport xr_viewport;
  int xr_applies;
  // Present probe ring: it runs on for the whole process.
  GlPresentProbe probes[kGlPresentProbeRing];
  uint64_t probe_total;
  // Present-thread configuration handed in by the host.
  int thread_wish, thread_slots;
};
extern GlPresentState g_glpres;

// ---- Presents ------------------------------------------------------------------------------------

// Presents `pixels` (0xAARRGGBB words, rows packed): letterboxed to the display aspect (or 4:3),
// short images not stretched to the full height, only the left `visible_width` columns when that
// is above 0 and below the width.
void present(const uint32_t* pixels, int width, int height, int smoothing, int aspect_4_3, int visible_width);
// A black window.
void present_blank();
// Re-presents the held picture: 1 presented, 0 nothing held or no window.
int present_hold_last();
// The displayed area of VRAM (VRAM pixels) from the VRAM surface into the window.
void gl_present_display(int x, int y, int w, int h, int linear, int four_three);
// The native-wide surface `key` (its rows y .. y+h-1, whole width) into the window; flags bit 0
// linear filtering. 1 presented or recorded, 0 no such surface (the caller composes on the CPU).
int gl_present_wide(int key, int y, int h, int flags);
// `gl_present_display`, then a pending resolution change (none is built: nothing more).
void gl_present_area(int x, int y, int w, int h, int linear, int four_three);
// The host's wish for a present thread and its slot count (2..4), stored before the threads start.
void gl_present_thread_config(int on, int slots);
int gl_present_thread_active();
// The present thread's JSON fragment ("present_thread":{...}). Returns the printed length.
int gl_present_thread_stats(char* buffer, size_t size);

// ---- Settings ------------------------------------------------------------------------------------

// Display aspect used by the letterbox fit (values below 1 give 4:3).
void set_display_aspect(int width, int height);
void set_scanlines(int on, float strength);
int get_scanlines();
float get_scanline_strength();
// 0.5..3.0 (a non-finite value gives 1.0, within 0.005 of 1.0 exactly 1.0); a change forces the
// next two presents.
void set_post_gamma(float gamma);
float get_post_gamma();
// Movie filter mode 0..3 (other values are ignored).
void set_fmv_filter(int mode);
int get_fmv_filter();
int fmv_chroma(int on);
uint64_t fmv_chroma_stats();
int present_d24(int on);
void set_swap_interval(int interval);
// -2 without a context or when SDL fails; else SDL's current interval.
int get_swap_interval();
// RGBA artwork drawn around pictures that leave a border; no pixels clears it. 1 done, 0 no
// context.
int set_bezel(const uint8_t* rgba, int width, int height);
int gl_has_bezel();

// ---- Probes --------------------------------------------------------------------------------------

void present_probe_reset();
// Each requested counter, then zeroes it; the countdown is returned, not cleared.
void present_probe_take(uint64_t* skipped, uint64_t* presents, uint64_t* tile_marks, uint32_t* countdown);
// Probe records written so far, and one of the last 4096 (0 when it is gone or not written yet).
uint64_t pres_total();
int pres_get(uint64_t index, void* out);
// "vram", "wide", "cpu", "blank", "interp", "stereo" ("?" for other values).
const char* gl_present_kind_name(int kind);

// ---- Shared steps (the present paths) -------------------------------------------------------------

// The letterbox fit of a picture of aspect a:b into a w x h drawable.
GlViewport gl_letterbox_fit(int drawable_w, int drawable_h, int aspect_w, int aspect_h);
// The final step of every present: present record, probe record.
void gl_present_final(int kind, int sx, int sy, int sw, int sh, const GlViewport& vp);
// Final step, hold capture, finishing (overlays, screenshots, swap), count.
void gl_present_tail(int kind, int sx, int sy, int sw, int sh, const GlViewport& vp, int timeline_sub,
                     uint32_t timeline_arg);
// The window framebuffer, scissor, stencil, blending and depth off, viewport the whole window;
// cleared to opaque black when asked.
void gl_present_bind_window(int w, int h, bool clear);
// Marks every tile, forces the next 8 presents and drops the hold.
void gl_present_invalidate();

// ---- Present draws and captures (gl_present_draw.cpp) --------------------------------------------

void gl_set_scanline_uniforms(GLint u_scanline, GLint u_strength, GLint u_lines, GLint u_scale, int source_lines,
                              int dest_height, int lines_value);
// One rectangle of a texture (native units) through the present program into the window.
void gl_present_draw(GLuint texture, int sx, int sy, int sw, int sh, int linear, int tex_w, int tex_h,
                     const GlViewport& vp, int flip, int gamma_on, int scale);
// The bezel over the whole window.
void gl_present_texture(int width, int height);
// A BGRA image into a rectangle of the window measured from its top-left corner, replacing what
// is there.
void gl_draw_image_overlay(const uint32_t* pixels, int image_w, int image_h, int target_w, int target_h,
                           int target_x, int target_y, int window_w, int window_h);
void gl_capture_target(int w, int h);
void gl_capture_fit(int w, int h, int four_three, int* out_w, int* out_h);
int gl_capture_rect(GLuint framebuffer, int x, int y, int w, int h, int four_three, int linear);
void gl_capture_window();
void gl_texture_subrect(GLuint texture, int x, int y, int w, int h, int out[4], int native_w, int native_h,
                        int* texel_w, int* texel_h);
void gl_post_source_lookup(GLuint framebuffer, GLuint texture, int x, int y, int w, int h, int native_w,
                           int native_h);
// The mask source the last present recorded: 1 with the depth-stencil renderbuffer, its size and
// the shown rectangle of it (x0, y0, x1, y1 in its pixels); 0 when none was recorded.
int gl_post_source_get(GLuint* renderbuffer, int* width, int* height, int rect[4]);
void gl_post_source_clear();
// Uniform look-up after the present program links.
void gl_present_lookup_uniforms();
struct GlPresentUniforms {
  GLint tex, gamma, sharp, tex_size, sharp_scale, uv_rect, scanline, scanline_strength, scanline_lines,
      scanline_scale, chroma;
};
extern GlPresentUniforms g_gl_present_u;
// What the last `gl_present_draw` chose (tests and diagnostics).
struct GlPresentDrawInfo {
  int sharp;
  int linear;
  float uv_rect[4];
};
extern GlPresentDrawInfo g_gl_present_draw_info;

// ---- Finishing (gl_present_shots.cpp) -------------------------------------------------------------

// Overlays, in-game menu, screenshots, then the swap.
void gl_present_shots();
// The generated-present flag: 1 exactly while the generated-frame timer presents a generated
// frame (screenshots tell generated frames from real ones by it).
void gl_set_generated_present(int on);
int gl_generated_present();
// Swaps the window.
void gl_frame_swap();
// `PSX_PRESENT_SHOT_BURST` text to a burst length (0..240).
int gl_parse_shot_burst(const char* text);
// Frames of a burst of `length` at w x h that fit the 1 GiB a burst may hold (at least 1).
int gl_shot_burst_fit(int length, int w, int h);
// Forgets the burst settings and frames (tests: the environment is read again on the next use).
void gl_present_shots_reset();

// ---- Life cycle ----------------------------------------------------------------------------------

// Start-up of a context: bookkeeping reset.
void gl_present_startup();
// Teardown: forgets every name tied to the context; the settings stay.
void gl_present_forget();
uint64_t gl_present_count();
