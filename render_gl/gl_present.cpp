// CPU-image and blank presents through the present texture and program, the swap, and window
// screenshots.
#include "render_gl/gl_present.h"

#include <SDL3/SDL.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "host/screenshot.h"
#include "render_gl/gl_backend.h"
#include "render_gl/gl_draw.h"

namespace {
struct PresentUniforms {
  GLint tex, gamma, sharp, tex_size, sharp_scale, uv_rect, scanline, scanline_scale, scanline_lines, chroma;
};
PresentUniforms s_u;
int s_aspect_w = 4, s_aspect_h = 3;
uint64_t s_presents;

// A pending screenshot request is written from the back buffer before the swap.
void write_requested_shot(int w, int h) {
  char path[kScreenshotPathMax];
  if (!take_present_shot_request(path, sizeof path)) return;
  int ok = 0;
  uint8_t* rgb = (w > 0 && h > 0) ? static_cast<uint8_t*>(std::malloc(size_t(w) * size_t(h) * 3)) : nullptr;
  if (rgb) {
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadBuffer(GL_BACK);
    glReadPixels(0, 0, w, h, GL_RGB, GL_UNSIGNED_BYTE, rgb);
    glPixelStorei(GL_PACK_ALIGNMENT, 4);
    // GL rows run bottom-up; the PNG's top-down.
    const size_t row = size_t(w) * 3;
    uint8_t* tmp = static_cast<uint8_t*>(std::malloc(row));
    if (tmp) {
      for (int y = 0; y < h / 2; ++y) {
        uint8_t* a = rgb + size_t(y) * row;
        uint8_t* b = rgb + size_t(h - 1 - y) * row;
        std::memcpy(tmp, a, row);
        std::memcpy(a, b, row);
        std::memcpy(b, tmp, row);
      }
      std::free(tmp);
      if (FILE* f = std::fopen(path, "wb")) {
        ok = png_write_rgb24(f, rgb, w, h) ? 1 : 0;
        if (std::fclose(f) != 0) ok = 0;
      }
    }
    std::free(rgb);
  }
  if (!ok) std::fprintf(stderr, "corvael: screenshot %s failed\n", path);
  finish_present_shot(ok);
}

// The end of every present: screenshot, swap, count.
void present_tail(int drawable_w, int drawable_h) {
  write_requested_shot(drawable_w, drawable_h);
  SDL_GL_SwapWindow(g_glb.window);
  ++s_presents;
}

void clear_window(int w, int h) {
  g_gl.BindFramebuffer(GL_FRAMEBUFFER, 0);
  glDisable(GL_SCISSOR_TEST);
  glViewport(0, 0, w, h);
  glClearColor(0, 0, 0, 1);
  glClear(GL_COLOR_BUFFER_BIT);
}
}  // namespace

GlViewport gl_letterbox_fit(int w, int h, int a, int b) {
  if (a < 1 || b < 1) a = 4, b = 3;
  const int full_h = w * b / a;
  if (h < full_h) {
    const int vw = h * a / b;
    return GlViewport{(w - vw) / 2, 0, vw, h};
  }
  return GlViewport{0, (h - full_h) / 2, w, full_h};
}

void set_display_aspect(int width, int height) {
  if (width < 1 || height < 1) width = 4, height = 3;
  s_aspect_w = width;
  s_aspect_h = height;
}

void set_swap_interval(int interval) {
  g_glb.swap_interval = interval;
  if (!g_glb.context) return;
  if (!SDL_GL_SetSwapInterval(interval) && interval < 0) {
    SDL_GL_SetSwapInterval(1);
    g_glb.swap_interval = 1;
  }
}

int get_swap_interval() {
  if (!g_glb.context) return -2;
  int v = 0;
  return SDL_GL_GetSwapInterval(&v) ? v : -2;
}

