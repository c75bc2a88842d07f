/*
 * Shows more pictures than the guest draws, either by blending its last two captured frames or by
 * showing the images of a render-pass generation. gl_temporal_take_frame is the way in for each
 * displayed frame: it copies the frame into one of two history textures, then gl_temporal_cadence
 * plans a window one guest frame long and waits and draws for each present due in it. With the
 * flip-aware source, repeats of a guest frame are not captured again, and new frames are matched
 * to a waiting generation. These steps share g_gl_temporal and g_gl_interp, which start over when
 * the rates, the source or the suspension change.
 */
#include "render_gl/gl_temporal.h"

#include <SDL3/SDL.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "clock/sched.h"
#include "clock/timers.h"
#include "config/env_table.h"
#include "debug/guest_profile.h"
#include "render_gl/gl_backend.h"
#include "render_gl/gl_framegen.h"
#include "render_gl/gl_helpers.h"
#include "render_gl/gl_pass.h"
#include "render_gl/gl_present.h"
#include "render_gl/gl_ring.h"
#include "render_gl/gl_ring_ops.h"
#include "render_gl/gl_threaded.h"

GlTemporalState g_gl_temporal;
GlInterpCapture g_gl_interp;

namespace {

// Unknown modes become 0, the linear blend.
int store_mode(int mode) { return mode == 1 || mode == 2 ? mode : 0; }

const char* mode_name(int mode) {
  if (mode == 1) return "change-adaptive blend";
  if (mode == 2) return "hold, in-between frames from render passes";
  return "linear blend";
}

}  // namespace

// Forgets the history, both clocks and all generations, but leaves the settings and the textures
// alone.
void gl_temporal_reset_state() {
  GlTemporalState& t = g_gl_temporal;
  t.frames_captured = 0;
  ++t.resets;
  present_clock_reset(&t.schedule);
  present_clock_reset_alt(&t.flip);
  // The state tells how many captures the history holds: none, one or two. At 0 the old images no
  // longer take part in a blend.
  g_gl_interp.state = 0;
  g_gl_interp.last = g_gl_interp.previous = 0;
  // Here -1 stands for no generation, because 0 is a valid slot.
  t.gen_pending = t.gen_current = -1;
  t.gen_base = t.gen_span = 0;
  t.gen_capture_w = t.gen_capture_h = 0;
  gl_pass_drop_generations();
}

// ---- Present clock ----

void present_clock_reset(PresentSchedule* s) { *s = PresentSchedule{}; }

// Plans the window of a new guest frame, with p ticks per second, g guest frames and d presents
// per second. With p = 1000000, g = 25 and d = 50, a first call at 1000 gives a window from 1000
// to 41000 and a first present at 21000. Bad rates clear the schedule and answer 0; g may not
// exceed d, so a window is at least one present period long.
int present_clock_frame(PresentSchedule* s, double now, double p, double g, double d, double* next_present) {
  if (p == 0 || !std::isfinite(g) || !std::isfinite(d) || !(g >= 1 && g <= d && d <= 1000)) {
    present_clock_reset(s);
    return 0;
  }
  const double frame = p / g, period = p / d;
  // Frames or periods shorter than one tick can't be scheduled.
  if (frame < 1 || period < 1) {
    present_clock_reset(s);
    return 0;
  }
  double start;
  // Normally a window starts where the last one ended, so uneven arrival doesn't shift the clock.
  // It starts afresh at now on the first frame, or when the old end is over one frame ahead or
  // over four behind. With a frame of 100 and an old end of 1000, calls from 900 to 1400 carry on;
  // 899 and 1401 start afresh.
  if (s->next_frame <= 0 || s->next_frame > now + frame || now > s->next_frame + 4 * frame) {
    start = now;
    s->next_present = now + period;
  } else {
    start = s->next_frame;
  }
  s->next_frame = s->end = start + frame;
  s->start = start;
  s->period = period;
  s->blend_start = 0, s->blend_end = 1;
  // Skips missed presents by whole periods, which keeps the phase. With next 100, period 10 and
  // now 125 it moves to 120, which is due at once.
  if (now >= s->next_present + period) s->next_present += std::floor((now - s->next_present) / period) * period;
  if (next_present) *next_present = s->next_present;
  return 1;
}

