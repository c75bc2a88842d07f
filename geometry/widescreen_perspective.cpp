// Perspective adjustments of RTPS/RTPT and the NCLIP culling latch (see widescreen_perspective.h).
#include "geometry/widescreen_perspective.h"
#include "geometry/geom_pass_internal.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <numeric>
#include <stdexcept>
#include <string>
#include <toml.hpp>

#include "config/config_internal.h"
#include "geometry/gte.h"
#include "geometry/widescreen_mode.h"
#include "geometry/pgxp.h"
#include "core/netplay_slots.h"

// Tests or a front end may swap this pointer, and null is accepted. gte_effective_h is its reader:
// a nonzero answer makes it ignore the FOV ratio.
int (*gte_netplay_probe)() = netplay_active;

namespace {

constexpr int kDomeSites = 32;
constexpr int kProbeEntries = 48;

// A count of 0 marks a free entry, so no separate flag is kept.
struct ProbeEntry {
  uint32_t site, count;
  int32_t max_sz;
};

// Holds plain values only, because defaults() clears it with memset and the render pass functions
// copy it whole. A member that owns memory would break both.
struct Perspective {
  int32_t fov_num, fov_den;
  int32_t squash_num, squash_den;
  bool dome_on;
  int32_t dome_num, dome_den;
  bool far_threshold_on;
  int32_t far_threshold;
  uint32_t dome_sites[kDomeSites];
  int dome_site_n;
  int32_t sz_min, sz_max;
  uint32_t sz_n, sz_far;
  bool probe_on;
  int32_t probe_threshold;
  ProbeEntry probe[kProbeEntries];
  bool fov_netplay_warned;
  GteCameraRecord camera;
  bool camera_armed;
  int32_t offsets[3];
};

Perspective g_p;

// After the memset every ratio must become 1/1: equal terms mean "off" to the code that applies
// them. sz_min starts at the largest int32 so that the first vertex noted replaces it.
void defaults() {
  std::memset(&g_p, 0, sizeof g_p);
  g_p.fov_num = g_p.fov_den = 1;
  g_p.squash_num = g_p.squash_den = 1;
  g_p.dome_num = g_p.dome_den = 1;
  g_p.far_threshold = 900;
  g_p.sz_min = 0x7FFFFFFF;
  g_p.probe_threshold = 4000;
}

struct Init {
  Init() { defaults(); }
} s_init;

// Depths are compared as signed values. Nothing is noted while tracking is suspended, so those
// vertices don't enter the statistics.
void note_depth(uint32_t sz3) {
  if (tracking_suspended) return;
  if ((int32_t)sz3 < g_p.sz_min) g_p.sz_min = (int32_t)sz3;
  if ((int32_t)sz3 > g_p.sz_max) g_p.sz_max = (int32_t)sz3;
  ++g_p.sz_n;
}

// Matches the instruction 8 bytes before gte_call_site against the configured list. The mask drops
// the top three address bits, as the setter did for the list: a call site of 0x80012348 becomes
// 0x00012340 and matches an entry given as 0x80012340.
bool exempt_site() {
  const uint32_t caller = (gte_call_site - 8) & 0x1FFFFFFFu;
  for (int i = 0; i < g_p.dome_site_n; ++i)
    if (g_p.dome_sites[i] == caller) return true;
  return false;
}

// Records which call sites produce depths at or above the threshold. The whole table is searched
// for the site before a free entry is claimed, which keeps one entry per site; once all 48 are
// taken, new sites are dropped and known ones still count.
void probe(uint32_t sz3) {
  if (tracking_suspended || !g_p.probe_on || (int32_t)sz3 < g_p.probe_threshold) return;
  ProbeEntry* e = nullptr;
  for (ProbeEntry& p : g_p.probe)
    if (p.count && p.site == gte_call_site) {
      e = &p;
      break;
    }
  if (!e)
    for (ProbeEntry& p : g_p.probe)
      if (!p.count) {
        e = &p;
        break;
      }
  if (!e) return;
  e->site = gte_call_site;
  ++e->count;
  if ((int32_t)sz3 > e->max_sz) e->max_sz = (int32_t)sz3;
}

}  // namespace

