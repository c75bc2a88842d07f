// Stereo pairs, their side-by-side present, read-back and dumps, and the OpenXR wrappers.
#include "render_gl/gl_stereo.h"

#include <SDL3/SDL.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "clock/sched.h"
#include "clock/timers.h"
#include "config/env_table.h"
#include "gpu/xr_bridge.h"
#include "render_gl/gl_coherence.h"
#include "render_gl/gl_helpers.h"
#include "render_gl/gl_pass.h"
#include "render_gl/gl_png.h"
#include "render_gl/gl_present.h"
#include "render_gl/gl_ring.h"
#include "render_gl/gl_ring_ops.h"
#include "render_gl/gl_wide.h"

// The mirror mode starts at -2, a value gl_stereo_parse_mirror does not return, so the first
// present knows it still has to read the environment. A plainly zeroed state would pass for mode
// 0.
GlStereoState g_gl_stereo = [] {
  GlStereoState s{};
  s.mirror = -2;
  return s;
}();

namespace {

uint64_t guest_cycles() { return sched_now(); }

// On the render thread, or without threading, there is nothing to wait for and the caller goes
// straight on.
void sync_as(const char* reason) {
  if (g_glb.threaded && !gl_on_render_thread()) gl_sync(reason);
}

// The two pairs swap roles by flipping published_index between 0 and 1. Drawing and capture work
// on the staging pair while the other one stays on show, and publishing copies no texture.
GlStereoPair& staging() { return g_gl_stereo.pairs[g_gl_stereo.published_index ^ 1]; }
GlStereoPair& published() { return g_gl_stereo.pairs[g_gl_stereo.published_index]; }

bool bridge_frame_running() {
  XrStatus st{};
  xr_copy_status(&st);
  return st.frame_running != 0;
}
bool bridge_session_running() {
  XrStatus st{};
  xr_copy_status(&st);
  return st.session_running != 0;
}
bool bridge_enabled() {
  XrStatus st{};
  xr_copy_status(&st);
  return st.enabled != 0;
}

// Reads an eye texture as 8-bit RGB, top row first.
std::vector<uint8_t> read_eye_rgb(const GlSurface& eye) {
  std::vector<uint8_t> rgba(size_t(eye.width) * eye.height * 4), rgb(size_t(eye.width) * eye.height * 3);
  g_gl.BindFramebuffer(GL_READ_FRAMEBUFFER, eye.framebuffer);
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glReadPixels(0, 0, eye.width, eye.height, GL_RGBA, GL_UNSIGNED_BYTE, rgba.data());
  glPixelStorei(GL_PACK_ALIGNMENT, 4);
  g_gl.BindFramebuffer(GL_READ_FRAMEBUFFER, 0);
  for (size_t i = 0; i < size_t(eye.width) * eye.height; ++i)
    for (int c = 0; c < 3; ++c) rgb[i * 3 + c] = rgba[i * 4 + c];
  return rgb;
}

// Writes the left, right and side-by-side PNG files of one pair, notes it in the records and uses
// up one armed dump. The count drops whatever became of the files.
void dump_pair(const GlStereoPair& pr) {
  GlStereoState& s = g_gl_stereo;
  const int w = pr.eye[0].width, h = pr.eye[0].height;
  const std::vector<uint8_t> left = read_eye_rgb(pr.eye[0]), right = read_eye_rgb(pr.eye[1]);
  char path[512];
  const unsigned long long seq = (unsigned long long)pr.sequence;
  // The prefix is cut to 399 characters, so the longest path, with a 20-digit sequence and
  // "_right.png", takes 431 characters and fits the buffer.
  std::snprintf(path, sizeof path, "%.399s/p%06llu_%s.png", s.dump_prefix, seq, "left");
  gl_write_png_file(path, left.data(), w, h);
  std::snprintf(path, sizeof path, "%.399s/p%06llu_%s.png", s.dump_prefix, seq, "right");
  gl_write_png_file(path, right.data(), w, h);
  std::vector<uint8_t> sbs(size_t(w) * 2 * h * 3);
  for (int y = 0; y < h; ++y) {
    // A joined row is w * 6 bytes: w * 3 for the left eye, then as many for the right. At w = 320,
    // row 1 starts at byte 1920 and its right half at 2880.
    std::memcpy(&sbs[size_t(y) * w * 6], &left[size_t(y) * w * 3], size_t(w) * 3);
    std::memcpy(&sbs[size_t(y) * w * 6 + size_t(w) * 3], &right[size_t(y) * w * 3], size_t(w) * 3);
  }
  std::snprintf(path, sizeof path, "%.399s/p%06llu_sbs.png", s.dump_prefix, seq);
  gl_write_png_file(path, sbs.data(), w * 2, h);
  if (s.record_count < 100) {
    StereoCaptureRecord& r = s.records[s.record_count++];
    r.sequence = pr.sequence, r.stamp = pr.stamp, r.eye_w = w, r.eye_h = h;
    std::memcpy(r.view, pr.view, 24);
  }
  --s.dump_count;
}

}  // namespace

