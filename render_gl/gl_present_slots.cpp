// The GL side of the present thread: the present slots the render thread draws into (binds of
// framebuffer 0 go to the current slot while the thread runs), the shared context, the three
// callbacks of the present thread, and the per-frame hand-off.
#include <SDL3/SDL.h>

#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <thread>

#include "config/env_table.h"
#include "render_gl/gl_backend.h"
#include "render_gl/gl_framegen.h"
#include "render_gl/gl_present.h"
#include "render_gl/gl_present_thread.h"
#include "render_gl/gl_threaded.h"
#include "savestate/osd.h"

namespace {

// One window-sized render target per present slot. `generation` rises at every rebuild; the
// present thread compares it with its own copy to learn that the texture behind its read
// framebuffer was replaced, because GL may hand out a deleted texture name again.
struct Slot {
  GLuint framebuffer, texture, renderbuffer;
  int w, h;
  uint32_t generation;
};
// The render thread rebuilds only the slot it currently owns, and the present thread reads only
// the slot it was just given, so the queue's hand-over is what keeps the two apart.
Slot s_slots[4];
// On the present thread's context.
GLuint s_read_fbo[4];
uint32_t s_read_generation[4];
// Created and destroyed by the render thread, but current on the present thread while that runs.
SDL_GLContextState* s_shared;
GLenum s_format = GL_RGBA8;
int s_on;
// Value of `g_glpres.swap_changes` whose swap interval was last applied on the present thread; it
// counts only while `s_applied_valid` is set.
uint64_t s_applied_swap;
bool s_applied_valid;

// The queue carries fences as opaque 64-bit items; a null fence maps to 0, which both sides read
// as "no fence".
GLsync as_sync(uint64_t v) { return reinterpret_cast<GLsync>(static_cast<uintptr_t>(v)); }
uint64_t as_item(GLsync s) { return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(s)); }

// The swap pace of PSX_GL_SWAP_PACE_HZ in nanoseconds; 0 off.
uint64_t s_pace_ns;

// A swap with VSync on returns at the next boundary of the pace, as a driver that blocks the swap
// until the display's next refresh does.
void pace_swap() {
  const uint64_t now = gl_fg_clock_ns();
  // The boundary is strictly later than `now`. At 60 Hz the pace is 16,666,666 ns, so a clock of
  // 40,000,000 gives boundary 49,999,998 and a sleep of 9,999,998 ns.
  const uint64_t next = (now / s_pace_ns + 1) * s_pace_ns;
  std::this_thread::sleep_for(std::chrono::nanoseconds(next - now));
}

// A swap of the window, timed and counted for the dynamic-resolution governor.
bool timed_swap() {
  const uint64_t from = SDL_GetPerformanceCounter();
  const bool ok = SDL_GL_SwapWindow(g_glb.window);
  // The pacing sleep lies inside the timed span, so it is counted as swap cost like a swap blocked
  // by the driver. With an interval of 0 nothing is paced.
  if (s_pace_ns && g_glb.swap_interval != 0) [[unlikely]]
    pace_swap();
  gl_cost_add(kCostSwap, SDL_GetPerformanceCounter() - from);
  gl_cost_add(kCostSwaps, 1);
  return ok;
}

int present_context(void*, int begin) {
  if (begin) {
    if (!SDL_GL_MakeCurrent(g_glb.window, s_shared)) return 0;
    // Forces the first `present_slot` of this run to apply the swap interval to the newly current
    // context.
    s_applied_valid = false;
    return 1;
  }
  // Framebuffer objects are not shared between contexts, so these must go while this context is
  // still current. The zeroed names make the next run create new ones.
  for (int i = 0; i < 4; ++i) {
    if (s_read_fbo[i]) g_gl.DeleteFramebuffers(1, &s_read_fbo[i]);
    s_read_fbo[i] = 0;
    s_read_generation[i] = 0;
  }
  glFinish();
  SDL_GL_MakeCurrent(g_glb.window, nullptr);
  return 1;
}