// ---- settings -------------------------------------------------------------------------------------------
void gte_set_fov_ratio(int num, int den) {
  if (num <= 0 || den <= 0) num = den = 1;
  g_p.fov_num = num;
  g_p.fov_den = den;
}

// Turns a target aspect into the horizontal factor that fits it into 4:3.
void gte_set_squash_ratio(int num, int den) {
  if (num <= 0 || den <= 0) {
    g_p.squash_num = g_p.squash_den = 1;
    return;
  }
  // The factor is (4/3) / (num/den) = 4*den / (3*num). For 16:9 that is 36/48, reduced by 12 to
  // 3/4; for 4:3 it is 12/12, reduced to 1/1, which the equality test in gte_scale_x_term reads as
  // off.
  const int64_t a = 4LL * den, b = 3LL * num;
  const int64_t g = std::gcd(a, b);
  g_p.squash_num = (int32_t)(a / g);
  g_p.squash_den = (int32_t)(b / g);
}

void gte_get_squash_ratio(int* num, int* den) {
  if (num) *num = g_p.squash_num;
  if (den) *den = g_p.squash_den;
}

// A null list or a negative count empties the table, and entries past the 32nd are ignored.
void gte_set_dome_call_sites(const uint32_t* list, int n) {
  n = list ? (n < 0 ? 0 : (n > kDomeSites ? kDomeSites : n)) : 0;
  for (int i = 0; i < n; ++i) g_p.dome_sites[i] = list[i] & 0x1FFFFFFFu;
  g_p.dome_site_n = n;
}

void gte_set_far_threshold_on(int on) { g_p.far_threshold_on = on != 0; }
void gte_set_far_threshold(int sz) { g_p.far_threshold = sz; }
int gte_get_far_threshold() { return g_p.far_threshold; }

// Reading restarts the statistics, so each call covers the vertices since the one before. With no
// vertices the minimum is reported as 0 instead of its start value.
void gte_take_depth_stats(int32_t* out_min, int32_t* out_max, uint32_t* out_n, uint32_t* out_far) {
  if (out_min) *out_min = g_p.sz_n ? g_p.sz_min : 0;
  if (out_max) *out_max = g_p.sz_max;
  if (out_n) *out_n = g_p.sz_n;
  if (out_far) *out_far = g_p.sz_far;
  g_p.sz_min = 0x7FFFFFFF;
  g_p.sz_max = 0;
  g_p.sz_n = g_p.sz_far = 0;
}

// The factor is the inverse of the squash: 16:9 gives 48/36, a stretch by 4/3. It is kept only for
// aspects wider than 4:3; otherwise 1/1 leaves the dome without effect even when switched on.
void gte_set_dome(int on, int num, int den) {
  g_p.dome_on = on != 0;
  const int64_t d = 4LL * den, n = 3LL * num;
  if (d > 0 && d < n) {
    g_p.dome_num = (int32_t)n;
    g_p.dome_den = (int32_t)d;
  } else {
    g_p.dome_num = g_p.dome_den = 1;
  }
}

void gte_get_dome(int* num, int* den) {
  if (num) *num = g_p.dome_num;
  if (den) *den = g_p.dome_den;
}

// Switching on clears earlier entries, while switching off leaves them readable. A threshold of 0
// or less keeps the current one.
void gte_set_dome_probe(int on, int threshold) {
  g_p.probe_on = on != 0;
  if (on) std::memset(g_p.probe, 0, sizeof g_p.probe);
  if (threshold > 0) g_p.probe_threshold = threshold;
}

// Packs the used entries to the front of the output arrays and returns how many were written, at
// most n. Each array may be null if the caller doesn't need it.
int gte_read_dome_probe(uint32_t* sites, uint32_t* counts, int32_t* maxima, int n) {
  int k = 0;
  for (const ProbeEntry& p : g_p.probe) {
    if (k >= n) break;
    if (!p.count) continue;
    if (sites) sites[k] = p.site;
    if (counts) counts[k] = p.count;
    if (maxima) maxima[k] = p.max_sz;
    ++k;
  }
  return k;
}