uint64_t (*g_gl_stereo_cycles)() = guest_cycles;

int gl_stereo_pair_fresh(uint64_t stamp, uint64_t now, uint64_t cycles_per_frame) {
  // The order test comes first so that the unsigned subtraction can't wrap for a stamp ahead of
  // the clock. With 1000 cycles per frame, a pair stamped 5000 is fresh up to 29000 and stale at
  // 29001.
  return stamp <= now && now - stamp <= 24 * cycles_per_frame ? 1 : 0;
}

// Unset, empty and unknown text all give 1, the left eye. Text that starts with '0' gives 0, which
// the present shows side by side just like 2, as 1 and 3 are the modes that pick a single eye.
int gl_stereo_parse_mirror(const char* v) {
  if (!v || !*v) return 1;
  if (v[0] == '0') return 0;
  if (!std::strcmp(v, "sbs") || !std::strcmp(v, "both") || !std::strcmp(v, "2")) return 2;
  if (!std::strcmp(v, "right") || !std::strcmp(v, "r") || !std::strcmp(v, "3")) return 3;
  return 1;
}

// Answers 0 when stereo can be used, 1 when the context, its readiness or the VRAM target is
// missing, and 2 when another rendering mode rules it out. The tests for 1 run first, so 1 wins
// when both apply.
int stereo_unavailable() {
  sync_as("stereo_unavailable");
  const GlBackendState& b = g_glb;
  if (!b.context || !b.ready || !b.vram.framebuffer) return 1;
  // The 24-bit display test counts just for callers off the render thread in threaded mode.
  if (b.threaded && !gl_on_render_thread() && gl_display_24bit()) return 1;
  if (b.dual_raster || b.hd_mode || b.hires_window || g_gl_wide.width > 0 || gl_pass_forced_refusal()) return 2;
  return 0;
}

void gl_stereo_stage_rect(int x, int y, int w, int h) {
  GlStereoPair& p = staging();
  p.rect[0] = x, p.rect[1] = y, p.rect[2] = w, p.rect[3] = h;
}

int stereo_begin(int x, int y, int width, int height, int reuse) {
  sync_as("stereo_begin");
  return gl_pass_begin_kind(1, x, y, width, height, 0, 0, reuse);
}