int present_clock_frame_blend(PresentSchedule* s, double now, double p, double g, double d, double a, double b,
                              double* next_present) {
  if (!present_clock_frame(s, now, p, g, d, next_present)) return 0;
  double a0, a1;
  if (a > 0) {
    a0 = a < 1 ? a : 1;
    a1 = b <= 0 ? a0 : b > 1 ? 1 : std::fmax(b, a0);
  } else {
    a0 = 0;
    a1 = b <= 0 ? 0 : b > 1 ? 1 : b;
  }
  s->blend_start = a0, s->blend_end = a1;
  return 1;
}

// Polls without using the present up: it stays due until present_clock_skip or present_clock_next
// moves on. Presents already overtaken by a later one are passed over, up to the limit. With next
// 100, period 10 and now 125, a limit of 200 reports 120, a limit of 115 reports 110, and a limit
// of 95 reports nothing.
int present_clock_due(PresentSchedule* s, double now, double limit, uint64_t* time) {
  if (s->period <= 0 || s->next_present <= 0) return 0;
  while (s->next_present + s->period <= now && s->next_present + s->period <= limit) s->next_present += s->period;
  if (s->next_present > now || s->next_present > limit) return 0;
  if (time) *time = uint64_t(std::llround(s->next_present));
  return 1;
}

void present_clock_skip(PresentSchedule* s) {
  if (s->period > 0) s->next_present += s->period;
}

uint64_t present_clock_frame_end(const PresentSchedule* s) {
  return s->end > 0 ? uint64_t(std::llround(s->end)) : 0;
}

void present_clock_reset_alt(FlipPhase* f) { f->count = 0, f->per_frame = 1, f->pending = 0; }

// Counts the presents since the last new guest frame and answers 0 for the first. The count
// reached by one frame, held to 1..4, is taken as the length of the next. With two presents per
// frame, the second new frame sets per_frame to 2, and its presents then run from 0 to 0.5 and
// from 0.5 to 1.
int flip_phase_step(FlipPhase* f, int new_frame, double* fraction, double* next_fraction) {
  if (!f) {
    if (fraction) *fraction = 0;
    if (next_fraction) *next_fraction = 1;
    return 0;
  }
  if (f->per_frame == 0) f->per_frame = 1;
  int result;
  if (new_frame) {
    // The first new frame after a reset teaches nothing, since the count before it may cover just
    // part of a frame.
    if (f->pending != 0) f->per_frame = f->count < 1 ? 1 : f->count > 4 ? 4 : f->count;
    f->count = 0;
    if (f->pending != -1) f->pending += 1;
    result = 0;
  } else {
    result = f->count;
  }
  auto clamp01 = [](double v) { return v < 0 ? 0 : v > 1 ? 1 : v; };
  if (fraction) *fraction = clamp01(double(result) / f->per_frame);
  if (next_fraction) *next_fraction = clamp01(double(result + 1) / f->per_frame);
  // The count stops at 65535, so a picture held for long can't overflow it.
  if (result < 65535) f->count = result + 1;
  return result;
}

int present_source_changed(int a, int b, int c, int d, int e, int f, int g) {
  return (a || b || c || d != f || e != g) ? 1 : 0;
}