void gl_present_lookup_uniforms() {
  const GLuint p = g_glb.present_program;
  s_u.tex = g_gl.GetUniformLocation(p, "u_tex");
  s_u.gamma = g_gl.GetUniformLocation(p, "u_gamma");
  s_u.sharp = g_gl.GetUniformLocation(p, "u_sharp");
  s_u.tex_size = g_gl.GetUniformLocation(p, "u_tex_size");
  s_u.sharp_scale = g_gl.GetUniformLocation(p, "u_sharp_scale");
  s_u.uv_rect = g_gl.GetUniformLocation(p, "u_uv_rect");
  s_u.scanline = g_gl.GetUniformLocation(p, "u_scanline");
  s_u.scanline_scale = g_gl.GetUniformLocation(p, "u_scanline_scale");
  s_u.scanline_lines = g_gl.GetUniformLocation(p, "u_scanline_lines");
  s_u.chroma = g_gl.GetUniformLocation(p, "u_chroma");
}

void gl_present_forget() { s_u = PresentUniforms{-1, -1, -1, -1, -1, -1, -1, -1, -1, -1}; }

uint64_t gl_present_count() { return s_presents; }

void present(const uint32_t* pixels, int width, int height, int smoothing, int aspect_4_3, int visible_width) {
  gl_flush_batches(kFlushSitePresent);
  GlBackendState& b = g_glb;
  if (!b.context || !b.ready) return;
  int dw = 0, dh = 0;
  SDL_GetWindowSizeInPixels(b.window, &dw, &dh);
  clear_window(dw, dh);
  GlViewport vp = gl_letterbox_fit(dw, dh, aspect_4_3 ? 4 : s_aspect_w, aspect_4_3 ? 3 : s_aspect_h);
  // Short images keep their proportion of a 240-line frame.
  if (height >= 1 && height <= 191) {
    int vh = height * vp.h / 240;
    if (vh < 1) vh = 1;
    vp.y += (vp.h - vh) / 2;
    vp.h = vh;
  }
  int right = width;
  if (visible_width > 0 && visible_width < width) {
    int vw = visible_width * vp.w / width;
    vp.w = vw < 1 ? 1 : vw;
    right = visible_width;
  }
  // Without the smoothing flag the picture is sampled nearest; movie filtering belongs to the
  // presentation settings, which keep it off for now.
  (void)smoothing;
  glDisable(GL_BLEND);
  glDisable(GL_STENCIL_TEST);
  g_gl.ActiveTexture(GL_TEXTURE0);
  glBindTexture(GL_TEXTURE_2D, b.present_texture);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  const bool have_image = pixels && width > 0 && height > 0;
  if (have_image) {
    glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
    if (width == b.present_tex_w && height == b.present_tex_h) {
      glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, width, height, GL_BGRA, GL_UNSIGNED_BYTE, pixels);
    } else {
      glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, width, height, 0, GL_BGRA, GL_UNSIGNED_BYTE, pixels);
      b.present_tex_w = width;
      b.present_tex_h = height;
    }
  }
  glViewport(vp.x, vp.y, vp.w, vp.h);
  g_gl.UseProgram(b.present_program);
  if (s_u.tex >= 0) g_gl.Uniform1i(s_u.tex, 0);
  if (s_u.gamma >= 0) g_gl.Uniform1f(s_u.gamma, 1.0f);
  if (s_u.sharp >= 0) g_gl.Uniform1i(s_u.sharp, 0);
  if (s_u.scanline >= 0) g_gl.Uniform1f(s_u.scanline, 0.0f);
  if (s_u.chroma >= 0) g_gl.Uniform1i(s_u.chroma, 0);
  if (s_u.uv_rect >= 0) {
    if (have_image)
      g_gl.Uniform4f(s_u.uv_rect, 0.5f / float(width), 0.5f / float(height),
                     float(right) / float(width) - 0.5f / float(width), 1.0f - 0.5f / float(height));
    else
      g_gl.Uniform4f(s_u.uv_rect, 0.0f, 0.0f, 1.0f, 1.0f);
  }
  g_gl.BindVertexArray(b.present_vao);
  glDrawArrays(GL_TRIANGLES, 0, 3);
  g_gl.BindVertexArray(0);
  g_gl.UseProgram(0);
  present_tail(dw, dh);
}

void present_blank() {
  GlBackendState& b = g_glb;
  if (!b.context) return;
  int dw = 0, dh = 0;
  SDL_GetWindowSizeInPixels(b.window, &dw, &dh);
  clear_window(dw, dh);
  present_tail(dw, dh);
}