// Closes the open pass and, if asked to keep it, copies its rectangle from the VRAM framebuffer
// into one eye of the staging pair. Once a pass was found active, each way out goes through
// gl_pass_restore, so a failed copy doesn't leave the pass open.
int stereo_end(int eye, int keep) {
  sync_as("stereo_end");
  GlPassState& ps = g_gl_pass;
  if (!ps.active) return 0;
  gl_pass_flush();
  // Dropping the drawing (keep 0) counts as success whatever the eye number, while keeping it for
  // an eye other than 0 or 1 fails.
  if (!keep || eye > 1 || eye < 0) {
    gl_pass_restore(0);
    return keep ? 0 : 1;
  }
  const int s = g_glb.vram_scale;
  const int w = ps.rect[2] * s, h = ps.rect[3] * s;
  // The bound works out at 2^24 pixels: 4096 x 4096 just passes and 4096 x 4097 is refused. The
  // product is taken in 64 bits so that it can't overflow before the test.
  if (uint64_t(w) * uint64_t(h) * 16 > (1ull << 28)) {
    gl_pass_restore(0);
    return 0;
  }
  GlSurface& e = staging().eye[eye];
  if (!gl_ensure_surface(&e.texture, nullptr, &e.framebuffer, &e.width, &e.height, w, h, GL_RGBA8, GL_RGBA,
                         GL_UNSIGNED_BYTE)) {
    gl_pass_restore(0);
    return 0;
  }
  // Older errors are drained first, so the check after the copy speaks for the copy alone.
  while (glGetError() != GL_NO_ERROR) {
  }
  // glCopyTexSubImage2D takes its pixels from the bound read framebuffer. The pass rectangle is in
  // unscaled units, hence the factor s on its corner and size.
  g_gl.BindFramebuffer(GL_READ_FRAMEBUFFER, g_glb.vram.framebuffer);
  glBindTexture(GL_TEXTURE_2D, e.texture);
  glCopyTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, ps.rect[0] * s, ps.rect[1] * s, w, h);
  glBindTexture(GL_TEXTURE_2D, 0);
  g_gl.BindFramebuffer(GL_READ_FRAMEBUFFER, 0);
  if (glGetError() != GL_NO_ERROR) {
    while (glGetError() != GL_NO_ERROR) {
    }
    gl_pass_restore(0);
    return 0;
  }
  // The bit is set after the copy has succeeded: eye 0 adds 1, eye 1 adds 2, and stereo_publish
  // wants 3.
  staging().captured |= 1 << eye;
  gl_pass_restore(0);
  return 1;
}

// Call this before drawing a new pair. After a publish, the staging pair is the one shown before,
// with its old eye bits still set, and one new eye could otherwise be published beside an old one.
void stereo_stage_reset() {
  sync_as("stereo_stage_reset");
  staging().captured = 0;
}

// Needs both eyes captured at equal sizes. A refusal changes nothing, so the pair published before
// stays on show.
int stereo_publish(uint64_t sequence, uint64_t stamp, const uint8_t* view24) {
  sync_as("stereo_publish");
  GlStereoState& s = g_gl_stereo;
  GlStereoPair& st = staging();
  if (st.captured != 3 || st.eye[0].width != st.eye[1].width || st.eye[0].height != st.eye[1].height) return 0;
  st.sequence = sequence, st.stamp = stamp;
  // Without a view the bytes are zeroed, as the pair may still hold those of its last turn.
  if (view24)
    std::memcpy(st.view, view24, 24);
  else
    std::memset(st.view, 0, 24);
  s.published_index ^= 1;
  s.published = 1;
  // Runs after the flip, so published() is the pair just completed.
  if (s.dump_count > 0) dump_pair(published());
  return 1;
}

// Returns to mode 0 with nothing published and no dump armed, but keeps the textures and the
// mirror mode; gl_stereo_forget is what deletes the textures.
void stereo_reset() {
  sync_as("stereo_reset");
  GlStereoState& s = g_gl_stereo;
  s.published = 0;
  s.mode = 0;
  s.pairs[0].captured = s.pairs[1].captured = 0;
  s.presents = 0;
  s.dump_count = 0;
  s.record_count = 0;
}

int stereo_set_presentation(int mode) {
  sync_as("stereo_set_presentation");
  if (mode != 0 && mode != 1) return 0;
  g_gl_stereo.mode = mode;
  return 1;
}