// Takes the next present out of the window, and answers 0 when none is left. In a window from 1000
// to 1100 with period 50 and the first present at 1050, punctual calls give blends of 0.5 and 1,
// and then the window is done.
int present_clock_next(PresentSchedule* s, double now, uint64_t* time, double* blend) {
  // The half tick keeps a present that belongs on the window's end from being lost to rounding.
  if (s->period <= 0 || s->next_present > s->end + 0.5) return 0;
  const double t = s->next_present;
  s->next_present += s->period;
  // A late present is placed at now, so its blend matches the moment it is really shown, but not
  // past the window's end.
  const double tt = std::fmin(s->end, std::fmax(now, t));
  // An empty window shows the new frame whole and avoids a division by zero.
  double f = s->end <= s->start ? 1.0 : (tt - s->start) / (s->end - s->start);
  f = f < 0 ? 0 : f > 1 ? 1 : f;
  if (blend) *blend = s->blend_start + (s->blend_end - s->blend_start) * f;
  if (time) *time = uint64_t(std::llround(tt));
  return 1;
}

// ---- Capture and cadence ----

namespace {

// Gives up the generation on show. Clearing valid as well keeps match_generation from picking it
// again.
void free_shown_generation() {
  GlTemporalState& t = g_gl_temporal;
  if (t.gen_current < 0) return;
  GlPassGeneration& g = g_gl_pass.gens[t.gen_current];
  g.shown = 0, g.valid = 0;
  t.gen_current = -1;
  t.gen_base = t.gen_span = 0;
}

// The generation drawn for the frame being captured: armed and not yet shown, fresh, of the
// capture's size and mode, and drawn where this frame is presented (or, for a generation drawn
// while its frame was already shown, anywhere else). The oldest such wins. None: the one shown
// so far is done.
void match_generation(const GlTemporalSource& src, int cw, int ch) {
  GlTemporalState& t = g_gl_temporal;
  GlPassState& p = g_gl_pass;
  const uint64_t now = sched_now();
  int best = -1;
  for (int i = 0; i < 3; ++i) {
    GlPassGeneration& g = p.gens[i];
    // A generation that the open pass is still drawing can't be shown yet.
    if (!g.valid || g.shown || (p.active && i == p.current_gen)) continue;
    // One that has grown too old is dropped here for good, so later captures don't consider it.
    if (!gl_generation_fresh(g.cycle_stamp, now, g_video_timing.cycles_per_frame, g.frames)) {
      g.valid = 0;
      continue;
    }
    if (g.pixel_w != cw || g.pixel_h != ch || g.wide != src.mode) continue;
    const bool same = g.image_x == src.vram_x && g.image_y == src.vram_y;
    if (same == (g.flip_shown != 0)) continue;
    if (best < 0 || g.cycle_stamp < p.gens[best].cycle_stamp) best = i;
  }
  t.gen_pending = best;
  if (best < 0 && t.gen_current >= 0) {
    free_shown_generation();
    ++t.gen_dropped;
  }
}

}  // namespace

