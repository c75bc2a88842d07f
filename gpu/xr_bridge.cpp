// XR bridge without an XR runtime (see xr_bridge.h).
#include "gpu/xr_bridge.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

namespace {

// Keeps one set of XR state (status, input, hands and a pixel copy per eye) and does pose maths
// that uses none of it. Submitting or fetching an eye surface needs all four status flags set,
// which running() tests, and submitted pixels are copied into buffers the bridge owns until
// xr_reset frees them. The pose functions check their input first, then work in doubles and narrow
// the result at the end, so a refused call leaves its outputs unwritten.
XrStatus s_status;
XrInputState s_input;
XrHandsState s_hands;
XrEyeSurface s_surface[2];
uint32_t* s_pixels[2];
size_t s_pixel_bytes[2];
// Bit n is set once s_surface[n] holds an accepted surface; xr_reset clears the mask together with
// the buffers those surfaces point into.
uint32_t s_eye_mask;

void reset_hands() {
  // The counter is carried across the memset and raised, so each reset leaves a new sequence
  // number behind.
  const uint64_t seq = s_hands.sequence + 1;
  std::memset(&s_hands, 0, sizeof s_hands);
  s_hands.size = sizeof(XrHandsState);
  s_hands.tracked = -1;
  s_hands.sequence = seq;
}

bool running() { return s_status.enabled && s_status.initialised && s_status.session_running && s_status.frame_running; }

inline bool finite_within(float v, float limit) { return std::isfinite(v) && std::fabs(v) <= limit; }

// The limits apply to the squared length: 0.5 to 1.5 admits lengths of about 0.71 to 1.22.
bool quat_ok(const float q[4], float lo, float hi) {
  double n = 0;
  for (int i = 0; i < 4; ++i) {
    if (!std::isfinite(q[i])) return false;
    n += static_cast<double>(q[i]) * q[i];
  }
  return n >= lo && n <= hi;
}

bool pose_ok(const XrPose& p) {
  for (float v : p.q)
    if (!std::isfinite(v)) return false;
  for (float v : p.p)
    if (!finite_within(v, 65536.0f)) return false;
  return true;
}

// Rotation of a unit quaternion (already checked) as a 3 x 3 matrix, rows as xr_quat_to_matrix.
void matrix_of(const float in[4], double m[3][3]) {
  double x = in[0], y = in[1], z = in[2], w = in[3];
  // Callers admit lengths other than 1, so the quaternion is scaled to unit length here. A zero
  // quaternion would divide by zero, which is why quat_ok has to run first.
  const double n = std::sqrt(x * x + y * y + z * z + w * w);
  x /= n, y /= n, z /= n, w /= n;
  m[0][0] = 1 - 2 * (y * y + z * z), m[0][1] = 2 * (x * y - w * z), m[0][2] = 2 * (x * z + w * y);
  m[1][0] = 2 * (x * y + w * z), m[1][1] = 1 - 2 * (x * x + z * z), m[1][2] = 2 * (y * z - w * x);
  m[2][0] = 2 * (x * z - w * y), m[2][1] = 2 * (y * z + w * x), m[2][2] = 1 - 2 * (x * x + y * y);
}

bool relative(const XrPose& ref, const XrPose& eye, float scale, double rot[3][3], double pos[3]) {
  if (!pose_ok(ref) || !pose_ok(eye) || !std::isfinite(scale) || scale < 1.0f || scale > 65536.0f) return false;
  if (!quat_ok(ref.q, 0.5f, 1.5f) || !quat_ok(eye.q, 0.5f, 1.5f)) return false;
  double r[3][3], e[3][3];
  matrix_of(ref.q, r);
  matrix_of(eye.q, e);
  // rel = E^T R: the reference's axes seen from the eye.
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) {
      double v = 0;
      for (int k = 0; k < 3; ++k) v += e[k][i] * r[k][j];
      rot[i][j] = v;
    }
  double d[3];
  for (int i = 0; i < 3; ++i) d[i] = static_cast<double>(ref.p[i]) - eye.p[i];
  for (int i = 0; i < 3; ++i) {
    double v = 0;
    for (int k = 0; k < 3; ++k) v += e[k][i] * d[k];
    pos[i] = v * scale;
  }
  // Guest convention: Y down, Z into the screen.
  for (int j = 0; j < 3; ++j) {
    // Rows and then columns are negated, so the lower right 2 x 2 block flips twice and keeps its
    // signs while the other entries of row 0 and column 0 flip once. The result is still a proper
    // rotation.
    rot[1][j] = -rot[1][j];
    rot[2][j] = -rot[2][j];
  }
  for (int i = 0; i < 3; ++i) {
    rot[i][1] = -rot[i][1];
    rot[i][2] = -rot[i][2];
  }
  // With both orientations identity, a reference 1 above the eye and scale 100, pos[1] is 100
  // before this line and -100 after it.
  pos[1] = -pos[1];
  pos[2] = -pos[2];
  return true;
}

}  // namespace

