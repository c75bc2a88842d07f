#pragma once
// Renderer, window, audio and presentation set-up of a game session: the back-end choice and the
// internal scale (before the devices are reset), then SDL, the audio stream, the game window and
// the software presentation surface (after), or the short headless paths.
//
// IMPORTANT: main thread only.
#include <cstddef>
#include <cstdint>
#include <string>

struct SDL_Window;

// The host values these steps read (filled by the game start from game.toml, settings.toml and
// the command line).
struct HostVideoOptions {
  int renderer_setting = 1;     // 0 software, 1 OpenGL, 2 Vulkan
  int internal_scale = 1;       // configured scale (used when no resolution target is set)
  int resolution_target = 0;    // lines; 1 native, -1 display, 0 not set
  int reference_lines = 240;
  int supersample = 1000;       // x1000
  int texture_filter = 0;
  int antialiasing = 0;         // 0 off, 1 on (the OpenGL post AA in aa_mode)
  int aa_mode = 0;              // post AA: 0 off, 1 fxaa, 2 fxaa_hq (PSX_AA_MODE replaces it)
  // Render options of the OpenGL back end, each replaced by its environment variable.
  int pgxp_depth = 0, pgxp_color = 0, pgxp_seam = 0;
  float pgxp_depth_threshold = 4096.0f;
  int fmv_chroma = 0;
  int texture_lod = 0, aniso = 1;
  int accurate_blending = 1;
  int dithering = 1;            // 0 off, 1 native pixels, 2 surface pixels
  int texwin_batching = 0;
  int fmv_filter = 0;           // 0 nearest, 1 bilinear, 2 sharp, 3 bicubic
  int scanlines = 0;
  float scanline_strength = 0.5f;
  int screen_model = 0;         // display profile: 0 raw, 1 crt, 2 composite, 3 trinitron
  int vsync_mode = 1;
  int audio_rate = 44100;
  int buffer_ms = 180;
  std::string audio_device;  // the playback device's name; empty: the system default
  int window_width = 0;         // 0 = not set
  int fullscreen_mode = 0;      // 0 windowed, 1 borderless, 2 exclusive (game mode: at least 1)
  int aspect_num = 4, aspect_den = 3;
  float bloom = 0.0f;           // OpenGL post effects: bloom strength 0..2
  std::string post_shader;      // and the user's effect file (empty: none)
  std::string window_title = "corvael";
  std::string program_path;     // argv[0]: input.ini and keybinds.ini lie in its data folder
};

struct HostVideo {
  int backend;          // renderer actually in use (kRenderer*)
  int internal_scale;   // read back from the back end
  int requested_scale;
  int present_scale;    // scale of the software presentation (internal scale, at most 4)
  int aspect_num, aspect_den;
  int texture_filter;
  int aa_mode;          // post AA mode of the session (0 off, 1 fxaa, 2 fxaa_hq)
  int fmv_filter;
  int sdl_video_up;     // SDL video + gamepad subsystems initialised by us
  uint8_t* staging;     // staging buffer of the software present
  uint32_t audio_device;
};
extern HostVideo g_host_video;
extern SDL_Window* g_host_window;

// Steps before the device resets: back end, GPU reset, environment render options, internal scale.
void video_select_renderer(const HostVideoOptions& options);
// The host side of the session (window, input, audio, presentation) or the headless path.
// 0 on success, 1 when the session fails (the line is printed).
int video_host_setup(const HostVideoOptions& options);
// Destroys texture, renderer and window and shuts SDL down, unless the launcher shows again after
// the session (keep_sdl): the program keeps its SDL up while it runs, and an X server that resets
// when its last client leaves would take the display away between the match and the launcher.
void video_teardown(bool keep_sdl = false);

// ---- pieces with their own rules (tests) ---------------------------------------------------------

// PSX_SUPERSAMPLE syntax: digits, optionally "." and digits (three count), optionally "x"/"X";
// the value x1000 must lie in 1,000..4,000. True with *out set.
bool parse_supersample(const char* text, int* out);
// PSX_AA_MODE's names: "off" 0, "fxaa" 1, "fxaa_hq" 2; -1 for anything else.
int parse_aa_mode(const char* text);
// Internal scale from a resolution target (0 = none: the configured scale, at least 1).
int compute_internal_scale(int target, int supersample, int renderer_setting, int display_height, int reference,
                           int configured_scale);
// Window width for the width setting (0 = not set), the usable bounds (0 = unknown) and aspect.
int compute_window_width(int setting, int usable_w, int usable_h, int aspect_num, int aspect_den);
// Window height for a width and aspect, rounded to the nearest line.
int compute_window_height(int width, int aspect_num, int aspect_den);

// ---- the OpenGL probe of a start with no renderer chosen -------------------------------------------

// The word that makes the program a probe: it opens a hidden OpenGL window, prints GL_RENDERER on
// standard output and exits (0, or 1 when there is no OpenGL), before anything else runs.
constexpr const char* kGlProbeWord = "--probe-gl-renderer";
// The answer of a program started with kGlProbeWord alone.
int video_answer_gl_probe();
// GL_RENDERER of a hidden window opened by `program` run as a probe, so that the OpenGL driver's
// libraries and memory leave with that process (on a software OpenGL that is most of a start's
// memory). False, with dst empty, when the probe has no answer within 30 s; when the probe process
// cannot be started at all, the window is opened here instead.
bool video_probe_gl_renderer_apart(const char* program, char* dst, size_t len);
// The same with this program's own file (/proc/self/exe); the form the start-up passes on.
bool video_probe_gl_renderer(char* dst, size_t len);