// Scales a captured eye of the staging pair to the asked size and writes it as tightly packed
// RGBA. The destination must hold width * height * 4 bytes, 2097152 at the largest size of 1024 x
// 512. Since it reads the staging pair, it has to run before the publish that swaps the pairs.
int capture_readback(int eye, int width, int height, uint8_t* destination) {
  sync_as("capture_readback");
  if (eye < 0 || eye > 1 || !destination || width < 1 || width > 1024 || height < 1 || height > 512) return 0;
  GlStereoPair& st = staging();
  if (!(st.captured & (1 << eye))) return 0;
  // The GL state touched below is saved here and put back at the end, also when the surface could
  // not be made.
  GLint read_fb = 0, draw_fb = 0, tex = 0, pack_buf = 0, align = 0, row = 0, skip_rows = 0, skip_px = 0;
  const GLboolean scissor = glIsEnabled(GL_SCISSOR_TEST), srgb = glIsEnabled(GL_FRAMEBUFFER_SRGB);
  glGetIntegerv(GL_READ_FRAMEBUFFER_BINDING, &read_fb);
  glGetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &draw_fb);
  glGetIntegerv(GL_TEXTURE_BINDING_2D, &tex);
  glGetIntegerv(GL_PIXEL_PACK_BUFFER_BINDING, &pack_buf);
  glGetIntegerv(GL_PACK_ALIGNMENT, &align);
  glGetIntegerv(GL_PACK_ROW_LENGTH, &row);
  glGetIntegerv(GL_PACK_SKIP_ROWS, &skip_rows);
  glGetIntegerv(GL_PACK_SKIP_PIXELS, &skip_px);
  GlStereoState& s = g_gl_stereo;
  int ok = gl_ensure_surface(&s.readback.texture, nullptr, &s.readback.framebuffer, &s.readback.width,
                             &s.readback.height, width, height, GL_RGBA8, GL_RGBA, GL_UNSIGNED_BYTE);
  if (ok) {
    // The scissor box would clip the blit, and sRGB conversion could change the colour values.
    glDisable(GL_SCISSOR_TEST);
    glDisable(GL_FRAMEBUFFER_SRGB);
    const GlSurface& e = st.eye[eye];
    g_gl.BindFramebuffer(GL_READ_FRAMEBUFFER, e.framebuffer);
    g_gl.BindFramebuffer(GL_DRAW_FRAMEBUFFER, s.readback.framebuffer);
    g_gl.BlitFramebuffer(0, 0, e.width, e.height, 0, 0, width, height, GL_COLOR_BUFFER_BIT, GL_NEAREST);
    g_gl.BindFramebuffer(GL_READ_FRAMEBUFFER, s.readback.framebuffer);
    // With a pixel pack buffer bound, glReadPixels would take the destination pointer as an offset
    // into that buffer.
    g_gl.BindBuffer(GL_PIXEL_PACK_BUFFER, 0);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glPixelStorei(GL_PACK_ROW_LENGTH, 0);
    glPixelStorei(GL_PACK_SKIP_ROWS, 0);
    glPixelStorei(GL_PACK_SKIP_PIXELS, 0);
    glReadPixels(0, 0, width, height, GL_RGBA, GL_UNSIGNED_BYTE, destination);
  }
  if (scissor)
    glEnable(GL_SCISSOR_TEST);
  else
    glDisable(GL_SCISSOR_TEST);
  if (srgb)
    glEnable(GL_FRAMEBUFFER_SRGB);
  else
    glDisable(GL_FRAMEBUFFER_SRGB);
  g_gl.BindFramebuffer(GL_READ_FRAMEBUFFER, GLuint(read_fb));
  g_gl.BindFramebuffer(GL_DRAW_FRAMEBUFFER, GLuint(draw_fb));
  glBindTexture(GL_TEXTURE_2D, GLuint(tex));
  g_gl.BindBuffer(GL_PIXEL_PACK_BUFFER, GLuint(pack_buf));
  glPixelStorei(GL_PACK_ALIGNMENT, align);
  glPixelStorei(GL_PACK_ROW_LENGTH, row);
  glPixelStorei(GL_PACK_SKIP_ROWS, skip_rows);
  glPixelStorei(GL_PACK_SKIP_PIXELS, skip_px);
  return ok;
}

