#pragma once
// The host's once-per-guest-frame step: frame_callback, registered with the GPU front end's frame
// hook, runs at a guest safe point on the main thread; frame_handler does input, pads, the audio
// step, per-frame hooks, pacing and presentation.
//
// IMPORTANT: main thread only. The frame callback runs inside the guest run; the event pump may
// request the run loop's exit, which jumps back to the loop: nothing here may hold an object with
// a destructor across it.
#include <cstddef>
#include <cstdint>

struct FrameHandlerResult {
  int32_t netplay;
  int32_t frame_skipped;
  int32_t pad_override;
};

struct MemorySample {
  uint32_t frame;
  uint32_t figure;  // always 0
};
constexpr uint32_t kMemorySampleRing = 512;

struct HostFrameState {
  uint64_t frame;               // host frame counter (the first frame is 1)
  MemorySample samples[kMemorySampleRing];
  uint64_t sample_count;
  MemorySample current_sample;
  uint64_t host_ticks;          // performance-counter ticks spent in frame_callback
  int hold_ports;               // PSX_HOLD_PADS: -1 not read, else 0..2
  uint16_t hold_words[2];
  int render_thread_tried;
};
extern HostFrameState g_host_frame;

// Smooth motion (generated in-between frames) as the session asked for it: switched on with the
// render thread at the first frame.
struct FrameGenRequest {
  int requested;  // 0 off (the default), 1 on
  int method;     // 0 redraw, 1 reprojection
};
// The request from the configured values (game.toml, with settings.toml laid over it), then the
// environment: PSX_FRAME_GEN (on when set, not empty and not beginning with "0") and
// PSX_FRAME_GEN_METHOD ("redraw" or "reprojection"; other non-empty text is named on standard
// error and ignored). Null environment texts leave the configured values.
FrameGenRequest framegen_request(bool configured_on, int configured_method, const char* env_on,
                                 const char* env_method);
// The session's request (set at every game start, before the first frame).
void host_set_framegen_request(FrameGenRequest request);
FrameGenRequest host_framegen_request();

// The render and present threads the session asked for, started at the first frame: the
// configured values (game.toml, settings.toml over it), then PSX_RENDER_THREAD and
// PSX_PRESENT_THREAD (flags: on when set, not empty and not beginning with "0"),
// PSX_PRESENT_THREAD_SLOTS (not above 0: 3) and PSX_RENDER_THREAD_FRAMES (not above 0: 2).
struct RenderThreadRequest {
  int render_thread, present_thread, slots, frames;
};
RenderThreadRequest render_thread_request(bool configured_thread, bool configured_present);
// The session's request (set at every game start, before the first frame).
void host_set_render_thread_request(RenderThreadRequest request);

void frame_callback();
FrameHandlerResult frame_handler();
// Appends a parameterless host function to the per-frame hook list (null ignored).
void host_register_frame_hook(void (*fn)());
// PSX_HOLD_PADS (read on the first call).
void hold_pads_apply();
// Per-run reset of the frame loop state.
void reset_frame_loop_state();
// The memory-sample ring as JSON ({"now":..,"max_kb":..,"stride":128,"count":..,"samples":[..]},
// the newest up to 512 samples oldest first) into buffer; returns the length written.
size_t host_memory_samples_json(char* buffer, size_t size);
