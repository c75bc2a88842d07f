// Precise-geometry draw support, the depth-clear step, and the back end's switches and
// statistics.
#include "render_gl/gl_pgxp.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "config/env_table.h"
#include "render_gl/gl_backend.h"
#include "render_gl/gl_draw.h"
#include "render_gl/gl_programs.h"

// Keeps one shared state record and the helpers that read and update it while precise triangles
// are drawn. gl_seam_expand widens a triangle and fills a barycentric matrix, from which
// gl_rederive_persp_weights can correct the perspective weights. The depth passes are a begin and
// end pair that take the same mode around the caller's draw. gl_depth_clear_step carries out a
// pending clear request before a far fill and updates the counters. The setters change the same
// record, and a separate ring keeps recent coherence events for reading by index.
GlPgxpState g_gl_pgxp = {
    0, 0, 0, 0, 4096.0f, 1, 0, 0, 0.0f, 0, 1, 0, 0, 0, 0, 0, {0, 0, 0, 0, 0}, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}, 0,
};

namespace {

// Parses an environment setting on the first get and keeps the result, so a later change of the
// variable has no effect. The separate read flag is needed because 0 is a valid parsed value.
struct CachedFloat {
  EnvVar var;
  float (*parse)(const char*);
  int read;
  float value;
  float get() {
    if (!read) {
      read = 1;
      value = parse(env_raw(var));
    }
    return value;
  }
};
CachedFloat s_seam_px{EnvVar::PSX_PGXP_SEAM_PX, gl_parse_seam_px, 0, 0.0f};
CachedFloat s_depth_tol{EnvVar::PSX_PGXP_DEPTH_TOL, gl_parse_depth_tol, 0, 0.0f};
CachedFloat s_depth_near{EnvVar::PSX_PGXP_DEPTH_NEAR, gl_parse_depth_near, 0, 0.0f};

int s_log_path_read = 0;
char s_log_path[400] = {0};
FILE* s_log = nullptr;

float cross2(float ax, float ay, float bx, float by) { return ax * by - ay * bx; }

// The summary is stored rather than worked out on reading, so a setter that changes one of these
// inputs has to refresh it.
void recompute_any() {
  GlPgxpState& p = g_gl_pgxp;
  p.any = (p.depth || p.color_persp || p.seam != 0 || p.bloom_marking) ? 1 : 0;
}

// The depth bias of the program in use (the flushes bind the program before the depth passes).
void set_current_uniform(const char* name, float value, int as_int) {
  GLint program = 0;
  glGetIntegerv(GL_CURRENT_PROGRAM, &program);
  if (!program) return;
  const GLint l = g_gl.GetUniformLocation(GLuint(program), name);
  // A program without the uniform is left alone, so one pass routine can serve programs with
  // different uniforms.
  if (l < 0) return;
  if (as_int)
    g_gl.Uniform1i(l, int(value));
  else
    g_gl.Uniform1f(l, value);
}

// Coherence event ring.
constexpr uint64_t kCohRing = 65536;
GlCohEvent s_coh[kCohRing];
uint64_t s_coh_total = 0;

// Event coordinates are stored in 16 bits; saturating keeps 40000 as 32767 instead of letting it
// wrap to a negative number.
int16_t clamp16(int v) { return int16_t(v < -32768 ? -32768 : v > 32767 ? 32767 : v); }

}  // namespace

// ---- Environment settings ----

float gl_parse_seam_px(const char* text) {
  // Unset or empty text takes the default, but text that is not a number comes out of strtof as 0.
  if (!text || !*text) return 1.0f;
  const float v = std::strtof(text, nullptr);
  return v < 0.0f ? 0.0f : v;
}

float gl_parse_depth_tol(const char* text) {
  if (!text || !*text) return 0.02f;
  const float v = std::strtof(text, nullptr);
  return v < 0.0f ? 0.0f : v > 0.5f ? 0.5f : v;
}