// Answers 1 both for a copied frame and for a skipped repeat; the captures counter tells them
// apart.
int gl_interp_capture(GLuint framebuffer, int x, int y, int w, int h, int scale, int linear, int four_three,
                      const GlTemporalSource& src) {
  GlInterpCapture& c = g_gl_interp;
  GlBackendState& b = g_glb;
  GlTemporalState& t = g_gl_temporal;
  const int s = scale < 1 ? 1 : scale;
  int cw = 0, ch = 0;
  gl_capture_fit(w * s, h * s, four_three, &cw, &ch);
  if (t.flip_source == 1) {
    // A frame counts as new when its content changed, when there is no history yet, or when the
    // display start moved. Capturing repeats would fill both textures with the same picture and
    // leave nothing to blend.
    const int fresh = src.changed || c.state == 0 || src.vram_x != c.vram_x || src.vram_y != c.vram_y;
    if (flip_phase_step(&t.flip, fresh, nullptr, nullptr) != 0) {
      ++c.skipped;
      return 1;
    }
    match_generation(src, cw, ch);
  } else {
    // This source captures on every call, so the flip phase is held at its starting values.
    t.flip.count = 0, t.flip.per_frame = 1;
  }
  // Images of another size or mode can't be blended together, so both textures are allocated anew
  // and the history starts empty.
  if (cw != c.w || ch != c.h || w * s != c.src_w || h * s != c.src_h || four_three != c.four_three ||
      src.mode != c.mode) {
    c.w = cw, c.h = ch, c.src_w = w * s, c.src_h = h * s, c.four_three = four_three, c.mode = src.mode;
    c.state = 0, c.last = c.previous = 0;
    for (GLuint t : b.temporal_textures) {
      glBindTexture(GL_TEXTURE_2D, t);
      glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, cw, ch, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
    }
    glBindTexture(GL_TEXTURE_2D, 0);
  }
  // The write goes to the texture that isn't the newest, so the last frame survives as the one to
  // blend from. Starting empty, captures land in textures 0, 1, 0, 1; on the third, previous is 0
  // and gets overwritten, and texture 1 becomes the new previous.
  const int index = c.state == 0 ? 0 : c.state == 1 ? 1 - c.last : c.previous;
  if (!c.framebuffer) g_gl.GenFramebuffers(1, &c.framebuffer);
  g_gl.BindFramebuffer(GL_READ_FRAMEBUFFER, framebuffer);
  g_gl.BindFramebuffer(GL_DRAW_FRAMEBUFFER, c.framebuffer);
  g_gl.FramebufferTexture2D(GL_DRAW_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, b.temporal_textures[index], 0);
  // A scissor box left over from drawing would clip the blit.
  glDisable(GL_SCISSOR_TEST);
  // A copy at equal size uses nearest sampling whatever the linear flag says, as there is nothing
  // to filter.
  g_gl.BlitFramebuffer(x * s, y * s, (x + w) * s, (y + h) * s, 0, 0, cw, ch, GL_COLOR_BUFFER_BIT,
                       cw == w * s && ch == h * s ? GL_NEAREST : linear ? GL_LINEAR : GL_NEAREST);
  g_gl.BindFramebuffer(GL_FRAMEBUFFER, 0);
  if (c.state != 0) c.previous = c.last;
  c.state = c.state != 0 ? 2 : 1;
  c.last = index;
  c.linear = linear;
  c.vram_x = src.vram_x, c.vram_y = src.vram_y;
  ++c.captures;
  ++g_gl_temporal.frames_captured;
  ++g_gl_temporal.window_captures;
  return 1;
}