void gte_save_camera(GteCameraRecord* record) {
  if (record) *record = g_p.camera;
}

// Besides storing the record, this derives the live state the transform uses. Null changes
// nothing.
void gte_restore_camera(const GteCameraRecord* record) {
  if (!record) return;
  g_p.camera = *record;
  // 4096 stands for 1.0, and indices 0, 4 and 8 are the diagonal. An identity matrix leaves the
  // camera unarmed, so the rotation is skipped, but the offsets still act through
  // gte_camera_translation.
  bool identity = true;
  for (int i = 0; i < 9; ++i)
    if (record->matrix[i] != ((i % 4 == 0) ? 4096 : 0)) identity = false;
  g_p.camera_armed = record->enabled != 0 && !identity;
  g_p.offsets[0] = record->offset_x;
  g_p.offsets[1] = record->offset_y;
  g_p.offsets[2] = record->offset_z;
}

void gte_get_camera_offsets(int32_t out[3]) {
  if (out) std::memcpy(out, g_p.offsets, sizeof g_p.offsets);
}

// Updates the live offsets and the stored record together, so that a later gte_save_camera returns
// the new values. The matrix and the armed state stay as they are.
void gte_set_camera_offsets(int32_t x, int32_t y, int32_t z) {
  g_p.offsets[0] = g_p.camera.offset_x = x;
  g_p.offsets[1] = g_p.camera.offset_y = y;
  g_p.offsets[2] = g_p.camera.offset_z = z;
}

// Missing file, table or key silently yields 1.0. A value that is present but unusable, or a file
// that can't be parsed, yields 1.0 with one line on stderr.
double read_fov_scale(const std::filesystem::path& path) {
  std::string reason;
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return 1.0;  // no settings file yet: nothing set
  try {
    // The parser reads past its buffer on some bytes that are not UTF-8: checked first, as every
    // other reader of the settings file does.
    const std::string not_utf8 = cfg::toml_file_utf8_error(path.string());
    if (!not_utf8.empty()) throw std::runtime_error(path.string() + ": " + not_utf8);
    const toml::value root = toml::parse(path.string());
    if (!root.is_table() || !root.contains("video")) return 1.0;
    const toml::value& video = root.at("video");
    if (!video.is_table() || !video.contains("fov_scale")) return 1.0;
    const toml::value& v = video.at("fov_scale");
    double s;
    if (v.is_integer()) {
      s = (double)v.as_integer();
    } else if (v.is_floating()) {
      s = v.as_floating();
    } else {
      reason = "must be a number";
      goto fail;
    }
    if (!(std::isfinite(s) && s > 0.0 && s <= 8.0)) {
      reason = "must be > 0 and <= 8";
      goto fail;
    }
    return s;
  } catch (const std::exception& e) {
    reason = e.what();
    // The parser's own text can run over several lines; the first names the file and the place.
    const size_t nl = reason.find('\n');
    if (nl != std::string::npos) reason.resize(nl);
  }
// Reached by the gotos and by falling out of the catch block, with reason set on each path.
fail:
  std::fprintf(stderr, "corvael: [video] fov_scale ignored (%s); using 1.0 (faithful)\n", reason.c_str());
  return 1.0;
}

// Widens a half angle, in units of 4096 per turn, for m extra pixels beside a 160-pixel half
// width. The tangent is scaled, not the angle: 512 (45 degrees) with m = 160 doubles the tangent
// to 2 and gives 722.
int fov_widen_angle(int angle, int m) {
  if (m <= 0 || angle == 0) return angle;
  // The unsigned compare sends negative angles here too. A quarter turn is 1024, where the tangent
  // has no finite value, so 1023 is the ceiling.
  if ((uint32_t)angle >= 1024) return 1023;
  const double turn = 2.0 * M_PI / 4096.0;
  const double a = std::atan((m + 160.0) / 160.0 * std::tan(angle * turn)) / turn;
  long r = std::lround(a);
  return (int)(r < 1 ? 1 : (r > 1023 ? 1023 : r));
}