uint64_t present_slot(void*, int slot, uint64_t fence) {
  // The swap interval acts on the current context, so it is set here rather than where the setting
  // changes.
  if (!s_applied_valid || s_applied_swap != g_glpres.swap_changes) {
    s_applied_valid = true;
    s_applied_swap = g_glpres.swap_changes;
    // A negative interval asks for adaptive VSync; where that is refused, plain VSync takes its
    // place.
    if (!SDL_GL_SetSwapInterval(g_glb.swap_interval) && g_glb.swap_interval < 0) SDL_GL_SetSwapInterval(1);
  }
  if (fence) {
    // This wait is queued on the GPU and does not block the thread: the blit below cannot start
    // before the render thread's drawing into the slot is done. The fence belongs to this callback
    // now, so it is deleted here.
    g_gl.WaitSync(as_sync(fence), 0, GL_TIMEOUT_IGNORED);
    g_gl.DeleteSync(as_sync(fence));
  }
  const Slot& s = s_slots[slot];
  const bool fresh = !s_read_fbo[slot];
  if (fresh) g_gl.GenFramebuffers(1, &s_read_fbo[slot]);
  g_gl.DriverBindFramebuffer(GL_READ_FRAMEBUFFER, s_read_fbo[slot]);
  // Re-attaching is needed for a new framebuffer and after the render thread rebuilt the slot at
  // another size.
  if (fresh || s_read_generation[slot] != s.generation) {
    g_gl.FramebufferTexture2D(GL_READ_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, s.texture, 0);
    s_read_generation[slot] = s.generation;
  }
  int w = 0, h = 0;
  SDL_GetWindowSizeInPixels(g_glb.window, &w, &h);
  g_gl.DriverBindFramebuffer(GL_DRAW_FRAMEBUFFER, 0);
  glDisable(GL_SCISSOR_TEST);
  // Equal sizes copy pixel for pixel. If the window was resized after the slot was drawn, say from
  // 1280x720 to 1920x1080, the old picture is stretched over the new size.
  if (s.w == w && s.h == h) {
    g_gl.BlitFramebuffer(0, 0, w, h, 0, 0, w, h, GL_COLOR_BUFFER_BIT, GL_NEAREST);
  } else {
    glViewport(0, 0, w, h);
    glClearColor(0, 0, 0, 1);
    glClear(GL_COLOR_BUFFER_BIT);
    g_gl.BlitFramebuffer(0, 0, s.w, s.h, 0, 0, w, h, GL_COLOR_BUFFER_BIT, GL_LINEAR);
  }
  // Placed after the blit, so it signals once the slot's texture has been read. The render thread
  // receives it with the slot and waits on it before drawing there again.
  const GLsync done = g_gl.FenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0);
  osd_count_present(timed_swap() ? 1 : 0);
  return as_item(done);
}

void release_fence(void*, uint64_t fence) {
  if (fence) g_gl.DeleteSync(as_sync(fence));
}

// Runs only while no present thread is running. Generations may restart at 0 because
// `present_context` has cleared the read framebuffers by then.
void delete_slots() {
  for (Slot& s : s_slots) {
    if (s.framebuffer) g_gl.DeleteFramebuffers(1, &s.framebuffer);
    if (s.renderbuffer) g_gl.DeleteRenderbuffers(1, &s.renderbuffer);
    if (s.texture) glDeleteTextures(1, &s.texture);
    s = Slot{};
  }
}

}  // namespace

void gl_swap_pace_read() {
  s_pace_ns = 0;
  double hz = 0;
  if (env_num(EnvVar::PSX_GL_SWAP_PACE_HZ, &hz)) s_pace_ns = uint64_t(1e9 / hz);
}