namespace {

// Waits until the performance counter reaches `t`: sleeps while more than 300 us remain, then spins.
void wait_until(uint64_t t, double freq) {
  for (;;) {
    const uint64_t now = SDL_GetPerformanceCounter();
    if (now >= t) return;
    const double left_us = double(t - now) * 1e6 / freq;
    // The sleep ends 200 us early to leave room for a late wake-up, and the loop spins through the
    // rest. With 1000 us to go it asks for 800.
    if (left_us > 300.0) SDL_DelayNS(uint64_t((left_us - 200.0) * 1000.0));
  }
}

// One temporal present of `curr` over `prev` at `weight`, letterboxed like the capture.
void temporal_present(GLuint prev, GLuint curr, float weight) {
  const GlInterpCapture& c = g_gl_interp;
  GlBackendState& b = g_glb;
  int dw = 0, dh = 0;
  if (b.window) SDL_GetWindowSizeInPixels(b.window, &dw, &dh);
  // Without a window, or with one of no size, nothing is drawn and no present is counted.
  if (dw <= 0 || dh <= 0) return;
  const GlViewport vp =
      gl_letterbox_fit(dw, dh, c.four_three ? 4 : g_glpres.aspect_w, c.four_three ? 3 : g_glpres.aspect_h);
  g_gl.BindFramebuffer(GL_FRAMEBUFFER, 0);
  glDisable(GL_SCISSOR_TEST);
  glDisable(GL_BLEND);
  glDisable(GL_STENCIL_TEST);
  glViewport(0, 0, dw, dh);
  // Clearing is needed just where the picture leaves bars; the bezel, if there is one, goes into
  // them before the picture is drawn.
  if (vp.x > 0 || vp.y > 0 || vp.w < dw || vp.h < dh) {
    glClearColor(0, 0, 0, 1);
    glClear(GL_COLOR_BUFFER_BIT);
    if (g_glpres.bezel) gl_present_texture(dw, dh);
  }
  glViewport(vp.x, vp.y, vp.w, vp.h);
  gl_temporal_draw(prev, curr, weight);
  gl_present_final(kGlPresentInterp, 0, 0, c.w, c.h, vp);
  gl_present_shots();
  ++g_gl_temporal.temporal_presents;
  ++g_gl_temporal.window_presents;
  ++g_glpres.presents;
}

void history_present(float weight) {
  // With a single capture, both inputs are that frame, so any weight shows it whole.
  const GlInterpCapture& c = g_gl_interp;
  const GLuint* tex = g_glb.temporal_textures;
  temporal_present(tex[c.state == 2 ? c.previous : c.last], tex[c.last], weight);
}

// A schedule step: the generation a capture matched starts showing over this frame's window.
void start_pending_generation() {
  GlTemporalState& t = g_gl_temporal;
  const int i = t.gen_pending;
  // The match is used up even if the generation has since become invalid, so it can't start under
  // a later frame.
  t.gen_pending = -1;
  if (i < 0) return;
  GlPassGeneration& g = g_gl_pass.gens[i];
  if (!g.valid || g.shown) return;
  // The generation shown before is released first, or its slot would stay marked as shown.
  if (t.gen_current != i) free_shown_generation();
  t.gen_current = i;
  g.shown = 1;
  // Generation textures come without sampling state; unfiltered like the captures, clamped.
  for (int k = 0; k < g.count; ++k) {
    glBindTexture(GL_TEXTURE_2D, gl_generation_texture(i, g.texture_index[k]));
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  }
  glBindTexture(GL_TEXTURE_2D, 0);
  // Image 0, the real frame, was copied when the generation's first pass began.
  t.gen_base = g.start_time = t.schedule.start;
  // A generation may cover several guest frames: with a window of 100 ticks and 2 frames it lasts
  // 200, and so goes on through the next window.
  t.gen_span = g.duration = (t.schedule.end - t.schedule.start) * double(g.frames > 0 ? g.frames : 1);
  // Kept so that a later change of capture size stops this generation from being shown.
  t.gen_capture_w = g_gl_interp.w, t.gen_capture_h = g_gl_interp.h;
  ++t.gen_started;
  if (g_gl_pass.dump_count > 0) gl_dump_generation_pngs(i);
}

}  // namespace

// Answers 0 when there is no usable generation, and gl_temporal_cadence then falls back on the
// captured history.
int gl_temporal_generation_present(uint64_t at) {
  GlTemporalState& t = g_gl_temporal;
  if (t.gen_current < 0) return 0;
  GlPassGeneration& g = g_gl_pass.gens[t.gen_current];
  if (!g.valid || !g.shown || !(t.gen_span > 0)) return 0;
  if (t.gen_capture_w != g_gl_interp.w || t.gen_capture_h != g_gl_interp.h) return 0;
  // The phase is the share of the span gone by: with a base of 1000 and a span of 200, the tick
  // 1050 gives 0.25.
  const double phase = (double(at) - t.gen_base) / t.gen_span;
  int a = 0, b = 0;
  double weight = 0;
  GLuint ta = 0, tb = 0;
  if (gl_generation_pick(&g, phase, t.blend_mode == 2, &a, &b, &weight)) {
    ta = gl_generation_texture(t.gen_current, g.texture_index[a]);
    tb = gl_generation_texture(t.gen_current, g.texture_index[b]);
  }
  // If no image can be picked or a texture is missing, the generation ends here, so the presents
  // that follow don't try it again.
  if (!ta || !tb) {
    ++t.gen_failures;
    free_shown_generation();
    return 0;
  }
  temporal_present(ta, tb, float(weight));
  ++t.gen_presents;
  if (a != b) ++t.gen_blends;
  // Counts presents that come over 1/64 of the span after its end.
  if (phase > 1.015625) ++t.gen_late;
  return 1;
}

