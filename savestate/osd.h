// The on-screen layer: short texts over the game picture that never touch VRAM. Toasts, a
// persistent status line, two info lines and a volume bar, plus the full-screen SAVE STATES menu
// and the REWIND strip (osd_menus.h, rewind.h). Everything is drawn by the CPU into canvases of
// 0xAARRGGBB pixels (rows without padding) with an 8 x 8 bitmap font, each redrawn only when its
// content changed; presenters put the canvases over their picture (osd_composite for SDL's 2D
// renderer, the GL and Vulkan presenters fetch the same canvases). This layer also keeps the host's
// audio volume and a record in which presenters publish the geometry of their last present.
//
// Texts, levels and canvases belong to the emulation thread; the present record may be written
// and read from any thread.
#pragma once

#include <cstddef>
#include <cstdint>

struct SDL_Renderer;

constexpr int kOsdTextMax = 63;             // characters kept of a toast, status or info line
constexpr int kOsdDefaultMs = 2000;         // a toast or volume bar given 0 ms or less
constexpr int kOsdStatusMaxWidth = 1032;
constexpr int kOsdStatusMaxHeight = 56;
constexpr int kOsdVolumeWidth = 32;
constexpr int kOsdVolumeHeight = 240;
constexpr int kOsdMenuWidth = 640;
constexpr int kOsdMenuHeight = 480;
constexpr int kOsdStripWidth = 640;
constexpr int kOsdStripHeight = 176;

// ---- clock ----------------------------------------------------------------------------------------
// Milliseconds of SDL's tick counter (times are compared as signed 32-bit differences). Tests hand
// in their own clock; null restores SDL's.
void osd_set_clock(uint32_t (*now_ms)());
uint32_t osd_now_ms();

// ---- texts and volume -----------------------------------------------------------------------------
// The one way to show a short message over the picture; the first 63 characters are kept, a
// duration of 0 or less lasts 2,000 ms; an empty or null text is ignored. Each toast is also
// logged on standard output as "corvael osd: text" (headless runs have no picture).
void osd_show_toast(const char* text, int duration_ms);
// The last toast shown and its duration (the log of the layer, kept for diagnostics and tests).
const char* osd_last_toast();
int osd_last_toast_duration();
// A non-empty text sets the persistent line and returns its length; an empty or null one clears
// it and returns whether one was shown.
int osd_set_status_line(const char* text);
void osd_set_info_lines(const char* first, const char* second);
void osd_show_volume(int level, int duration_ms);
int get_volume_percent();
void set_volume_percent(int percent);
// Adds delta, clamps to 0..100, shows the bar for 2,000 ms; returns the new value.
int adjust_volume_percent(int delta);
int clamp_overlay_mode(int value);

// ---- canvases -------------------------------------------------------------------------------------
// Each returns 1 with the pixels and size when there is something to show, else 0 with null, 0, 0.
int osd_compose_status(const uint32_t** pixels, int* width, int* height);
int osd_draw_volume_bar(const uint32_t** pixels, int* width, int* height);
// 1 while anything of the layer must be presented (a toast, line or bar is live, a menu shows, or
// one more repaint is needed to erase what disappeared).
int osd_toast_active();
// 1 while a toast, status line, info lines or the volume bar exist; else lowers clear-pending.
int osd_has_overlay();
// One menu-font glyph into the 640 x 480 menu canvas.
void osd_draw_glyph(int x, int y, char c, uint32_t colour);
// How many times each canvas was drawn (diagnostics: canvases redraw only on change).
struct OsdRedrawCounts {
  uint64_t status, volume, menu, strip;
};
void osd_get_redraw_counts(OsdRedrawCounts* out);

// ---- presenters -----------------------------------------------------------------------------------
// Draws every canvas with SDL's 2D renderer over what was rendered (call before the flip).
void osd_composite(SDL_Renderer* renderer);
// One canvas through its streaming texture (slot 0 status, 1 volume, 2 strip, 3 menu); a
// destination width or height of 0 or less means the canvas size. 0 when the texture could not be
// made (the canvas is skipped this frame).
int osd_upload_canvas(SDL_Renderer* renderer, int slot, const uint32_t* pixels, int width, int height, int dst_x,
                      int dst_y, int dst_w, int dst_h);
// Presenters that composite themselves call this after drawing the canvases: with nothing live any
// more the one repaint that erased the last element is done.
void osd_settle_clear_pending();
// Frees the textures of osd_composite (the renderer is about to go away).
void osd_release_textures();
// Scale and margin of the layer for an output height (0 or less: unknown).
void osd_output_scale(int height, int* scale, int* margin);
// Canvas `slot` (0 status, 1 volume bar, 2 rewind strip, 3 menus) as osd_compose_status and its
// siblings give it; for the strip also its fade (0 to 1). 0 when the slot shows nothing.
int osd_canvas(int slot, const uint32_t** pixels, int* width, int* height, float* fade);
// Where every presenter puts a w x h canvas of `slot` in a W x H output: {x, y, width, height},
// scaled and unclipped. The volume bar at the layer's scale; the status canvas too while it fits
// in the output beside its margin, else at the largest half step of that scale that fits (its
// glyphs are 2 x 2 blocks: every half step keeps them whole and of one size), else, below half
// size, shrunk to the width left keeping its shape; the strip across the whole width sliding up
// by its fade, the menus as large as their canvas's shape fits, centred.
void osd_canvas_place(int slot, int W, int H, int w, int h, float fade, int out[4]);

// Presenter kinds of the present record.
enum : uint32_t { kOsdPresenterSdl = 1, kOsdPresenterGl = 2, kOsdPresenterVulkan = 3 };
struct OsdPresentRect {
  uint32_t values[8];  // kind, frame or sequence, x, y, output width, output height, two more
  uint64_t ok_count;
  uint64_t fail_count;
  int counted;  // a present was counted at least once
  int valid;    // values is a consistent copy
};
void osd_publish_present_rect(const uint32_t values[8]);
void osd_count_present(int ok);
void osd_read_present_rect(OsdPresentRect* out);

// ---- drawing helpers shared by the menus ------------------------------------------------------------
// The 8 x 8 glyph of a byte in the menu font (32..90; a..z as capitals, others as "?") and in the
// status font (32..126, others as "?").
const uint8_t* osd_menu_glyph(unsigned char c);
const uint8_t* osd_status_glyph(unsigned char c);
// Texts are UTF-8: the next character at p (its code point) and the bytes it takes. Besides
// ASCII both fonts draw the dashes, the ellipsis, the arrows, the middle dot and the
// multiplication sign; any other character is drawn as "?", once.
int osd_next_char(const char* p, uint32_t* code);
const uint8_t* osd_menu_glyph_code(uint32_t code);
const uint8_t* osd_status_glyph_code(uint32_t code);
// Menu-font text into any canvas, each glyph pixel a scale x scale block; pixels outside are skipped.
void osd_draw_text(uint32_t* pixels, int width, int height, int x, int y, const char* text, uint32_t colour,
                   int scale);
void osd_fill_rect(uint32_t* pixels, int width, int height, int x, int y, int w, int h, uint32_t colour);
// A one-pixel frame around the rectangle's edge.
void osd_frame_rect(uint32_t* pixels, int width, int height, int x, int y, int w, int h, uint32_t colour,
                    int thickness);
// The 640 x 480 canvas shared by the full-screen menus.
uint32_t* osd_menu_canvas();
void osd_note_redraw(int canvas);  // 0 status, 1 volume, 2 menu, 3 strip
// Forgets every text, level and canvas (tests, a new session).
void osd_reset();