// Returns the framebuffer of the slot the render thread owns, building it on first use or after a
// window resize; 0 when the thread is not running. Other slots keep their old size until they
// become current in turn.
GLuint gl_present_slot_fbos() {
  const int cur = gl_present_current_slot();
  if (cur < 0) return 0;
  int w = 0, h = 0;
  SDL_GetWindowSizeInPixels(g_glb.window, &w, &h);
  // A zero-sized attachment would make the framebuffer incomplete, so each side is at least 1.
  w = w < 1 ? 1 : w;
  h = h < 1 ? 1 : h;
  Slot& s = s_slots[cur];
  if (s.framebuffer && s.w == w && s.h == h) return s.framebuffer;
  GLint texture = 0, renderbuffer = 0;
  // A rebuild can happen inside any bind of framebuffer 0, so the caller's texture and
  // renderbuffer bindings are saved and put back at the end.
  glGetIntegerv(GL_TEXTURE_BINDING_2D, &texture);
  glGetIntegerv(GL_RENDERBUFFER_BINDING, &renderbuffer);
  // Kept aside because `Slot{}` clears it; a rebuilt slot of generation 3 must come out as 4.
  const uint32_t generation = s.generation;
  if (s.framebuffer) g_gl.DeleteFramebuffers(1, &s.framebuffer);
  if (s.renderbuffer) g_gl.DeleteRenderbuffers(1, &s.renderbuffer);
  if (s.texture) glDeleteTextures(1, &s.texture);
  s = Slot{};
  glGenTextures(1, &s.texture);
  glBindTexture(GL_TEXTURE_2D, s.texture);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  glTexImage2D(GL_TEXTURE_2D, 0, GLint(s_format), w, h, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
  g_gl.GenRenderbuffers(1, &s.renderbuffer);
  g_gl.BindRenderbuffer(GL_RENDERBUFFER, s.renderbuffer);
  g_gl.RenderbufferStorage(GL_RENDERBUFFER, GL_DEPTH24_STENCIL8, w, h);
  g_gl.GenFramebuffers(1, &s.framebuffer);
  g_gl.DriverBindFramebuffer(GL_FRAMEBUFFER, s.framebuffer);
  g_gl.FramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, s.texture, 0);
  g_gl.FramebufferRenderbuffer(GL_FRAMEBUFFER, GL_DEPTH_STENCIL_ATTACHMENT, GL_RENDERBUFFER, s.renderbuffer);
  if (g_gl.CheckFramebufferStatus(GL_FRAMEBUFFER) != GL_FRAMEBUFFER_COMPLETE)
    std::printf("corvael: present thread: slot FBO incomplete\n");
  glBindTexture(GL_TEXTURE_2D, GLuint(texture));
  g_gl.BindRenderbuffer(GL_RENDERBUFFER, GLuint(renderbuffer));
  s.w = w;
  s.h = h;
  s.generation = generation + 1;
  return s.framebuffer;
}

void gl_read_window_buffer() {
  g_gl.BindFramebuffer(GL_READ_FRAMEBUFFER, 0);
  // A slot is a framebuffer object, which has no back buffer: `GL_BACK` would be an error there.
  glReadBuffer(s_on ? GL_COLOR_ATTACHMENT0 : GL_BACK);
}