// Plans one frame window and shows its presents, holding up the calling thread until the last is
// drawn. With unusable rates it returns before drawing anything.
void gl_temporal_cadence() {
  GlTemporalState& t = g_gl_temporal;
  const double freq = double(SDL_GetPerformanceFrequency());
  uint64_t now = SDL_GetPerformanceCounter();
  double next = 0;
  if (!present_clock_frame(&t.schedule, double(now), freq, t.guest_rate, t.present_rate, &next)) return;
  ++t.schedule_steps;
  // Has to follow the planning step, because the generation takes its start and length from the
  // new window.
  start_pending_generation();
  uint64_t at = 0;
  double blend = 0;
  uint64_t blend_ticks = 0;
  // A frame that came after its whole window (the presents it was due have passed) is still
  // shown, once and at once, whole: a late frame loses its in-between presents, never itself.
  bool due = present_clock_next(&t.schedule, double(SDL_GetPerformanceCounter()), &at, &blend) != 0;
  if (!due) {
    at = present_clock_frame_end(&t.schedule);
    blend = t.schedule.blend_end;
    ++t.late_frames;
    due = true;
  }
  // Each temporal present swaps (its finishing step); the waits keep them on the clock.
  for (; due; due = present_clock_next(&t.schedule, double(SDL_GetPerformanceCounter()), &at, &blend) != 0) {
    const uint64_t wait_from = SDL_GetPerformanceCounter();
    wait_until(at, freq);
    gl_cost_add(kCostCadenceWait, SDL_GetPerformanceCounter() - wait_from);
    frame_latency_mark(2);
    const uint64_t drawn_from = SDL_GetPerformanceCounter();
    // A generation goes first and the history fills in when it can't be shown. Mode 2 holds the
    // newest capture whole instead of blending it.
    if (!gl_temporal_generation_present(at) && gl_interpolation_enabled() && t.frames_captured > 0)
      history_present(t.blend_mode == 2 ? 1.0f : float(blend));
    blend_ticks += SDL_GetPerformanceCounter() - drawn_from;
    frame_latency_mark(3);
  }
  // The render passes' planner reads what blending took of the frame.
  GlPassState& ps = g_gl_pass;
  ps.window_blend_ticks += double(blend_ticks);
  // A running mean in which a new frame weighs a tenth: 200 followed by 300 gives 210. The first
  // measurement is taken as it is.
  ps.smoothed_blend_ticks =
      ps.smoothed_blend_ticks > 0 ? 0.1 * double(blend_ticks) + 0.9 * ps.smoothed_blend_ticks : double(blend_ticks);
  if (t.diag) {
    now = SDL_GetPerformanceCounter();
    // The first pass just starts the measuring window; after that, rates are printed and the
    // counters cleared once at least five seconds have gone by.
    if (!t.window_start) {
      t.window_start = now, t.window_captures = t.window_presents = 0;
    } else if (double(now - t.window_start) >= 5.0 * freq) {
      const double secs = double(now - t.window_start) / freq;
      std::printf("corvael: GL temporal-blend cadence: %.2f captures/s, %.2f presents/s (single context)\n",
                  double(t.window_captures) / secs, double(t.window_presents) / secs);
      std::fflush(stdout);
      t.window_start = now, t.window_captures = t.window_presents = 0;
    }
  }
}

