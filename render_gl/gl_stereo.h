#pragma once
// Stereo presentation: each eye is drawn by a stereo render pass (render_gl/gl_pass.h) into the
// staging pair; a published pair is shown side by side on the desktop window by the display
// present while it is fresh (at most 24 guest frames old). Eye images read back to memory and
// dump as PNG files. The OpenXR operations wrap the XR bridge (gpu/xr_bridge.h), which has no
// runtime: enabling answers "not_compiled".
//
// IMPORTANT: everything runs where the GL context is current; from the main thread in threaded
// mode each operation synchronises first.
#include <cstdint>

#include "gpu/xr_bridge.h"
#include "render_gl/gl_backend.h"

struct GlStereoPair {
  GlSurface eye[2];
  int32_t rect[4];
  int32_t captured;  // bit 0 left, bit 1 right
  uint64_t sequence, stamp;
  uint8_t view[24];
};

struct StereoCaptureRecord {  // 48 bytes
  uint64_t sequence, stamp;
  int32_t eye_w, eye_h;
  uint8_t view[24];
};
static_assert(sizeof(StereoCaptureRecord) == 48, "a stereo capture record is 48 bytes");

struct StereoDiag {
  uint64_t sequence, stamp, presents;
  int32_t published, staging_eyes, mode, left_w, left_h;
};

struct GlStereoState {
  GlStereoPair pairs[2];
  int published_index, published, mode;
  uint64_t presents;
  int mirror;  // -2 not read yet
  char dump_prefix[400];
  int dump_count;
  StereoCaptureRecord records[100];
  int record_count;
  GlSurface readback;
  int native_on;
  double native[3];
  uint64_t begin_sequence;
};
extern GlStereoState g_gl_stereo;

int stereo_unavailable();
int stereo_begin(int x, int y, int width, int height, int reuse);
int stereo_end(int eye, int keep);
void stereo_stage_reset();
int stereo_publish(uint64_t sequence, uint64_t stamp, const uint8_t* view24);
void stereo_reset();
int stereo_set_presentation(int mode);
int capture_readback(int eye, int width, int height, uint8_t* destination);
void stereo_diag(StereoDiag* out);
void stereo_dump_arm(const char* prefix, int count);
int stereo_capture_records(StereoCaptureRecord* destination, int capacity);

int openxr_enable(int on);
void openxr_recenter();
int openxr_quad();
// An eye surface for the XR bridge, its input record (96 bytes) and its hands record (240 bytes);
// the first two are refused (0) while a render pass is open.
int openxr_surface(const XrEyeSurface* surface);
int openxr_input(XrInputState* input);
int openxr_hands(XrHandsState* hands);
int openxr_native_surface(double a, double b, double c);
int openxr_begin(int width, int height, double x);
int openxr_view(int eye);
int openxr_end(int submit);

// 1 when a pair stamped `stamp` may be shown at guest cycle `now`: not later, at most 24 frames of
// `cycles_per_frame` older.
int gl_stereo_pair_fresh(uint64_t stamp, uint64_t now, uint64_t cycles_per_frame);
// `PSX_VR_DESKTOP_MIRROR` text to a mirror mode (0..3).
int gl_stereo_parse_mirror(const char* text);
// The display present's stereo path: 1 when the published pair was shown for (x, y, w, h).
int gl_stereo_present(int x, int y, int w, int h);
// The stereo pass stores its rectangle in the staging pair.
void gl_stereo_stage_rect(int x, int y, int w, int h);
// Clears the published flag and the eye bits (invalidate_present).
void gl_stereo_invalidate();
void gl_stereo_forget();
// The guest cycle count the freshness rule reads (tests put their own).
extern uint64_t (*g_gl_stereo_cycles)();