float gl_parse_depth_near(const char* text) {
  if (!text || !*text) return 1024.0f;
  return std::strtof(text, nullptr);
}

float gl_pgxp_seam_px() { return s_seam_px.get(); }
float gl_pgxp_depth_tol() { return s_depth_tol.get(); }
float gl_pgxp_depth_near() { return s_depth_near.get(); }

// ---- Geometry helpers ----

float gl_seam_width() {
  const int s = g_glb.vram_scale;
  if (s <= 1) return 0.0f;
  // The setting counts surface pixels and the result is in native ones, so 1 pixel at scale 4
  // becomes 0.25.
  if (g_gl_pgxp.seam == 1) return gl_pgxp_seam_px() / float(s);
  if (g_gl_pgxp.seam == 2) return 0.5f;
  return 0.0f;
}

// Moves each edge out along its normal and puts the corners where the moved edges meet. Nothing is
// written to x, y or m until every check has passed, so a return of 0 leaves the caller's data
// unchanged.
int gl_seam_expand(float x[3], float y[3], float m[3][3], float d) {
  if (!(d > 0.0f)) return 0;
  const float c = cross2(x[1] - x[0], y[1] - y[0], x[2] - x[0], y[2] - y[0]);
  // This is twice the signed area. It divides the barycentric terms below, so a nearly flat
  // triangle has to stop here.
  if (std::fabs(c) < 0.0001f) return 0;
  // The winding decides which side is outside, and the sign makes the normals point outward for
  // either order of vertices.
  const float sign = c > 0.0f ? -1.0f : 1.0f;
  // Edge k runs from vertex k to vertex k + 1; its outward normal.
  float nx[3], ny[3];
  for (int k = 0; k < 3; ++k) {
    const int j = (k + 1) % 3;
    const float dx = x[j] - x[k], dy = y[j] - y[k];
    const float len = std::sqrt(dx * dx + dy * dy);
    if (len < 0.00001f) return 0;
    nx[k] = sign * -dy / len;
    ny[k] = sign * dx / len;
  }
  float new_x[3], new_y[3];
  for (int k = 0; k < 3; ++k) {
    const int prev = (k + 2) % 3;  // the edge that ends at vertex k
    const float ax = nx[prev], ay = ny[prev], bx = nx[k], by = ny[k];
    // The sum of two unit normals divided by 1 plus their dot product reaches the corner of both
    // moved edges. At a right angle with normals (-1, 0) and (0, -1) the offset is (-1, -1).
    const float dot = 1.0f + ax * bx + ay * by;
    float ox = ax + bx, oy = ay + by;
    if (dot >= 0.25f) {
      ox /= dot;
      oy /= dot;
    } else {
      // At a very sharp corner that division would throw the vertex far away, so the offset keeps
      // its direction but gets a length of 2, which d then scales.
      const float len = std::sqrt(ox * ox + oy * oy);
      if (len > 0.000001f) {
        ox = ox * 2.0f / len;
        oy = oy * 2.0f / len;
      }
    }
    new_x[k] = x[k] + d * ox;
    new_y[k] = y[k] + d * oy;
  }
  // Needs the old x and y, so they are replaced only afterwards. For (0,0), (4,0), (0,4) and d =
  // 0.5, vertex 0 moves to (-0.5, -0.5) and its row is 1.25, -0.125, -0.125.
  for (int k = 0; k < 3; ++k) {
    const float px = new_x[k] - x[0], py = new_y[k] - y[0];
    const float l1 = cross2(px, py, x[2] - x[0], y[2] - y[0]) / c;
    const float l2 = cross2(x[1] - x[0], y[1] - y[0], px, py) / c;
    m[k][0] = 1.0f - l1 - l2;
    m[k][1] = l1;
    m[k][2] = l2;
  }
  for (int k = 0; k < 3; ++k) {
    x[k] = new_x[k];
    y[k] = new_y[k];
  }
  ++g_gl_pgxp.seam_expansions;
  return 1;
}

