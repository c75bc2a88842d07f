#pragma once
// XR bridge: the one place the OpenGL back end's XR operations and the debug server's XR queries
// go through. No XR runtime is built into this program: enabling reports "not_compiled", XR is
// never running and the frame operations do nothing. The bridge still validates and keeps what
// it is given, so that every caller's path behaves the same way with or without a runtime.
//
// IMPORTANT: emulation thread only.
#include <cstdint>

struct XrStatus {  // 640 bytes
  int32_t enabled, initialised, session_running, frame_running;
  const char* status_text;
  uint64_t surfaces_accepted;
  uint64_t buffer_alloc_failures;
  uint8_t reserved[640 - 40];
};
static_assert(sizeof(XrStatus) == 640);

struct XrInputState {  // 96 bytes
  uint32_t size;       // 96
  uint32_t buttons;
  float sticks[4];
  float triggers[2];
  float grips[2];
  uint64_t sequence;
  uint8_t reserved[96 - 48];
};
static_assert(sizeof(XrInputState) == 96);

struct XrHandsState {  // 240 bytes
  uint32_t size;       // 240
  int32_t tracked;     // tracked-hand index, -1 when none
  uint64_t sequence;
  float joints[56];
};
static_assert(sizeof(XrHandsState) == 240);

struct XrEyeSurface {  // 64 bytes
  uint32_t size;       // 64
  int32_t eye;         // 0 or 1
  int32_t width, height;  // 1..1024
  int32_t flag;        // 0 or 1
  float position[3];   // metres, |component| <= 100
  float orientation[4];  // unit quaternion x, y, z, w
  float metres_w, metres_h;  // 0.001..2
  const uint32_t* pixels;    // width x height 32-bit pixels
};
static_assert(sizeof(XrEyeSurface) == 64);

// Returns 1 when on is 0, else 0 (no runtime); the status text becomes "not_compiled".
int xr_enable(int on);
void xr_reset();
int xr_session_active();
void xr_copy_status(void* dst);
const char* xr_status_text();
void xr_copy_input_state(XrInputState* out);
int xr_poll_input(XrInputState* out);
int xr_copy_hands_state(XrHandsState* out);
void xr_recenter();
int xr_surface_valid(const XrEyeSurface* s);
int xr_submit_surface(const XrEyeSurface* s);
int xr_get_surface(int eye, XrEyeSurface* out);
int xr_begin_frame();
int xr_submit_quad();
int xr_end_frame();
int xr_view();
void xr_end_hook();
void xr_present_hook();

// Pose maths of the view path. Each returns 1, or 0 when refused.
int xr_quat_to_matrix(float x, float y, float z, float w, float m[3][3]);
struct XrPose {
  float q[4];  // x, y, z, w
  float p[3];
};
// The eye's rotation relative to the reference, and the reference position seen from the eye,
// scaled, with the Y and Z axes negated (guest convention).
int xr_eye_relative(const XrPose& reference, const XrPose& eye, float scale, float rot[3][3], float pos[3]);
struct XrGteView {  // 76 bytes
  uint32_t size;    // 76
  int32_t rotation[9];     // 4.12 fixed point
  int32_t translation[3];
  int32_t offset_x, offset_y, distance;  // 16.16 fixed point
  int32_t reserved[3];
};
static_assert(sizeof(XrGteView) == 76);
// fov: left, right, up, down (radians, each below 1.56 in magnitude).
int xr_eye_to_gte(const XrPose& reference, const XrPose& eye, const float fov[4], float scale, int width, int height,
                  XrGteView* out);