void stereo_diag(StereoDiag* out) {
  sync_as("stereo_diag");
  if (!out) return;
  *out = StereoDiag{};
  const GlStereoState& s = g_gl_stereo;
  const GlStereoPair& p = s.pairs[s.published_index];
  // Sequence and stamp outlive an invalidate or reset, so they describe a shown pair just while
  // the published flag is set.
  out->sequence = p.sequence, out->stamp = p.stamp, out->presents = s.presents;
  out->published = s.published;
  out->staging_eyes = s.pairs[s.published_index ^ 1].captured;
  out->mode = s.mode;
  out->left_w = p.eye[0].width, out->left_h = p.eye[0].height;
}

// Starts a new series: the old records go, and the next count publishes are dumped. An empty
// prefix or a count below 1 disarms. The cap of 100 matches the size of the record array.
void stereo_dump_arm(const char* prefix, int count) {
  sync_as("stereo_dump_arm");
  GlStereoState& s = g_gl_stereo;
  s.record_count = 0;
  if (!prefix || !*prefix || count <= 0) {
    s.dump_prefix[0] = 0;
    s.dump_count = 0;
    return;
  }
  std::snprintf(s.dump_prefix, sizeof s.dump_prefix, "%s", prefix);
  s.dump_count = count > 100 ? 100 : count;
}

int stereo_capture_records(StereoCaptureRecord* destination, int capacity) {
  sync_as("stereo_capture_records");
  if (!destination || capacity <= 0) return 0;
  const int n = g_gl_stereo.record_count < capacity ? g_gl_stereo.record_count : capacity;
  std::memcpy(destination, g_gl_stereo.records, size_t(n) * sizeof(StereoCaptureRecord));
  return n;
}

// ---- The present ----

int gl_stereo_present(int x, int y, int w, int h) {
  // Each refusal comes before the window is bound, so an answer of 0 has drawn nothing.
  GlStereoState& s = g_gl_stereo;
  if (!s.published || s.mode != 1 || g_gl_pass.active) return 0;
  const GlStereoPair& p = published();
  (void)x, (void)y;
  if (!gl_stereo_pair_fresh(p.stamp, g_gl_stereo_cycles(), g_video_timing.cycles_per_frame)) return 0;
  // The pair must have the displayed size, and its texture must suit the present VRAM scale: 320
  // wide at scale 4 asks for a 1280-pixel eye. The position is not compared.
  if (w != p.rect[2] || h != p.rect[3] || w * g_glb.vram_scale != p.eye[0].width) return 0;
  if (stereo_unavailable() != 0) return 0;
  int ww = 0, wh = 0;
  if (g_glb.window) SDL_GetWindowSizeInPixels(g_glb.window, &ww, &wh);
  if (s.mirror == -2) s.mirror = gl_stereo_parse_mirror(env_raw(EnvVar::PSX_VR_DESKTOP_MIRROR));
  gl_present_bind_window(ww, wh, true);
  GlViewport vp;
  // A single eye fills the window while an XR session runs; without one, every mirror mode falls
  // to the side-by-side picture.
  const bool one_eye = (s.mirror == 1 || s.mirror == 3) && bridge_session_running();
  if (one_eye) {
    const GlSurface& e = p.eye[s.mirror == 3 ? 1 : 0];
    vp = gl_letterbox_fit(ww, wh, e.width, e.height);
    gl_present_draw(e.texture, 0, 0, e.width, e.height, 0, e.width, e.height, vp, 1, 1, 1);
  } else {
    // The doubled width gives each eye the full display aspect: at 4:3 the pair is fitted as 8:3,
    // which makes 1920 x 720 in a 1920 x 1080 window.
    vp = gl_letterbox_fit(ww, wh, 2 * g_glpres.aspect_w, g_glpres.aspect_h);
    const int half = vp.w / 2;
    // The right half takes the remainder, so an odd width leaves no gap: 1281 splits into 640 and
    // 641.
    const GlViewport left{vp.x, vp.y, half, vp.h}, right{vp.x + half, vp.y, vp.w - half, vp.h};
    gl_present_draw(p.eye[0].texture, 0, 0, p.eye[0].width, p.eye[0].height, 0, p.eye[0].width, p.eye[0].height, left,
                    1, 1, 1);
    gl_present_draw(p.eye[1].texture, 0, 0, p.eye[1].width, p.eye[1].height, 0, p.eye[1].width, p.eye[1].height, right,
                    1, 1, 1);
  }
  gl_present_tail(kGlPresentStereo, p.rect[0], p.rect[1], w, h, vp, 5, 0);
  ++s.presents;
  return 1;
}