int gl_temporal_take_frame(GLuint framebuffer, int x, int y, int w, int h, int scale, int linear, int four_three,
                           const GlTemporalSource& src) {
  if (!gl_interpolation_enabled() || !framebuffer || w <= 0 || h <= 0) return 0;
  // The counter is kept so that a skipped repeat, which also answers 1, isn't counted as a capture
  // below.
  const uint64_t start = SDL_GetPerformanceCounter(), captures = g_gl_interp.captures;
  if (!gl_interp_capture(framebuffer, x, y, w, h, scale, linear, four_three, src)) return 0;
  gl_capture_rect(framebuffer, x, y, w, h, four_three, linear);
  // Runs for skipped repeats too, so presents go on while the guest holds a picture.
  gl_temporal_cadence();
  // A captured frame's share of the display time: the capture and its cadence up to the next
  // frame (its waits are what render passes may use; its blends are also counted on their own).
  GlPassState& ps = g_gl_pass;
  ps.window_capture_ticks += double(SDL_GetPerformanceCounter() - start);
  if (g_gl_interp.captures != captures) ++ps.window_captures;
  return 1;
}

// Clearing the capture record also zeroes the remembered sizes, so the next capture allocates its
// textures again. The framebuffer is deleted just when a context still exists.
void gl_temporal_forget() {
  if (g_gl_interp.framebuffer && g_glb.context) g_gl.DeleteFramebuffers(1, &g_gl_interp.framebuffer);
  g_gl_interp = GlInterpCapture{};
  g_gl_temporal.gen_pending = g_gl_temporal.gen_current = -1;
  g_gl_temporal.gen_base = g_gl_temporal.gen_span = 0;
}

// Answers whether interpolation is on after the rates were checked, which may differ from what was
// asked.
int set_interpolation(int on, int blend_mode, double host_rate, double wanted_rate, double guest_rate) {
  gl_sync("set_interpolation");
  GlTemporalState& t = g_gl_temporal;
  // The wanted rate goes before the host rate, and neither may fall below the guest rate, because
  // present_clock_frame refuses that. Wanted 30 with a guest rate of 50 gives 50. A guest rate
  // outside 1..1000, or a result above 1000, turns interpolation off.
  double rate = wanted_rate > 0 ? wanted_rate : host_rate;
  if (guest_rate > rate) rate = guest_rate;
  if (!(guest_rate >= 1 && guest_rate <= 1000 && rate <= 1000)) on = 0;
  on = on ? 1 : 0;
  t.diag = env_flag(EnvVar::PSX_GL_INTERP_DIAG);
  const double g = on ? guest_rate : 0, r = on ? rate : 0;
  // Setting the same values again keeps the history, and so does a change of blend mode alone.
  if (on != t.on || g != t.guest_rate || r != t.present_rate) gl_temporal_reset_state();
  t.on = on, t.host_rate = host_rate, t.blend_mode = store_mode(blend_mode);
  t.present_rate = r, t.guest_rate = g;
  if (on)
    std::printf("corvael: GL temporal frame blending enabled: %.1f presents/s from %.3f guest frames/s on the main "
                "thread (%s; no motion vectors)\n",
                rate, guest_rate, mode_name(t.blend_mode));
  else
    std::printf("corvael: GL temporal frame blending disabled (host %.1f Hz)\n", host_rate);
  std::fflush(stdout);
  return on;
}

void set_interpolation_blend(int blend_mode) {
  gl_sync("set_interpolation_blend");
  g_gl_temporal.blend_mode = store_mode(blend_mode);
}

void set_interpolation_source(int source) {
  gl_sync("set_interpolation_source");
  GlTemporalState& t = g_gl_temporal;
  source = source == 1 ? 1 : 0;
  // Captures made under one source don't carry over to the other.
  if (source != t.flip_source) gl_temporal_reset_state();
  t.flip_source = source;
  if (t.on && source == 1) {
    std::printf("corvael: GL temporal blending follows guest frame flips (flip-aware source)\n");
    std::fflush(stdout);
  }
}

void gl_reset_interpolation_direct(int suspend) {
  suspend = suspend ? 1 : 0;
  // A repeated call with the same value changes nothing; both suspending and resuming start the
  // history over.
  if (suspend != g_gl_temporal.suspended) gl_temporal_reset_state();
  g_gl_temporal.suspended = suspend;
}

