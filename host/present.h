#pragma once
// Frame presentation: the software present (the displayed picture composed on the CPU and drawn
// with SDL's 2D renderer into the window), the blank frame for a switched-off display, the
// display-aspect tracking of the window and the fallback that turns SDL vsync off when presents
// keep blocking.
//
// IMPORTANT: main thread only.
#include <cstddef>
#include <cstdint>

struct SDL_Renderer;
struct SDL_Texture;
struct SDL_Window;

struct PresentState {
  uint32_t* buffer;      // 0xAARRGGBB pixels
  size_t capacity;       // pixels
  SDL_Texture* texture;  // ARGB8888 streaming texture
  int tex_w, tex_h;
  int logical_w;
  int scale_mode;        // last scale mode set, -1 none
  int presented_once;
  int blank_shown;
  int re_present;        // set by state loads, menus and the frame-loop reset
  int slow_presents;
  uint64_t presents;     // frames presented
  uint64_t wide_presents;  // of them widened pictures from a native-wide surface
  int last_route;        // 1 whole 4:3 frame, 2 widened picture, 3 plain
  int last_width;        // composed width of the last frame
};
extern PresentState g_present;

// Presents the displayed picture; 1 when a frame was presented.
int frame_present();

// The present ring: one record per call of frame_present that showed something, how the frame
// was laid out (kind 0 blank, 1 native 4:3, 2 widened, 3 canonical) with the widescreen record of
// that frame. 4,096 records; record i is readable while total - i <= 4,096.
struct HostPresentRecord {
  uint32_t frame;  // the widescreen frame counter
  uint16_t src_w, src_h, out_w, nw_extra;
  uint8_t kind, reserved, game_mode, native43;
  int32_t frames_since_tag;
  uint16_t gte_verts, ovh_prims;
  uint8_t backdrop_veto;
};
constexpr uint32_t kHostPresentRing = 4096;
uint64_t present_ring_total();
bool present_ring_get(uint64_t index, HostPresentRecord* out);
// Creates the SDL renderer, texture and present buffer on demand. 0 or -1.
int sw_present_init();
// The SDL renderer that shows the software raster's picture. In a window without an OpenGL
// context it is SDL's own software renderer writing the window's framebuffer: the picture is a
// CPU-side copy and scale either way, and this keeps a GL driver (and its libraries, threads and
// texture memory) out of the process. SDL_RENDER_DRIVER and SDL_FRAMEBUFFER_ACCELERATION in the
// environment still choose. Falls back to SDL's default choice; null when neither works.
SDL_Renderer* sw_present_renderer_create(SDL_Window* window);
int sw_present_texture_ensure(int width, int height);
// Grows the present buffer to at least `pixels`. 1 on success.
int present_buffer_reserve(size_t pixels);
// The aspect the adaptive view shows in a w x h window: 4:3 for a window no wider than that, else
// the window's own (reduced), at most limit_num:limit_den.
void adaptive_view_aspect(int w, int h, int limit_num, int limit_den, int* num, int* den);
// Tracks the window's aspect (adaptive-aspect option only); a changed aspect reaches the back ends,
// the SDL logical size and the widescreen mode.
void display_aspect_from_window();

// The host's widescreen state: the display aspect picks the widescreen mode once the game's entry
// point is reached (0 4:3, 1 squash by the aspect, 2 native wide).
struct WidescreenHostState {
  int wide_limit_num = 16, wide_limit_den = 9;  // the widest aspect the adaptive option follows
  bool adaptive = false;                        // the view follows the window's aspect
  bool wide_allowed = false;                    // native wide wanted (game.toml native_wide, "ws_nw")
  bool squash_allowed = true;                   // the title offers widescreen (game.toml offer)
  bool applied = false;                         // set once the game's entry point is reached
  int mode = -1;                                // -1 not decided yet
  int mode_num = 4, mode_den = 3;
  uint32_t sprite_anchor_addr = 0;
  int hud_sprt_squash = 0;
  uint64_t mode_changes = 0;                    // calls of ws_set_mode
};
extern WidescreenHostState g_ws_host;

// The title's widescreen switches (game start). native_wide: wide-allowed; offer: squash allowed;
// offer_ultrawide: the adaptive view follows the window up to 21:9 (else up to 16:9).
void widescreen_host_configure(bool native_wide, bool offer, bool adaptive_view, bool offer_ultrawide,
                               uint32_t sprite_anchor_addr, int hud_sprt_squash);
// Every frame: follows a reset (entry point no longer reached), then selects the widescreen mode
// for the display aspect; nothing is called when mode and aspect did not change.
void widescreen_aspect_update();
// Forgets the mode so that the next update sets it again (view options changed).
void widescreen_forget_mode();
// Frees the texture and the present buffer (the renderer is the SDL renderer path's).
void present_shutdown();

// The in-game menu's draw callback: the GPU presenters call the hook with their output size after
// the on-screen canvases; it does nothing unless both sizes are 1 or more and a callback is set.
// Null clears the callback.
void host_set_menu_draw_callback(void (*draw)(int width, int height, void* user), void* user);
void host_menu_draw_hook(int width, int height);

// The SDL logical size for an aspect and scale: height scale*480, width scale*num*480/den.
void present_logical_size(int aspect_num, int aspect_den, int scale, int* w, int* h);
