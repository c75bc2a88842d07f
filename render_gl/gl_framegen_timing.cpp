// Frame generation on the render thread: what a real frame costs on the CPU and the GPU, and the
// held real frame shown between generated ones.
#include <SDL3/SDL.h>

#include <atomic>
#include <cstdlib>

#include "config/env_table.h"
#include "render_gl/gl_backend.h"
#include "render_gl/gl_framegen.h"
#include "render_gl/gl_present.h"
#include "render_gl/gl_ring.h"

GlFgTiming g_gl_fg_timing = [] {
  GlFgTiming t{};
  t.set = -1;
  return t;
}();
GlFgHeld g_gl_fg_held;
GlFgGenQueries g_gl_fg_gen_queries;

namespace {

void add(uint64_t& total, uint64_t v) { std::atomic_ref<uint64_t>(total).fetch_add(v, std::memory_order_relaxed); }

void smooth(double& avg, double v) { avg = avg > 0 ? 0.1 * v + 0.9 * avg : v; }

bool queries_present() { return g_gl.GenQueries && g_gl.BeginQuery && g_gl.EndQuery && g_gl.GetQueryObjectui64v; }

void decide() {
  GlFgTiming& t = g_gl_fg_timing;
  t.decided = 1;
  t.gpu = queries_present() && env_flag(EnvVar::PSX_DYNRES_GPU_TIMER);
  if (t.gpu) g_gl.GenQueries(32, t.queries);
}

// A frame timed on both: the sums and the averages.
void count_frame(uint64_t cpu, const uint64_t* gpu) {
  GlFrameGen& f = g_gl_fg;
  add(f.sum_cpu_ns, cpu);
  if (gpu) {
    add(f.sum_gpu_ns, *gpu);
    add(f.gpu_timed, 1);
  }
  add(f.sum_max_ns, gpu && *gpu > cpu ? *gpu : cpu);
  add(f.timed_frames, 1);
  smooth(f.cpu_avg_s, double(cpu) / 1e9);
  if (gpu) smooth(f.gpu_avg_s, double(*gpu) / 1e9);
}

// The open frame's next GPU segment, on the next query of its set (a fifth drops the frame).
void next_segment() {
  GlFgTiming& t = g_gl_fg_timing;
  if (t.set < 0) return;
  if (t.use[t.set] >= 4) {
    // A fifth segment: the fourth query is begun again, so the frame's sum would be short.
    t.overflow = 1;
    t.discard = 1;
    g_gl.BeginQuery(GL_TIME_ELAPSED, t.queries[4 * t.set + 3]);
    return;
  }
  g_gl.BeginQuery(GL_TIME_ELAPSED, t.queries[4 * t.set + t.use[t.set]]);
  ++t.use[t.set];
}

// Finished sets in order; stops at the first whose last segment has no result yet.
void harvest() {
  GlFgTiming& t = g_gl_fg_timing;
  while (t.pending > 0) {
    const int s = t.first;
    const uint32_t n = t.use[s] ? (t.use[s] > 4 ? 4 : t.use[s]) : 1;
    GLuint64 available = 0;
    g_gl.GetQueryObjectui64v(t.queries[4 * s + n - 1], GL_QUERY_RESULT_AVAILABLE, &available);
    if (!available) break;
    uint64_t gpu = 0;
    for (uint32_t i = 0; i < n; ++i) {
      GLuint64 ns = 0;
      g_gl.GetQueryObjectui64v(t.queries[4 * s + i], GL_QUERY_RESULT, &ns);
      gpu += ns;
    }
    count_frame(t.set_cpu_ns[s], &gpu);
    t.first = (t.first + 1) & 7;
    --t.pending;
  }
}

}  // namespace

uint64_t gl_fg_clock_ns() {
  const uint64_t c = SDL_GetPerformanceCounter(), f = SDL_GetPerformanceFrequency();
  if (!f) return 0;
  // counter * 10^9 / frequency without overflowing the product.
  return c / f * 1000000000ull + c % f * 1000000000ull / f;
}

void gl_fg_frame_open() {
  GlFgTiming& t = g_gl_fg_timing;
  if (t.open || !gl_frame_timing_wanted()) return;
  if (!t.decided) decide();
  t.open = 1;
  t.discard = t.rearm = t.segment_due = 0;
  t.excluded_ns = 0;
  t.start_ns = gl_fg_clock_ns();
  t.start_idle_ns = gl_ring_idle_ns();
  t.start_handoff_ns = g_gl_fg.handoff_ns;
  t.set = -1;
  if (t.gpu && t.pending < 8) {
    // A generated frame's query left running ends here; its frame counts its GPU time alone.
    if (g_gl_fg_gen_queries.open) gl_fg_gen_query_end(0);
    t.set = (t.first + t.pending) & 7;
    t.use[t.set] = 1;
    g_gl.BeginQuery(GL_TIME_ELAPSED, t.queries[4 * t.set]);
  }
}