// ---- Status and records ----

int xr_enable(int on) {
  // The reset runs first to release the pixel buffers; the memset then clears the flags and
  // counters too, and leaves status_text null until the next line sets it.
  xr_reset();
  std::memset(&s_status, 0, sizeof s_status);
  s_status.status_text = "not_compiled";
  return on ? 0 : 1;
}

void xr_reset() {
  for (int i = 0; i < 2; ++i) {
    std::free(s_pixels[i]);
    s_pixels[i] = nullptr;
    s_pixel_bytes[i] = 0;
  }
  s_eye_mask = 0;
  s_status.initialised = 0;
  // A reset keeps the input sequence as it was; only xr_poll_input raises it.
  const uint64_t seq = s_input.sequence;
  std::memset(&s_input, 0, sizeof s_input);
  s_input.size = sizeof(XrInputState);
  s_input.sequence = seq;
  reset_hands();
}

int xr_session_active() { return running() ? 1 : 0; }

void xr_copy_status(void* dst) {
  if (dst) std::memcpy(dst, &s_status, sizeof s_status);
}

const char* xr_status_text() { return s_status.status_text ? s_status.status_text : "not_compiled"; }

void xr_copy_input_state(XrInputState* out) {
  if (out) *out = s_input;
}

int xr_poll_input(XrInputState* out) {
  // The caller must fill in size before the call; a record of another size is refused and nothing
  // is advanced.
  if (!out || out->size != sizeof(XrInputState)) return 0;
  const uint64_t seq = s_input.sequence + 1;
  std::memset(&s_input, 0, sizeof s_input);
  s_input.size = sizeof(XrInputState);
  s_input.sequence = seq;
  reset_hands();
  *out = s_input;
  return 1;
}

int xr_copy_hands_state(XrHandsState* out) {
  if (!out || out->size != sizeof(XrHandsState)) return 0;
  *out = s_hands;
  out->size = sizeof(XrHandsState);
  out->tracked = -1;
  return 1;
}

void xr_recenter() { reset_hands(); }

// ---- Eye surfaces ----

int xr_surface_valid(const XrEyeSurface* s) {
  if (!s || s->size != sizeof(XrEyeSurface)) return 0;
  if (s->eye != 0 && s->eye != 1) return 0;
  if (!s->pixels) return 0;
  if (s->width < 1 || s->width > 1024 || s->height < 1 || s->height > 1024) return 0;
  if (s->flag != 0 && s->flag != 1) return 0;
  for (float v : s->position)
    if (!finite_within(v, 100.0f)) return 0;
  // Stricter than the pose functions: the squared length must lie within 0.99 to 1.01.
  if (!quat_ok(s->orientation, 0.99f, 1.01f)) return 0;
  for (float v : {s->metres_w, s->metres_h})
    if (!std::isfinite(v) || v < 0.001f || v > 2.0f) return 0;
  return 1;
}