// Works on 1/w, because that is what varies linearly across the screen. With weights 2, 4, 4 and
// the row 1.25, -0.125, -0.125 the sum is 0.5625, giving a weight of about 1.78.
void gl_rederive_persp_weights(const float m[3][3], float w[3]) {
  float out[3];
  for (int k = 0; k < 3; ++k) {
    float s = 0.0f;
    for (int j = 0; j < 3; ++j) s += m[k][j] / w[j];
    // Extrapolating outside the triangle can bring the sum to zero or below, in which case the old
    // weight is kept.
    float v = s > 1e-9f ? 1.0f / s : w[k];
    out[k] = v < 1.0f ? 1.0f : v > 65535.0f ? 65535.0f : v;
  }
  // Written back last, since each row reads all three old weights.
  for (int k = 0; k < 3; ++k) w[k] = out[k];
}

// Mode 2 writes depth alone and overwrites whatever is there. Mode 1 tests colour against existing
// depth without writing it, using the tolerance as bias; gl_depth_pass_end writes the depth later.
void gl_depth_pass_begin(int mode, int textured) {
  if (mode == 2) {
    glEnable(GL_DEPTH_TEST);
    glDepthMask(GL_TRUE);
    glDepthFunc(GL_ALWAYS);
    glDisable(GL_STENCIL_TEST);
    glColorMask(GL_FALSE, GL_FALSE, GL_FALSE, GL_FALSE);
  } else if (mode == 1) {
    glEnable(GL_DEPTH_TEST);
    glDepthMask(GL_FALSE);
    glDepthFunc(GL_LEQUAL);
    (void)textured;
    set_current_uniform("u_zbias", gl_pgxp_depth_tol(), 0);
  }
}

// For mode 1 this draws the same vertices again, so the program and vertex data of the colour draw
// must still be bound. The bias is reset first, so the stored depth does not include the
// tolerance.
void gl_depth_pass_end(int mode, int textured, int count) {
  if (mode == 1) {
    set_current_uniform("u_zbias", 0.0f, 0);
    if (textured) set_current_uniform("u_semipass", 0.0f, 1);
    // Stencil and blend are remembered because the depth-only draw turns them off and the caller's
    // later draws may rely on them.
    const GLboolean stencil = glIsEnabled(GL_STENCIL_TEST), blend = glIsEnabled(GL_BLEND);
    glDisable(GL_STENCIL_TEST);
    glDisable(GL_BLEND);
    glColorMask(GL_FALSE, GL_FALSE, GL_FALSE, GL_FALSE);
    glDepthMask(GL_TRUE);
    glDrawArrays(GL_TRIANGLES, 0, count);
    glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
    if (stencil) glEnable(GL_STENCIL_TEST);
    if (blend) glEnable(GL_BLEND);
    glDepthMask(GL_TRUE);
    glDisable(GL_DEPTH_TEST);
    return;
  }
  glDepthMask(GL_TRUE);
  glDisable(GL_DEPTH_TEST);
  if (mode == 2) glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
}

int gl_is_far_fill(int blend) {
  const GlPrimitiveState& p = g_gl_prim;
  if (!g_gl_pgxp.depth || blend >= 0 || !p.precise_valid || !p.depths_valid) return 0;
  float least = p.depths[0];
  // The nearest vertex decides, so one vertex in front of the threshold disqualifies the whole
  // triangle.
  if (p.depths[1] < least) least = p.depths[1];
  if (p.depths[2] < least) least = p.depths[2];
  return gl_pgxp_depth_near() <= least ? 1 : 0;
}