void gl_fg_frame_marker() {
  GlFgTiming& t = g_gl_fg_timing;
  if (!t.open) return;
  if (t.rearm) gl_gpu_timer_begin();
  t.open = 0;
  // A swap or generated-frame work closed the last segment and no record began another.
  const bool running = !t.segment_due;
  t.segment_due = 0;
  if (t.discard) {
    if (t.set >= 0 && running) g_gl.EndQuery(GL_TIME_ELAPSED);
    t.pending = 0;
    t.set = -1;
    add(g_gl_fg.discarded, 1);
    return;
  }
  const uint64_t now = gl_fg_clock_ns();
  const uint64_t spent = now > t.start_ns ? now - t.start_ns : 0;
  const uint64_t left_out =
      t.excluded_ns + (g_gl_fg.handoff_ns - t.start_handoff_ns) + (gl_ring_idle_ns() - t.start_idle_ns);
  const uint64_t cpu = spent > left_out ? spent - left_out : 0;
  if (t.set < 0) {
    count_frame(cpu, nullptr);
    // A frame timed on the CPU alone because 8 frames wait for their results still collects them:
    // otherwise the window would stay full and the GPU would never be timed again.
    if (t.pending > 0) harvest();
    return;
  }
  if (running) g_gl.EndQuery(GL_TIME_ELAPSED);
  t.set_cpu_ns[t.set] = cpu;
  ++t.pending;
  t.set = -1;
  harvest();
}

void gl_gpu_timer_pause() {
  GlFgTiming& t = g_gl_fg_timing;
  if (!t.open || t.mark_pending) return;
  if (t.set >= 0 && !t.segment_due) g_gl.EndQuery(GL_TIME_ELAPSED);
  t.segment_due = 0;
  t.mark_pending = 1;
  t.rearm = 1;
  t.last_mark_ns = gl_fg_clock_ns();
}

void gl_gpu_timer_begin() {
  GlFgTiming& t = g_gl_fg_timing;
  if (!t.mark_pending) return;
  t.mark_pending = 0;
  t.rearm = 0;
  const uint64_t now = gl_fg_clock_ns();
  const uint64_t d = now > t.last_mark_ns ? now - t.last_mark_ns : 0;
  t.busy_ns += d;
  std::atomic_ref<uint64_t>(t.busy_published).store(t.busy_ns, std::memory_order_relaxed);
  if (!t.open) return;
  t.excluded_ns += d;
  if (t.set >= 0) t.segment_due = 1;
}

void gl_gpu_timer_swap_pause() {
  GlFgTiming& t = g_gl_fg_timing;
  if (!t.open || t.mark_pending || t.segment_due || t.set < 0) return;
  g_gl.EndQuery(GL_TIME_ELAPSED);
  t.segment_due = 1;
}

void gl_gpu_timer_resume() {
  GlFgTiming& t = g_gl_fg_timing;
  if (!t.segment_due) return;
  t.segment_due = 0;
  next_segment();
}

void gl_fg_frame_released() {
  if (g_gl_fg_timing.open) g_gl_fg_timing.discard = 1;
}

void gl_fg_timing_forget() {
  GlFgTiming& t = g_gl_fg_timing;
  GlFgGenQueries& g = g_gl_fg_gen_queries;
  if (g_gl.DeleteQueries && g_glb.context) {
    if (t.gpu) g_gl.DeleteQueries(32, t.queries);
    if (g.q[0]) g_gl.DeleteQueries(4, g.q);
  }
  g = GlFgGenQueries{};
  t = GlFgTiming{};
  t.set = -1;
}

void gl_fg_note_handoff(uint64_t ns) {
  add(g_gl_fg.handoff_ns, ns);
  add(g_gl_fg.swaps, 1);
  double& avg = g_gl_fg.swap_avg_s;
  const double v = double(ns) / 1e9;
  avg = avg > 0 ? 0.9 * avg + 0.1 * v : v;
}

// ---- Generated-frame queries ----

int gl_fg_gen_query_begin() {
  GlFgGenQueries& g = g_gl_fg_gen_queries;
  GlFgTiming& t = g_gl_fg_timing;
  if (!t.decided) decide();
  if (!t.gpu || g.open || g.count == 4) return 0;
  if (!g.q[0]) g_gl.GenQueries(4, g.q);
  // One time-elapsed query runs at a time: the real frame's segment pauses.
  gl_gpu_timer_pause();
  g_gl.BeginQuery(GL_TIME_ELAPSED, g.q[(g.head + g.count) & 3]);
  g.open = 1;
  return 1;
}