void gl_present_thread_begin() {
  GlBackendState& b = g_glb;
  if (!g_glpres.thread_wish || s_on || !b.window || !b.context) return;
  if (!g_gl.FenceSync || !g_gl.WaitSync || !g_gl.DeleteSync || !g_gl.ClientWaitSync) {
    std::printf("corvael: present thread: no sync objects; swaps stay on the render thread\n");
    return;
  }
  // The slots' colour format follows the window's alpha.
  g_gl.DriverBindFramebuffer(GL_FRAMEBUFFER, 0);
  // Old errors are cleared so that the `glGetError` below speaks for the alpha query alone.
  gl_drain_errors();
  GLint alpha = 8;
  auto query = reinterpret_cast<PFNGLGETFRAMEBUFFERATTACHMENTPARAMETERIVPROC>(
      SDL_GL_GetProcAddress("glGetFramebufferAttachmentParameteriv"));
  if (query) query(GL_FRAMEBUFFER, GL_BACK_LEFT, GL_FRAMEBUFFER_ATTACHMENT_ALPHA_SIZE, &alpha);
  // RGB8 is chosen only when the query succeeded and reported 0 alpha bits. An error, or a missing
  // entry point that leaves the preset 8, gives RGBA8.
  s_format = glGetError() != GL_NO_ERROR ? GL_RGBA8 : alpha <= 0 ? GL_RGB8 : GL_RGBA8;
  SDL_GL_SetAttribute(SDL_GL_SHARE_WITH_CURRENT_CONTEXT, 1);
  s_shared = SDL_GL_CreateContext(b.window);
  // The attribute is global to SDL, so it is reset to keep later contexts from sharing by
  // accident.
  SDL_GL_SetAttribute(SDL_GL_SHARE_WITH_CURRENT_CONTEXT, 0);
  if (!s_shared) {
    std::printf("corvael: present thread: shared context failed (%s); swaps stay on the render thread\n",
                SDL_GetError());
    SDL_GL_MakeCurrent(b.window, b.context);
    return;
  }
  // Creating the context made it current on this thread. A context can be current on one thread
  // only, so it must be let go before the present thread can take it.
  SDL_GL_MakeCurrent(b.window, nullptr);
  SDL_GL_MakeCurrent(b.window, b.context);
  delete_slots();
  const PresentThreadConfig config{g_glpres.thread_slots, present_context, present_slot, release_fence, nullptr};
  if (gl_present_thread_start(&config)) {
    // Redirection starts only after a successful start, since `gl_present_slot_fbos` needs a
    // current slot.
    s_on = 1;
    g_gl_redirect_zero = gl_present_slot_fbos;
    std::printf("corvael: present thread on (%d slots)\n", g_glpres.thread_slots);
    return;
  }
  std::printf("corvael: present thread: start failed; swaps stay on the render thread\n");
  SDL_GL_DestroyContext(s_shared);
  s_shared = nullptr;
  SDL_GL_MakeCurrent(b.window, b.context);
}

void gl_present_thread_teardown() {
  if (!s_on) return;
  // The stop below still shows the queued slots, and their presents wait on fences that must have
  // reached the GPU.
  glFlush();
  gl_present_thread_stop();
  s_on = 0;
  // Cleared before the final bind, so that framebuffer 0 there means the window again.
  g_gl_redirect_zero = nullptr;
  delete_slots();
  if (s_shared) SDL_GL_DestroyContext(s_shared);
  s_shared = nullptr;
  SDL_GL_MakeCurrent(g_glb.window, g_glb.context);
  g_gl.BindFramebuffer(GL_FRAMEBUFFER, 0);
}

void gl_present_handoff() {
  if (!s_on) {
    if (g_glb.window) osd_count_present(timed_swap() ? 1 : 0);
    return;
  }
  // Makes sure the slot exists even if nothing bound framebuffer 0 during this frame.
  gl_present_slot_fbos();
  const GLsync fence = g_gl.FenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0);
  // Without the flush the fence could stay in this context's command buffer, and the other context
  // would wait on it without end.
  glFlush();
  uint64_t back = 0;
  // Blocks while no slot is free. `back` is the fence of the new slot's previous present, or 0 if
  // it has none, and is owned here.
  gl_present_submit(as_item(fence), &back, nullptr);
  if (back) {
    g_gl.WaitSync(as_sync(back), 0, GL_TIMEOUT_IGNORED);
    g_gl.DeleteSync(as_sync(back));
  }
  // Bindings of the slot just submitted now name the new current slot.
  GLint draw = 0, read = 0;
  // Left alone, a binding to the submitted slot would send the next frame's drawing into a picture
  // that is waiting to be shown. Rebinding 0 goes through the redirection to the new slot.
  glGetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &draw);
  glGetIntegerv(GL_READ_FRAMEBUFFER_BINDING, &read);
  for (const Slot& s : s_slots) {
    if (!s.framebuffer) continue;
    if (GLuint(draw) == s.framebuffer) g_gl.BindFramebuffer(GL_DRAW_FRAMEBUFFER, 0);
    if (GLuint(read) == s.framebuffer) g_gl.BindFramebuffer(GL_READ_FRAMEBUFFER, 0);
  }
}