// While commands are being recorded, the flag goes into the ring as a 4-byte payload and takes its
// turn among them; otherwise the reset happens at once.
void gl_reset_interpolation(int suspend) {
  if (gl_can_record()) {
    if (void* p = gl_ring_reserve(kOpInterpReset, 0, 4)) {
      const int32_t v = suspend;
      __builtin_memcpy(p, &v, 4);
      gl_ring_commit();
    }
    return;
  }
  gl_reset_interpolation_direct(suspend);
}

int gl_interpolation_enabled() {
  // This build has no XR bridge: no session is ever active.
  if (!g_glb.context || !g_gl_temporal.on) return 0;
  return g_gl_temporal.suspended ? 0 : 1;
}

void interpolation_diag(uint32_t* on, uint32_t* suspended, uint32_t* frames, double* host_rate, double* present_rate,
                        uint64_t* temporal_presents) {
  gl_sync("interpolation_diag");
  const GlTemporalState& t = g_gl_temporal;
  // Outputs the caller passes as null are left out. The present rate reads 0 while interpolation
  // is off.
  if (on) *on = uint32_t(t.on);
  if (suspended) *suspended = uint32_t(t.suspended);
  if (frames) *frames = t.frames_captured;
  if (host_rate) *host_rate = t.host_rate;
  if (present_rate) *present_rate = t.present_rate;
  if (temporal_presents) *temporal_presents = t.temporal_presents;
}

void interpolation_source_diag(uint32_t* flip_aware, uint32_t* presents_per_frame, uint64_t* captures,
                               uint64_t* skipped) {
  gl_sync("interpolation_source_diag");
  if (flip_aware) *flip_aware = uint32_t(g_gl_temporal.flip_source);
  // This is the length learned from the flips, from 1 to 4, and stays at 1 when the source doesn't
  // follow them.
  if (presents_per_frame) *presents_per_frame = uint32_t(g_gl_temporal.flip.per_frame);
  if (captures) *captures = g_gl_interp.captures;
  if (skipped) *skipped = g_gl_interp.skipped;
}

// Draws the mix into the framebuffer and viewport the caller has set: a weight of 0 shows prev and
// 1 shows curr. Without the program nothing is drawn.
void gl_temporal_draw(GLuint prev, GLuint curr, float alpha) {
  const GLuint p = g_glb.temporal_program;
  if (!p) return;
  g_gl.UseProgram(p);
  g_gl.ActiveTexture(GL_TEXTURE0);
  glBindTexture(GL_TEXTURE_2D, prev);
  g_gl.ActiveTexture(GL_TEXTURE1);
  glBindTexture(GL_TEXTURE_2D, curr);
  g_gl.Uniform1i(g_gl.GetUniformLocation(p, "u_prev"), 0);
  g_gl.Uniform1i(g_gl.GetUniformLocation(p, "u_curr"), 1);
  g_gl.Uniform1f(g_gl.GetUniformLocation(p, "u_alpha"), alpha);
  // The shader is told just whether to adapt to change; the hold mode counts as linear here and
  // works through the weight.
  g_gl.Uniform1i(g_gl.GetUniformLocation(p, "u_blend_mode"), g_gl_temporal.blend_mode == 1 ? 1 : 0);
  g_gl.Uniform1f(g_gl.GetUniformLocation(p, "u_gamma"), get_post_gamma());
  g_gl.Uniform4f(g_gl.GetUniformLocation(p, "u_uv_rect"), 0.f, 0.f, 1.f, 1.f);
  g_gl.BindVertexArray(g_glb.present_vao);
  glDrawArrays(GL_TRIANGLES, 0, 3);
  g_gl.BindVertexArray(0);
  // Unit 0 is made active again because other code here binds textures without choosing a unit.
  g_gl.ActiveTexture(GL_TEXTURE0);
  g_gl.UseProgram(0);
}