void gl_fg_gen_query_end(uint64_t cpu_ns) {
  GlFgGenQueries& g = g_gl_fg_gen_queries;
  if (!g.open) return;
  g_gl.EndQuery(GL_TIME_ELAPSED);
  g.cpu_ns[(g.head + g.count) & 3] = cpu_ns;
  ++g.count;
  g.open = 0;
}

int gl_fg_harvest_generated(double budget_s) {
  GlFgGenQueries& g = g_gl_fg_gen_queries;
  GlFrameGen& f = g_gl_fg;
  GlFgPlanner& p = g_gl_fg_plan;
  int n = 0;
  while (g.count > 0 && g_gl_fg_timing.gpu) {
    const GLuint q = g.q[g.head];
    GLuint64 available = 0, gpu = 0;
    g_gl.GetQueryObjectui64v(q, GL_QUERY_RESULT_AVAILABLE, &available);
    if (!available) break;
    g_gl.GetQueryObjectui64v(q, GL_QUERY_RESULT, &gpu);
    const uint64_t cpu = g.cpu_ns[g.head];
    const uint64_t t = gpu > cpu ? gpu : cpu;
    fg_note_cost(&p.stats, double(t) / 1e9, budget_s);
    // The sequence word is odd while the pair changes.
    std::atomic_ref<uint64_t> seq(f.cost_seq);
    seq.fetch_add(1);
    std::atomic_ref<uint64_t>(f.cost_ns).fetch_add(t);
    std::atomic_ref<uint64_t>(f.cost_count).fetch_add(1);
    seq.fetch_add(1);
    p.gen_gpu_ms = double(gpu) / 1e6;
    p.gen_cpu_ms = double(cpu) / 1e6;
    g.head = (g.head + 1) & 3;
    --g.count;
    ++n;
  }
  return n;
}

// ---- Dynamic-resolution hold ----

namespace {
std::atomic<const char*> s_hold_reason{nullptr};
std::atomic<uint64_t> s_hold_until_ns{0};
}  // namespace

void gl_fg_publish_hold(const char* reason, double seconds) {
  s_hold_reason.exchange(reason);
  const uint64_t until = g_gl_fg_services.now_ns() + uint64_t(seconds * 1e9);
  uint64_t cur = s_hold_until_ns.load();
  while (until > cur && !s_hold_until_ns.compare_exchange_weak(cur, until)) {
  }
}

void gl_fg_take_hold() {
  if (const char* r = s_hold_reason.exchange(nullptr)) g_gl_fg_plan.hold_reason = r;
  g_gl_fg_plan.hold_until_s = double(s_hold_until_ns.load()) / 1e9;
}

// ---- Held frame ----

void fg_show_held_frame() {
  GlFgHeld& h = g_gl_fg_held;
  h.show = 0;
  if (!h.framebuffer || !g_glb.window) return;
  int ww = 0, wh = 0;
  SDL_GetWindowSizeInPixels(g_glb.window, &ww, &wh);
  g_gl.BindFramebuffer(GL_READ_FRAMEBUFFER, h.framebuffer);
  g_gl.BindFramebuffer(GL_DRAW_FRAMEBUFFER, 0);
  glDisable(GL_SCISSOR_TEST);
  if (ww != h.width || wh != h.height) {
    glViewport(0, 0, ww, wh);
    glClearColor(0, 0, 0, 1);
    glClear(GL_COLOR_BUFFER_BIT);
  }
  g_gl.BlitFramebuffer(0, 0, h.width, h.height, 0, 0, h.width, h.height, GL_COLOR_BUFFER_BIT, GL_NEAREST);
  g_gl.BindFramebuffer(GL_READ_FRAMEBUFFER, 0);
  gl_frame_swap();
  add(g_gl_fg.held_shown, 1);
  const uint64_t due_ns = fg_next_deadline(uint64_t(h.due * 1e9), gl_fg_clock_ns(), uint64_t(h.interval * 1e9));
  h.due = double(due_ns) / 1e9;
}

void fg_delete_held_frame() {
  GlFgHeld& h = g_gl_fg_held;
  if (h.framebuffer && g_glb.context) g_gl.DeleteFramebuffers(1, &h.framebuffer);
  if (h.texture && g_glb.context) glDeleteTextures(1, &h.texture);
  h = GlFgHeld{};
}
