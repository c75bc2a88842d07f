// The built-in menu provider under ThreadSanitizer with a render thread: the frame operation
// draws ImGui on a GL context of its own thread (Mesa's llvmpipe in a private Xvfb) while the
// main thread feeds key and gamepad events, opens and closes the menu and runs a host frame that
// reads the host's state under the host lock. The stand-in host table takes that lock in every
// slot, as the real one does: provider mutex first, host lock second. Any report fails the test.
#include <gtest/gtest.h>

#include <SDL3/SDL.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "savestate/menu_bridge.h"
#include "support/xvfb.h"

namespace {

using corvael_test::XvfbEnvironment;
const auto* const s_xvfb = ::testing::AddGlobalTestEnvironment(new XvfbEnvironment);

std::mutex g_host_lock;
GameMenuSettings g_settings{};
int g_pause = 0, g_exit = 0, g_disc = 0;

int set_pause(int on) {
  std::lock_guard<std::mutex> l(g_host_lock);
  g_pause = on;
  return 1;
}
int netplay() {
  std::lock_guard<std::mutex> l(g_host_lock);
  return 0;
}
void read_settings(GameMenuSettings* out) {
  std::lock_guard<std::mutex> l(g_host_lock);
  *out = g_settings;
}
int apply_settings(const GameMenuSettings* s) {
  std::lock_guard<std::mutex> l(g_host_lock);
  const int restart = s->render_thread != g_settings.render_thread ? 4 : 0;
  g_settings = *s;
  return restart;
}
int request_exit(int code) {
  std::lock_guard<std::mutex> l(g_host_lock);
  g_exit = code + 1;
  return 0;
}
int disc_count() { return 2; }
int current_disc() {
  std::lock_guard<std::mutex> l(g_host_lock);
  return 1;
}
int insert_disc(int n) {
  std::lock_guard<std::mutex> l(g_host_lock);
  g_disc = n;
  return 0;
}

const GameMenuHostOps kHost = {1,       set_pause,    netplay,      read_settings, apply_settings, nullptr,
                               nullptr, request_exit, disc_count,   current_disc,  nullptr,        insert_disc,
                               nullptr, nullptr,      nullptr,      nullptr,       0};

TEST(MenuBridgeThreads, RenderThreadFramesWhileTheMainThreadDrivesTheMenu) {
  if (XvfbEnvironment::display().empty()) {
    if (std::getenv("CI")) FAIL() << "Xvfb did not start";
    GTEST_SKIP() << "needs Xvfb";
  }
  setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
  ASSERT_TRUE(SDL_Init(SDL_INIT_VIDEO)) << SDL_GetError();
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_CORE);
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 3);
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 3);
  SDL_Window* window = SDL_CreateWindow("tsan menu", 640, 480, SDL_WINDOW_OPENGL);
  ASSERT_NE(window, nullptr) << SDL_GetError();
  SDL_GLContext gl = SDL_GL_CreateContext(window);
  ASSERT_NE(gl, nullptr) << SDL_GetError();
  SDL_GL_MakeCurrent(window, nullptr);

  const GameMenuProvider* p = builtin_menu_provider();
  ASSERT_EQ(p->attach(p->user_data, window, gl, &kHost), 1);
  p->set_open(p->user_data, 1);
  std::atomic<bool> stop{false};
  std::atomic<int> frames{0};
  std::thread render([&] {
    SDL_GL_MakeCurrent(window, gl);
    while (!stop.load()) {
      p->frame(p->user_data, 640, 480);
      frames.fetch_add(1);
    }
    SDL_GL_MakeCurrent(window, nullptr);
  });
  const SDL_Keycode keys[] = {SDLK_DOWN, SDLK_RETURN, SDLK_RIGHT, SDLK_UP, SDLK_ESCAPE};
  const uint64_t t0 = SDL_GetTicks();
  for (int i = 0; (frames.load() < 10 || i < 300) && SDL_GetTicks() - t0 < 60000; ++i) {
    SDL_Event e{};
    if (i % 7 == 6) {
      e.type = SDL_EVENT_GAMEPAD_BUTTON_DOWN;
      e.gbutton.button = SDL_GAMEPAD_BUTTON_DPAD_DOWN;
    } else {
      e.type = SDL_EVENT_KEY_DOWN;
      e.key.key = keys[i % 5];
    }
    p->event(p->user_data, &e);
    if (!p->is_open(p->user_data)) p->set_open(p->user_data, 1);
    // The host's frame: its own state under its own lock, no provider call inside.
    {
      std::lock_guard<std::mutex> l(g_host_lock);
      g_settings.fullscreen = g_settings.fullscreen;
    }
  }
  stop.store(true);
  render.join();
  EXPECT_GE(frames.load(), 10);
  SDL_GL_MakeCurrent(window, gl);
  p->detach(p->user_data);
  SDL_GL_DestroyContext(gl);
  SDL_DestroyWindow(window);
  SDL_Quit();
}

}  // namespace