// Tests whether point p lies in the view around direction d, where 4096 is unit length and cos is
// scaled by 1024. The point is split into depth v, a tilt part u and a sideways part; only the
// sideways limit grows with m.
int fov_cone_test(int32_t px, int32_t py, int32_t pz, int32_t dx, int32_t dy, int32_t dz, int32_t cos, int32_t m) {
  if (cos <= 0 || cos >= 1024 || m < 0) return 0;
  const double h = std::hypot((double)dx, (double)dy);
  // h divides below, so a direction with almost no x and y part is answered with 0.
  if (h < 1.0) return 0;
  const double v = ((double)dx * px + (double)dy * py + (double)dz * pz) / 4096.0;
  if (v <= 0.0) return 0;
  const double c = cos / 1024.0;
  // Tangent of the half angle from its cosine: cos = 512 gives c = 0.5 and t = 1.732, so at depth
  // 100 the limit is about 173 for u and, with m = 160, about 346 sideways.
  const double t = std::sqrt((1.0 - c * c) / (c * c));
  const double u = ((double)dx * dz * px - (double)pz * h * h + (double)dz * dy * py) / (4096.0 * h);
  if (std::fabs(u) > t * v) return 0;
  return (m + 160.0) / 160.0 * t * v >= std::fabs(((double)dy * px - (double)dx * py) / h) ? 1 : 0;
}

// ---- GTE side -------------------------------------------------------------------------------------------------
uint32_t gte_effective_h(uint32_t h) {
  if (g_p.fov_num == g_p.fov_den || h == 0) return h;
  if (gte_netplay_probe && gte_netplay_probe()) {
    if (!g_p.fov_netplay_warned) {
      g_p.fov_netplay_warned = true;
      std::fprintf(stderr, "corvael: fov_scale ignored while netplay is active\n");
    }
    return h;
  }
  int64_t v = (int64_t)h * g_p.fov_num / g_p.fov_den;
  // Clamped to 1..0xFFFF so that a nonzero H neither vanishes nor outgrows 16 bits.
  return (uint32_t)(v < 1 ? 1 : (v > 0xFFFF ? 0xFFFF : v));
}

// Applies at most one horizontal factor to q and reports it through k_num and k_den, 1/1 when q is
// unchanged. With squash 3/4, a q of 1000 becomes 750.
int64_t gte_scale_x_term(int64_t q, uint32_t sz3, int32_t* k_num, int32_t* k_den) {
  int32_t kn = 1, kd = 1;
  bool squashed = false;
  // A decision of 0 means widen. The ratio is compared first, so an inactive squash doesn't
  // trigger a decision here.
  const bool want = g_p.squash_num != g_p.squash_den && ws_decide_if_enabled() == 0;
  bool far = false;
  if (want && !exempt_site()) {
    if (!g_p.far_threshold_on) {
      squashed = true;
    } else {
      note_depth(sz3);
      if ((int32_t)sz3 < g_p.far_threshold) {
        squashed = true;
      } else {
        // Remembers that this vertex was already noted and counted, so the dome branch below
        // doesn't enter it twice.
        far = true;
        if (!tracking_suspended) ++g_p.sz_far;
      }
    }
    if (squashed) {
      q = q * g_p.squash_num / g_p.squash_den;
      kn = g_p.squash_num;
      kd = g_p.squash_den;
    }
  }
  // Reached by far vertices, exempt call sites, or all vertices when the squash is off. The depth
  // limit applies here even if far_threshold_on is clear: at the default 900, an exempt vertex at
  // 899 keeps its q.
  if (!squashed && g_p.dome_on && g_p.dome_num != g_p.dome_den && ws_decide_if_enabled() == 0) {
    // A vertex already found far above was counted there.
    if (!far) note_depth(sz3);
    if ((int32_t)sz3 >= g_p.far_threshold) {
      if (!far && !tracking_suspended) ++g_p.sz_far;
      q = q * g_p.dome_num / g_p.dome_den;
      kn = g_p.dome_num;
      kd = g_p.dome_den;
    }
  }
  probe(sz3);
  if (k_num) *k_num = kn;
  if (k_den) *k_den = kd;
  return q;
}

bool gte_camera_armed() { return g_p.camera_armed; }

