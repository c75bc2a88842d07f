#pragma once
// Host operations behind the debug server's host commands: small functions with plain arguments
// that read or change host state; the server's handlers parse the request and format the reply.
//
// IMPORTANT: main thread only (the server's command step runs at a guest safe point).
#include <cstddef>
#include <cstdint>

void host_set_scanlines(int on, float strength);
int host_get_scanlines(float* strength);
void host_set_native_wide(int on);
int host_get_native_wide();
// Adaptive: the mod-option setter's answer. Fixed: num, den 1..99 and at least 4:3, else the
// refusal line and 0; accepted: stored, adaptive off, presenters told, 1.
int host_set_display_aspect(unsigned num, unsigned den, int adaptive);
int host_set_window_size(int w, int h);
// Each out word optional: preset lines, lines per level, requested scale, high-density flag,
// window size, window size in pixels (the last four 0 without a window).
void host_video_info(int* preset_lines, int* lines_per_level, int* requested_scale, int* high_density, int* win_w,
                     int* win_h, int* px_w, int* px_h);
// A screenshot request from a tool: the path must be relative and stay inside `output_dir` (no
// ".." component); it is then staged as output_dir/path. 0 for anything else.
int host_request_present_shot(const char* output_dir, const char* path);

// Load transitions: one record each time the disc-read, load-detection or turbo flag changes.
struct LoadTransitionRecord {
  uint32_t frame;
  uint32_t host_ms;
  uint16_t load_run;  // frames, saturated at 65,535
  uint8_t read, load, turbo;
};
constexpr uint64_t kLoadTransitionRing = 512;
void load_transition_note(uint32_t frame, uint32_t host_ms, bool read, bool load, bool turbo);
uint64_t load_transition_total();
int load_transition_get(uint64_t seq, LoadTransitionRecord* out);

// Injected input, consumed by the next event pump. 0 when a push failed or the name is unknown.
int inject_key_event(const char* name, int down);
int inject_pad_button_event(const char* name, int down);
int inject_mouse_event(int wheel, float x, float y);
int debug_key_unavailable(const char* key, char* buffer, size_t size);
// The menu host fields (no braces) into buffer; returns the length written.
size_t menu_host_json(char* buffer, size_t size);