// Thickness is added along the minor axis, not at right angles to the line. From (10, 5) to (13,
// 5) the quad spans x 10 to 14 and y 5 to 6, and a zero-length line still covers one pixel.
void gl_line_to_quad(const GlFlatVertex& p0, const GlFlatVertex& p1, GlFlatVertex out[6]) {
  const float cx = p0.pos[0] + 0.5f, ex = p1.pos[0] + 0.5f, cy = p0.pos[1] + 0.5f;
  const float dx = ex - cx, dy = (p1.pos[1] + 0.5f) - cy;
  float o, g, side_x, side_y;
  if (std::fabs(dx) >= std::fabs(dy)) {
    o = dx < 0.0f ? -0.5f : 0.5f;
    g = dx != 0.0f ? dy * o / dx : 0.0f;
    side_x = 0.0f;
    side_y = 0.5f;
  } else {
    g = dy < 0.0f ? -0.5f : 0.5f;
    // dy cannot be zero here, because its size is greater than that of dx.
    o = dx * g / dy;
    side_x = 0.5f;
    side_y = 0.0f;
  }
  const float sx = cx - o, sy = cy - g;
  const float ex2 = ex + o, ey = p1.pos[1] + 0.5f + g;
  const float px[6] = {sx - side_x, ex2 - side_x, sx + side_x, ex2 - side_x, sx + side_x, ex2 + side_x};
  const float py[6] = {sy - side_y, ey - side_y, sy + side_y, ey - side_y, sy + side_y, ey + side_y};
  const bool at_end[6] = {false, true, false, true, false, true};
  for (int i = 0; i < 6; ++i) {
    const GlFlatVertex& src = at_end[i] ? p1 : p0;
    out[i] = src;
    out[i].pos[0] = px[i];
    out[i].pos[1] = py[i];
  }
}

// The path is read once, but the switch file is probed on every call, so logging can be turned on
// and off during a run. A path over 399 characters counts as unset.
FILE* gl_tri_log_file() {
  if (!s_log_path_read) {
    s_log_path_read = 1;
    const char* p = env_raw(EnvVar::PSX_PGXP_TRI_LOG);
    if (p && std::strlen(p) <= 399) std::snprintf(s_log_path, sizeof s_log_path, "%s", p);
  }
  if (!s_log_path[0]) return nullptr;
  char on[420];
  std::snprintf(on, sizeof on, "%s.on", s_log_path);
  FILE* probe = std::fopen(on, "r");
  if (!probe) {
    if (s_log) {
      std::fclose(s_log);
      s_log = nullptr;
    }
    return nullptr;
  }
  std::fclose(probe);
  if (!s_log) s_log = std::fopen(s_log_path, "a");
  return s_log;
}

// ---- Depth clears ----

void gl_request_depth_clear(int reason) {
  g_gl_pgxp.clear_request = 1;
  g_gl_pgxp.clear_reason = reason;
}

void gl_depth_clear_step(const float z[3]) {
  GlPgxpState& p = g_gl_pgxp;
  const float mean = (z[0] + z[1] + z[2]) * 0.33333334f;
  // Only a rise in mean depth triggers this: with a threshold of 500, going from 1000 to 1600
  // requests a clear, while going back does not.
  if (p.depth_in_use && p.clear_threshold > 0.0f && p.clear_threshold <= mean - p.last_mean)
    gl_request_depth_clear(3);
  p.last_mean = mean;
  if (!p.clear_request) {
    ++p.far_fills;
    p.depth_in_use = 1;
    return;
  }
  // Consumed before drawing, so one request produces one clear however many far fills follow.
  p.clear_request = 0;
  gl_draw_depth_clear_quad();
  ++p.depth_clears;
  ++p.clears_by_reason[p.clear_reason >= 0 && p.clear_reason < 5 ? p.clear_reason : 0];
  if (FILE* log = gl_tri_log_file()) std::fputs("C\n", log);
  ++p.far_fills;
  p.depth_in_use = 1;
}

// ---- Operations outside the table ----

int set_pgxp_depth(int on) {
  // Requested on every call, even when the value stays the same, so old depth is not tested
  // against after a switch.
  gl_request_depth_clear(0);
  g_gl_pgxp.depth = on != 0;
  g_gl_prim.depths_valid = 0;
  recompute_any();
  return g_gl_pgxp.any;
}
int gl_get_pgxp_depth() { return g_gl_pgxp.depth; }