// Offsets are added here only while the camera is unarmed. When armed, gte_camera_reaim adds them
// after its rotation; adding them in both places would shift the scene twice.
void gte_camera_translation(const int32_t tr[3], int64_t out[3]) {
  for (int n = 0; n < 3; ++n)
    out[n] = g_p.camera_armed ? (int64_t)tr[n] * 0x1000 : ((int64_t)tr[n] + g_p.offsets[n]) * 0x1000;
}

// Rotates the transformed sum by the row-major matrix, the shift by 12 removing its 4096 scale.
// Results go to a temporary because every row needs all three original terms.
void gte_camera_reaim(int64_t sum[3]) {
  if (!g_p.camera_armed) return;
  int64_t out[3];
  for (int n = 0; n < 3; ++n) {
    const int32_t* r = &g_p.camera.matrix[3 * n];
    out[n] = ((r[0] * sum[0] + r[1] * sum[1] + r[2] * sum[2]) >> 12) + (int64_t)g_p.offsets[n] * 0x1000;
  }
  std::memcpy(sum, out, sizeof out);
}

// Returns false, leaving x and y untouched, when the custom projection is off or the depth is 0,
// which would divide by zero.
bool gte_custom_projection(int32_t ofx, int32_t ofy, int16_t ir1, int16_t ir2, uint32_t sz3, uint32_t h_eff,
                           int64_t* x, int64_t* y) {
  if (!g_p.camera.projection_on || sz3 == 0) return false;
  auto P = [&](int64_t t) {
    int64_t v = t / (int64_t)sz3;
    // Scaling by h_eff over projection_h lets H and FOV changes still act: h_eff 160 against 320
    // halves the distance from the centre. A projection_h of 0 skips this.
    if (g_p.camera.projection_h != 0) v = v * (int64_t)h_eff / g_p.camera.projection_h;
    return v;
  };
  *x = (int64_t)ofx + g_p.camera.projection_offset_x + P((int64_t)ir1 * g_p.camera.focal_x);
  *y = (int64_t)ofy + g_p.camera.projection_offset_y + P((int64_t)ir2 * g_p.camera.focal_y);
  return true;
}

// ---- NCLIP ----------------------------------------------------------------------------------------------------
namespace {

// One NCLIP result kept for later sign queries. mac0 is the key a query must present, and stamp
// ties the entry to the screen table's state. valid means a sign was computed; usable adds the
// stricter edge conditions checked in gte_nclip_finish.
struct Latch {
  bool valid, usable;
  int32_t mac0;
  int8_t sign;
  uint32_t stamp;
};

struct NclipSites {
  NclipSiteRecord rec[256];
  uint32_t overflow;
};

struct NclipState {
  Latch cur, prev;
  uint64_t hits, fallbacks, disagreements;
  int exact;
  NclipSites funcs, hooks;
};

NclipState g_n = {{}, {}, 0, 0, 0, 1, {}, {}};

int sign_of(int64_t v) { return v > 0 ? 1 : (v < 0 ? -1 : 0); }
bool held() { return screen_table_held() != 0; }
uint32_t stamp() { return screen_table_stamp(); }

// Finds or claims the entry for a site: the hash's top 8 bits pick a slot, and probing moves on
// with wraparound. Entries are never removed singly, so the first free slot proves the site
// absent. A full table counts an overflow and returns null.
NclipSiteRecord* site_slot(NclipSites& t, uint32_t site) {
  uint32_t slot = (uint32_t)(site * 0x9E3779B1u) >> 24;
  for (int i = 0; i < 256; ++i) {
    NclipSiteRecord& r = t.rec[(slot + (uint32_t)i) & 255];
    if (r.site == site) return &r;
    if (r.site == 0) {
      r.site = site;
      return &r;
    }
  }
  ++t.overflow;
  return nullptr;
}

int read_sites(const NclipSites& t, NclipSiteRecord* out, int n) {
  int k = 0;
  for (const NclipSiteRecord& r : t.rec) {
    if (k >= n) break;
    if (!r.site) continue;
    if (out) out[k] = r;
    ++k;
  }
  return k;
}

}  // namespace

// The last guest PC the CPU side recorded; the interpreter keeps it for its own diagnostics.
uint32_t ws_nclip_last_pc() __attribute__((weak));

