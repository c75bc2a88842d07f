// The on-screen canvases through SDL's 2D renderer: one ARGB8888 streaming texture per canvas.
#include <SDL3/SDL.h>

#include <cmath>
#include <cstdio>
#include <cstring>

#include "savestate/osd.h"
#include "savestate/osd_menus.h"
#include "savestate/rewind.h"

namespace {
struct CanvasTexture {
  SDL_Texture* texture;
  SDL_Renderer* owner;
  int width, height;
};
CanvasTexture s_tex[4];
enum { kSlotStatus = 0, kSlotVolume = 1, kSlotStrip = 2, kSlotMenu = 3 };

void release(CanvasTexture& t) {
  if (t.texture) SDL_DestroyTexture(t.texture);
  t = CanvasTexture{};
}

// The renderer's logical presentation size when it has one, else its output size.
void output_size(SDL_Renderer* r, int* w, int* h) {
  int lw = 0, lh = 0;
  SDL_RendererLogicalPresentation mode = SDL_LOGICAL_PRESENTATION_DISABLED;
  if (SDL_GetRenderLogicalPresentation(r, &lw, &lh, &mode) && lw > 0 && lh > 0) {
    *w = lw;
    *h = lh;
    return;
  }
  *w = 0;
  *h = 0;
  if (!SDL_GetRenderOutputSize(r, w, h)) *w = *h = 0;
}
}  // namespace

int osd_upload_canvas(SDL_Renderer* r, int slot, const uint32_t* pixels, int width, int height, int dst_x, int dst_y,
                      int dst_w, int dst_h) {
  if (!r || !pixels || width <= 0 || height <= 0 || slot < 0 || slot > 3) return 0;
  CanvasTexture& t = s_tex[slot];
  if (!t.texture || t.width != width || t.height != height || t.owner != r) {
    release(t);
    t.texture = SDL_CreateTexture(r, SDL_PIXELFORMAT_ARGB8888, SDL_TEXTUREACCESS_STREAMING, width, height);
    if (!t.texture) return 0;
    SDL_SetTextureBlendMode(t.texture, SDL_BLENDMODE_BLEND);
    // Bitmap-font canvases: every glyph pixel becomes a block of one size, as on OpenGL and Vulkan.
    SDL_SetTextureScaleMode(t.texture, SDL_SCALEMODE_NEAREST);
    t.owner = r;
    t.width = width;
    t.height = height;
  }
  void* dst = nullptr;
  int pitch = 0;
  if (!SDL_LockTexture(t.texture, nullptr, &dst, &pitch)) return 0;
  for (int y = 0; y < height; ++y)
    std::memcpy(static_cast<uint8_t*>(dst) + size_t(y) * size_t(pitch), pixels + size_t(y) * size_t(width),
                size_t(width) * 4);
  SDL_UnlockTexture(t.texture);
  const SDL_FRect area{float(dst_x), float(dst_y), float(dst_w > 0 ? dst_w : width), float(dst_h > 0 ? dst_h : height)};
  SDL_RenderTexture(r, t.texture, nullptr, &area);
  return 1;
}

void osd_release_textures() {
  for (CanvasTexture& t : s_tex) release(t);
}

void osd_composite(SDL_Renderer* r) {
  if (!r) return;
  for (CanvasTexture& t : s_tex)
    if (t.owner && t.owner != r) release(t);
  int W = 0, H = 0;
  output_size(r, &W, &H);
  if (W <= 0) W = 640;
  int scale = 1, margin = 8;
  if (H > 0) {
    osd_output_scale(H, &scale, &margin);
  } else {
    H = 480;
  }
  const uint32_t* px = nullptr;
  int w = 0, h = 0;
  if (osd_compose_status(&px, &w, &h)) {
    // In the output's own pixels and placed as the OpenGL and Vulkan presenters place it: a line
    // wider than the output is shown smaller, never cut, and every glyph keeps one size (a logical
    // size letterboxed into a window of another would scale it by any fraction).
    int lw = 0, lh = 0, ow = 0, oh = 0;
    SDL_RendererLogicalPresentation mode = SDL_LOGICAL_PRESENTATION_DISABLED;
    const bool logical = SDL_GetRenderLogicalPresentation(r, &lw, &lh, &mode) &&
                         mode != SDL_LOGICAL_PRESENTATION_DISABLED && lw > 0 && lh > 0;
    if (!SDL_GetRenderOutputSize(r, &ow, &oh) || ow <= 0 || oh <= 0) ow = W, oh = H;
    if (logical) SDL_SetRenderLogicalPresentation(r, 0, 0, SDL_LOGICAL_PRESENTATION_DISABLED);
    int at[4];
    osd_canvas_place(0, ow, oh, w, h, 0.f, at);
    osd_upload_canvas(r, kSlotStatus, px, w, h, at[0], at[1], at[2], at[3]);
    if (logical) SDL_SetRenderLogicalPresentation(r, lw, lh, mode);
  }
  if (osd_draw_volume_bar(&px, &w, &h)) {
    const int x = margin + scale * w < W ? W - scale * w - margin : margin;
    const int y = scale * h < H ? (H - scale * h) / 2 : margin;
    osd_upload_canvas(r, kSlotVolume, px, w, h, x, y, scale * w, scale * h);
  }
  osd_settle_clear_pending();
  float fade = 0.f;
  if (rewind_menu_visible(&fade) && osd_draw_rewind_menu(&px, &w, &h)) {
    int sw = 0, sh = 0;
    output_size(r, &sw, &sh);
    if (sw <= 0 || sh <= 0) {
      sw = 640;
      sh = 480;
    }
    const int o = 176 * sh < 3840 ? h : 176 * sh / 480;
    const int y = sh - int(std::lround(double(o) * fade));
    osd_upload_canvas(r, kSlotStrip, px, w, h, 0, y, sw, o);
  }
  if (osd_draw_menus(&px, &w, &h)) {
    int at[4];
    osd_canvas_place(3, W, H, w, h, 0.f, at);
    osd_upload_canvas(r, kSlotMenu, px, w, h, at[0], at[1], at[2], at[3]);
  }
}