int xr_submit_surface(const XrEyeSurface* s) {
  if (!xr_surface_valid(s) || !running()) return 0;
  const int eye = s->eye;
  const size_t bytes = static_cast<size_t>(s->width) * static_cast<size_t>(s->height) * 4;
  // The buffer only grows, so a smaller surface reuses it. If realloc fails, the old block, its
  // size and the surface accepted earlier all stay as they were.
  if (bytes > s_pixel_bytes[eye]) {
    void* grown = std::realloc(s_pixels[eye], bytes);
    if (!grown) {
      ++s_status.buffer_alloc_failures;
      return 0;
    }
    s_pixels[eye] = static_cast<uint32_t*>(grown);
    s_pixel_bytes[eye] = bytes;
  }
  std::memcpy(s_pixels[eye], s->pixels, bytes);
  s_surface[eye] = *s;
  // The stored record must point at the bridge's copy, because the struct assignment above brought
  // in the caller's pointer.
  s_surface[eye].pixels = s_pixels[eye];
  s_eye_mask |= 1u << eye;
  ++s_status.surfaces_accepted;
  return 1;
}

// The returned pixels pointer is the bridge's own buffer: a later submit for the same eye
// overwrites it or may move it, and xr_reset frees it.
int xr_get_surface(int eye, XrEyeSurface* out) {
  if ((eye != 0 && eye != 1) || !out || !(s_eye_mask & (1u << eye)) || !running()) return 0;
  *out = s_surface[eye];
  return 1;
}

// ---- Frame operations: nothing to do without a runtime ----

int xr_begin_frame() { return 0; }
int xr_submit_quad() { return 0; }
int xr_end_frame() { return 0; }
int xr_view() { return 0; }
void xr_end_hook() {}
void xr_present_hook() {}

// ---- Pose maths ----

int xr_quat_to_matrix(float x, float y, float z, float w, float m[3][3]) {
  const float q[4] = {x, y, z, w};
  if (!m || !quat_ok(q, 0.5f, 1.5f)) return 0;
  double d[3][3];
  matrix_of(q, d);
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) m[i][j] = static_cast<float>(d[i][j]);
  return 1;
}

int xr_eye_relative(const XrPose& reference, const XrPose& eye, float scale, float rot[3][3], float pos[3]) {
  double r[3][3], p[3];
  if (!relative(reference, eye, scale, r, p)) return 0;
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) rot[i][j] = static_cast<float>(r[i][j]);
    pos[i] = static_cast<float>(p[i]);
  }
  return 1;
}

int xr_eye_to_gte(const XrPose& reference, const XrPose& eye, const float fov[4], float scale, int width, int height,
                  XrGteView* out) {
  if (!out || width < 1 || width > 1024 || height < 1 || height > 512) return 0;
  for (int i = 0; i < 4; ++i)
    if (!std::isfinite(fov[i]) || std::fabs(fov[i]) >= 1.56f) return 0;
  const double tl = std::tan(fov[0]), tr = std::tan(fov[1]), tu = std::tan(fov[2]), td = std::tan(fov[3]);
  // The minimum opening keeps the divisions below away from zero and refuses swapped edges, such
  // as a left angle greater than the right one.
  if (tr - tl <= 0.05 || tu - td <= 0.05) return 0;
  double r[3][3], p[3];
  if (!relative(reference, eye, scale, r, p)) return 0;
  XrGteView v{};
  v.size = sizeof(XrGteView);
  // Rounds to the nearest step and refuses what a 32-bit integer cannot hold, because converting
  // such a double would be undefined.
  auto fixed = [](double value, double one, int32_t* dst) {
    const double f = std::round(value * one);
    if (!std::isfinite(f) || f > 2147483647.0 || f < -2147483648.0) return false;
    *dst = static_cast<int32_t>(f);
    return true;
  };
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j)
      if (!fixed(r[i][j], 4096.0, &v.rotation[i * 3 + j]) || std::fabs(r[i][j]) * 4096.0 > 32767.0) return 0;
  for (int i = 0; i < 3; ++i)
    if (!fixed(p[i], 1.0, &v.translation[i])) return 0;
  // Projection: screen x = offset_x + distance * X / Z, the optical axis at -tan(left) of the
  // width from the left edge.
  const double distance = width / (tr - tl);
  const double ox = -tl * distance, oy = tu * (height / (tu - td));
  if (!fixed(ox, 65536.0, &v.offset_x) || !fixed(oy, 65536.0, &v.offset_y) || !fixed(distance, 65536.0, &v.distance))
    return 0;
  *out = v;
  return 1;
}