// Completes an NCLIP: it may replace h by a more precise result, stores that value as the latch
// key, then computes the wide sign from unclamped coordinates. The wide sign never changes the
// returned value; it is only handed out by the query functions below.
int32_t gte_nclip_finish(const uint32_t sxy[3], const uint16_t sz[4], uint32_t h_reg, int32_t h) {
  const bool susp = tracking_suspended;
  const bool hold = held();
  // 2. PGXP culling re-test.
  if (get_geometry_correction() && !hold && !susp) {
    int64_t p = 0;
    if (pgxp_precise_nclip(sxy[0], sxy[1], sxy[2], &p)) {
      const int cs = sign_of(p), is = sign_of(h);
      // A precise result of zero doesn't override the integer one.
      if (cs != is && cs != 0) {
        const bool culling = pgxp_get_culling() != 0;
        if (culling) {
          // Negating p + 1 and adding 1 afterwards avoids overflow for the lowest int64 value.
          const uint64_t mag = p < 0 ? (uint64_t)(-(p + 1)) + 1 : (uint64_t)p;
          // Rounds away 32 fractional bits, so 0x180000000 gives 2. A tiny area would round to 0
          // and lose its sign, hence the minimum of 1; the upper cap keeps the cast within int32.
          uint64_t u = (mag + 0x80000000ull) >> 32;
          if (u == 0) u = 1;
          if (u >= 0x80000000ull) u = 0x7FFFFFFF;
          h = cs * (int32_t)u;
        }
        pgxp_count_nclip(1, culling ? 1 : 0);
      }
    }
  }
  // 3. Latch rotation.
  g_n.prev = g_n.cur;
  g_n.prev.valid = g_n.cur.valid && !hold && !susp;
  g_n.cur.mac0 = h;
  g_n.cur.valid = g_n.cur.usable = false;
  // 4-5. Widescreen re-test.
  if (ws_margin_active() && !hold && !susp) {
    int32_t x[3], y[3];
    bool have = true;
    for (int k = 0; k < 3 && have; ++k) {
      PgxpValue v{};
      have = pgxp_read_sxy(uint32_t(k), sxy[k], &v);
      x[k] = v.x16;
      y[k] = v.y16;
    }
    if (have) {
      ++g_n.hits;
      const int64_t c = (int64_t)(x[1] - x[0]) * (y[2] - y[0]) - (int64_t)(x[2] - x[0]) * (y[1] - y[0]);
      g_n.cur.sign = (int8_t)sign_of(c);
      g_n.cur.stamp = stamp();
      g_n.cur.valid = true;
      // Vertices nearer than half the effective H make the latch unusable: with H = 320, a depth
      // of 159 fails and 160 passes.
      const uint32_t heff_half = gte_effective_h(h_reg) / 2;
      bool consistent = true, edge_any = false, clamp_edge = false;
      for (int k = 0; k < 3; ++k) {
        const int sx = (int16_t)(sxy[k] & 0xFFFF), sy = (int16_t)(sxy[k] >> 16);
        const int xi = x[k] >> 16, yi = y[k] >> 16;
        const uint32_t z = sz[k + 1];
        // The register sits at its clamp limit while the true position lies beyond it, for example
        // sx = 1023 with xi = 1100.
        const bool edge = (sx == 1023 && xi > 1023) || (sx == -1024 && xi < -1024);
        edge_any |= edge;
        // Otherwise the precise point must agree with the register in whole pixels: sx = 500 with
        // xi = 501 fails. Even a clamped vertex may lie no further out than 4095.
        if (!(yi == sy && xi >= -4095 && xi <= 4095 && z != 0 && z >= heff_half && (xi == sx || edge)))
          consistent = false;
        if (sx == -1024 || sx == 1023 || sy == -1024 || sy == 1023) clamp_edge = true;
      }
      // At least one vertex must really have been clamped.
      g_n.cur.usable = consistent && edge_any;
      const bool dis = (c > 0 && h <= 0) || (c < 0 && h >= 0);
      if (dis) ++g_n.disagreements;
      // The function is a weak symbol, so its address is null when nothing defines it.
      uint32_t site = ws_nclip_last_pc ? ws_nclip_last_pc() : 0;
      // Site 0 marks a free table slot, so an unknown PC is filed under 1.
      if (!site) site = 1;
      if (NclipSiteRecord* r = site_slot(g_n.funcs, site)) {
        ++r->count;
        if (dis) ++r->third;
        if (clamp_edge) ++r->fourth;
        r->frame = ws_frame();
      }
    } else {
      ++g_n.fallbacks;
    }
  }
  return h;
}