void gl_stereo_invalidate() {
  g_gl_stereo.published = 0;
  g_gl_stereo.pairs[0].captured = g_gl_stereo.pairs[1].captured = 0;
}

// Deletes the GL objects if there is still a context and otherwise just drops their names, then
// clears the whole state but for the mirror mode, which spares reading the environment again.
void gl_stereo_forget() {
  GlStereoState& s = g_gl_stereo;
  auto drop = [](GlSurface& e) {
    if (e.framebuffer) g_gl.DeleteFramebuffers(1, &e.framebuffer);
    if (e.texture) glDeleteTextures(1, &e.texture);
    e = GlSurface{};
  };
  if (g_glb.context) {
    for (GlStereoPair& p : s.pairs) drop(p.eye[0]), drop(p.eye[1]);
    drop(s.readback);
  }
  const int mirror = s.mirror;
  s = GlStereoState{};
  s.mirror = mirror;
}

// ---- OpenXR wrappers ----

int openxr_enable(int on) {
  sync_as("openxr_enable");
  // The bridge is not switched in the middle of an XR frame or while a render pass is open.
  if (g_gl_pass.active || bridge_frame_running()) return 0;
  return xr_enable(on);
}

void openxr_recenter() {
  sync_as("openxr_recenter");
  xr_recenter();
}

int openxr_quad() {
  sync_as("openxr_quad");
  if (g_gl_pass.active) return 0;
  return xr_submit_quad();
}

int openxr_surface(const XrEyeSurface* surface) {
  sync_as("openxr_surface");
  if (g_gl_pass.active) return 0;
  return xr_submit_surface(surface);
}

int openxr_input(XrInputState* input) {
  sync_as("openxr_input");
  if (g_gl_pass.active) return 0;
  return xr_poll_input(input);
}

int openxr_hands(XrHandsState* hands) {
  sync_as("openxr_hands");
  return xr_copy_hands_state(hands);
}

// A first value of 0 turns the native surface off, and the other two then need only be finite. Any
// other value must pass all the ranges below. While it is on, openxr_begin refuses.
int openxr_native_surface(double a, double b, double c) {
  sync_as("openxr_native_surface");
  GlStereoState& s = g_gl_stereo;
  if (bridge_frame_running() || g_gl_pass.active || !bridge_enabled()) return 0;
  if (!std::isfinite(a) || !std::isfinite(b) || !std::isfinite(c)) return 0;
  if (a != 0 && !(a >= 0.25 && a <= 20 && b > 0 && b <= 10 && c >= 1 && c <= 65536)) return 0;
  s.native[0] = a, s.native[1] = b, s.native[2] = c;
  s.native_on = a != 0;
  return 1;
}

int openxr_begin(int width, int height, double) {
  sync_as("openxr_begin");
  GlStereoState& s = g_gl_stereo;
  if (s.native_on || g_gl_pass.active || stereo_unavailable() != 0 || width < 1 || width > 1024 || height < 1 ||
      height > 512)
    return 0;
  // Notes which pair was on show when the frame began, 0 for none, before the bridge is asked and
  // whatever it answers.
  s.begin_sequence = s.published ? published().sequence : 0;
  return xr_begin_frame();
}

int openxr_view(int) { return xr_view(); }

int openxr_end(int) {
  sync_as("openxr_end");
  return xr_end_frame();
}