int set_pgxp_color_perspective(int on) {
  g_gl_pgxp.color_persp = on != 0;
  recompute_any();
  return g_gl_pgxp.any;
}
int gl_get_pgxp_color_perspective() { return g_gl_pgxp.color_persp; }

int set_pgxp_seam(int mode) {
  g_gl_pgxp.seam = mode < 0 ? 0 : mode > 2 ? 2 : mode;
  if (g_gl_pgxp.seam > 0)
    g_gl_pgxp.any = 1;
  else
    recompute_any();
  return g_gl_pgxp.seam;
}
int gl_get_pgxp_seam() { return g_gl_pgxp.seam; }
int gl_pgxp_any() { return g_gl_pgxp.any; }

void set_pgxp_depth_threshold(float t) { g_gl_pgxp.clear_threshold = t; }

void pgxp_depth_clear_reasons(uint64_t out[5]) {
  if (out) std::memcpy(out, g_gl_pgxp.clears_by_reason, sizeof g_gl_pgxp.clears_by_reason);
}

void pgxp_render_stats(uint64_t* far_fills, uint64_t* clears, uint64_t* seams) {
  if (far_fills) *far_fills = g_gl_pgxp.far_fills;
  if (clears) *clears = g_gl_pgxp.depth_clears;
  if (seams) *seams = g_gl_pgxp.seam_expansions;
}

int set_texture_window_batching(int on) { return g_gl_pgxp.texwin_batching = on != 0; }
int gl_get_texture_window_batching() { return g_gl_pgxp.texwin_batching; }

void batch_diag(GlBatchDiag* out) {
  if (!out) return;
  out->textured_flushes = g_gl_pgxp.textured_flushes;
  std::memcpy(out->breaks, g_gl_pgxp.textured_breaks, sizeof out->breaks);
}

int set_wide_fast(int on) { return g_gl_pgxp.wide_fast = on != 0; }
int gl_get_wide_fast() { return g_gl_pgxp.wide_fast; }
uint64_t wide_triangle_recovery_count() { return g_gl_pgxp.wide_recoveries; }

int post_aa(unsigned mode) {
  g_gl_pgxp.post_aa = mode < 3 ? int(mode) : 0;
  return 1;
}
int get_post_aa() { return g_gl_pgxp.post_aa; }
uint64_t post_aa_stats() { return g_gl_pgxp.post_aa_passes; }
float gl_post_aa_gpu_us() { return 0.0f; }

// ---- Coherence events ----

void gl_coh_log(int kind, int x0, int y0, int x1, int y1) {
  // The mask works as a remainder because the ring size is a power of two; the oldest event is
  // overwritten.
  GlCohEvent& e = s_coh[s_coh_total & (kCohRing - 1)];
  e.frame = g_glb.frame_counter;
  e.kind = uint8_t(kind);
  e.x0 = clamp16(x0);
  e.y0 = clamp16(y0);
  e.x1 = clamp16(x1);
  e.y1 = clamp16(y1);
  ++s_coh_total;
}

const char* gl_coh_kind_name(int kind) {
  static const char* const kNames[12] = {"?",    "flush",  "fill",    "copy_src", "copy",   "draw",
                                         "pack", "ensure", "present", "upload",   "peek",   "diff"};
  return kind >= 1 && kind <= 11 ? kNames[kind] : "?";
}

uint64_t coh_total() { return s_coh_total; }

int coh_get(uint64_t index, GlCohEvent* out) {
  // Indexes count from program start. With 70000 events logged, 4464 is the oldest still held and
  // 4463 is refused.
  if (index >= s_coh_total || s_coh_total - index > kCohRing) return 0;
  if (out) *out = s_coh[index & (kCohRing - 1)];
  return 1;
}

void gl_upload_stats_get(GlUploadStats* out) {
  if (out) *out = GlUploadStats{};
}