// Answers only if value equals the latched mac0 and the stamp is still current; on false, out_sign
// is untouched and the caller keeps its own sign.
bool nclip_latched_sign(int32_t value, int* out_sign) {
  const Latch& l = g_n.cur;
  if (!(l.valid && l.usable && l.mac0 == value && l.stamp == stamp() && !held() && !tracking_suspended))
    return false;
  if (out_sign) *out_sign = l.sign;
  return true;
}

// Applies the same conditions to the result one NCLIP older.
bool nclip_prev_latched_sign(int32_t value, int* out_sign) {
  const Latch& l = g_n.prev;
  if (!(l.valid && l.usable && l.mac0 == value && l.stamp == stamp() && !held() && !tracking_suspended))
    return false;
  if (out_sign) *out_sign = l.sign;
  return true;
}

// Needs only a valid latch, not a usable one, and obeys the exact switch. For value -3 with a
// latch of mac0 -3 and sign 1 it returns 1 and counts a changed result; without a match the plain
// sign is returned.
int nclip_culling_sign(int32_t value, uint32_t site) {
  const int plain = sign_of(value);
  int result = plain;
  const bool applied = g_n.exact && g_n.cur.valid && g_n.cur.mac0 == value;
  if (applied) result = g_n.cur.sign;
  // The result is settled before this exit, so suspended or held calls get their sign without
  // touching the counters.
  if (held() || tracking_suspended) return result;
  if (NclipSiteRecord* r = site_slot(g_n.hooks, site)) {
    ++r->count;
    // In this table fourth counts calls without a matching latch; in the funcs table it counts
    // triangles at a clamp limit.
    if (!applied) ++r->fourth;
    else if (result != plain) ++r->third;
    r->frame = ws_frame();
  }
  return result;
}

void nclip_get_counters(uint64_t* out_hits, uint64_t* out_fallbacks, uint64_t* out_disagreements) {
  if (out_hits) *out_hits = g_n.hits;
  if (out_fallbacks) *out_fallbacks = g_n.fallbacks;
  if (out_disagreements) *out_disagreements = g_n.disagreements;
}

int nclip_read_sites(NclipSiteRecord* out, int n) { return read_sites(g_n.funcs, out, n); }
int nclip_read_hook_sites(NclipSiteRecord* out, int n) { return read_sites(g_n.hooks, out, n); }
// Clears both tables with their overflow counts; the hit, fallback and disagreement totals remain.
void nclip_reset_sites() {
  g_n.funcs = NclipSites{};
  g_n.hooks = NclipSites{};
}
void nclip_set_exact(int on) { g_n.exact = on != 0; }
int nclip_get_exact() { return g_n.exact; }
void nclip_invalidate_latches() { g_n.cur.valid = g_n.prev.valid = false; }

// Drops configured ratios, call sites and camera along with the statistics, so settings must be
// applied again afterwards. Exact signs return to on, and the saved pass copies are not touched.
void gte_perspective_reset() {
  defaults();
  g_n = NclipState{{}, {}, 0, 0, 0, 1, {}, {}};
}

// ---- render passes ----------------------------------------------------------------------------------------
namespace {
// There is one saved copy, not a stack: a second save before the restore overwrites the first.
Perspective g_p_pass;
NclipState g_n_pass;
}  // namespace

void perspective_pass_save() {
  g_p_pass = g_p;
  g_n_pass = g_n;
}

// Rewinds settings, latches and counters alike, so whatever changed since the save is lost. A save
// must come first, since the copies start zero-filled.
void perspective_pass_restore() {
  g_p = g_p_pass;
  g_n = g_n_pass;
}
