// Widescreen, aspect and window commands.
//
// The widescreen machinery (GTE squash, native-wide columns, site tables, backdrop stretch, dome
// correction, the primitive census) is not built: these commands validate their keys as stated,
// keep the settings a tool sends so that it reads them back, and report zero counters. The OpenGL
// wide fast path, the display aspect and the window size act on the real back end and window.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <numeric>

#include "debug/debug_internal.h"
#include "debug/host_timing.h"
#include "debug/request.h"
#include "debug/server.h"
#include "geometry/widescreen.h"
#include "gpu/gpu_introspect.h"
#include "gpu/ws_place.h"
#include "host/introspection.h"
#include "host/video_setup.h"
#include "render_gl/gl_pgxp.h"

namespace {

constexpr int kAbsent = -123456789;

struct WsSettings {
  int squash_num = 1, squash_den = 1;
  int margin_override = -1;
  int hud_tag_rects = 0;
  int dome_on = 0, dome_num = 1, dome_den = 1;
  int far_threshold = 0;
  int probe_armed = 0, probe_threshold = 0;
  int dbg_mode = 0, dbg_pct = 0;
  uint32_t dbg_lo = 0, dbg_hi = 0, dbg_clut = 0;
  int stretch_on = 0, stretch_pct = 0, stretch_thresh = 0, stretch_mode = 0;
  int backdrop_margin = 0;
  int ablate = 0;
  int refill_fix = 0;
};
WsSettings s_ws;

// A hexadecimal text key (optional "0x") of up to `cap` characters; false when absent.
bool hex_key(const char* line, const char* key, size_t cap, uint32_t* out) { return arg_hex(line, key, cap, out); }

const char* margin_mode(int m) { return m == -2 ? "adaptive" : m < 0 ? "whole-row" : m == 0 ? "off" : "widen-cols"; }

}  // namespace

DEBUG_HANDLER(ws_aspect) {
  const int num = arg_int(line, "num", -1), den = arg_int(line, "den", -1);
  if (num <= 0 || den <= 0) return reply_error(id, "need num>0 den>0 (4 3 = squash off)");
  const int64_t a = int64_t(3) * num, b = int64_t(4) * den;
  const int64_t g = std::gcd(a, b);
  s_ws.squash_num = int(a / g);
  s_ws.squash_den = int(b / g);
  reply_printf("{\"id\":%d,\"ok\":true,\"num\":%d,\"den\":%d}", id, s_ws.squash_num, s_ws.squash_den);
}

DEBUG_HANDLER(ws_margin) {
  const int value = arg_int(line, "value", -2);
  if (value < -1) return reply_error(id, "missing value (>=0 to force, -1 to clear)");
  s_ws.margin_override = value;
  reply_printf("{\"id\":%d,\"ok\":true,\"override\":%d,\"x_margin\":0,\"activation_margin\":0,\"active\":0}", id, value);
}

DEBUG_HANDLER(ws_hud_mode) {
  const int tag_rects = arg_int(line, "tag_rects", -1);
  if (tag_rects < 0) return reply_error(id, "missing tag_rects (0|1)");
  s_ws.hud_tag_rects = tag_rects != 0;
  reply_printf("{\"id\":%d,\"ok\":true,\"tag_rects\":%d}", id, s_ws.hud_tag_rects);
}

DEBUG_HANDLER(ws_nw) {
  const int on = arg_int(line, "on", -1), pc = arg_int(line, "projection_correction", -1);
  if (on != -1) host_set_native_wide(on != 0);
  if (pc != -1) gpu_set_projection_correction(pc != 0);
  uint64_t vertices = 0;
  const int correction = gpu_get_projection_correction(&vertices);
  reply_printf("{\"id\":%d,\"ok\":true,\"native_wide\":%d,\"mode\":%d,\"nw_extra\":%d,\"projection_correction\":%d,"
               "\"projection_vertices\":%llu,\"nclip_rescues\":0,\"oversize_triangles\":%llu}",
               id, host_get_native_wide(), ws_mode(), ws_extra_columns(), correction, (unsigned long long)vertices,
               (unsigned long long)wide_triangle_recovery_count());
}

DEBUG_HANDLER(ws_dome) {
  const int on = arg_int(line, "on", 1), num = arg_int(line, "num", 16), den = arg_int(line, "den", 9);
  s_ws.dome_on = on != 0;
  if (den > 0 && int64_t(4) * den < int64_t(3) * num) {
    s_ws.dome_num = 3 * num;
    s_ws.dome_den = 4 * den;
  } else {
    s_ws.dome_num = s_ws.dome_den = 1;
  }
  reply_printf("{\"id\":%d,\"ok\":true,\"on\":%d,\"num\":%d,\"den\":%d}", id, s_ws.dome_on, num, den);
}

DEBUG_HANDLER(ws_far_threshold) {
  const int t = arg_int(line, "t", kAbsent);
  if (t != kAbsent) s_ws.far_threshold = t;
  // No vertex passes the squash: the statistics are empty (and so are reset).
  reply_printf("{\"id\":%d,\"ok\":true,\"threshold\":%d,\"sz_min\":0,\"sz_max\":0,\"sz_n\":0,\"sz_far\":0}", id,
               s_ws.far_threshold);
}

DEBUG_HANDLER(ws_dome_probe) {
  const int on = arg_int(line, "on", -1), thr = arg_int(line, "thr", -1);
  if (on >= 0) {
    s_ws.probe_armed = on != 0;
    if (thr > 0) s_ws.probe_threshold = thr;
  }
  reply_printf("{\"id\":%d,\"ok\":true,\"n\":0,\"funcs\":[]}", id);
}

DEBUG_HANDLER(ws_dbg_stretch) {
  const int mode = arg_int(line, "mode", -1), pct = arg_int(line, "pct", -1);
  if (mode >= 0) {
    s_ws.dbg_mode = mode;
    s_ws.stretch_on = 1;
    s_ws.stretch_mode = 1;
  }
  if (pct >= 0) s_ws.dbg_pct = pct;
  uint32_t v = 0;
  if (hex_key(line, "lo", 40, &v)) s_ws.dbg_lo = v & 0x1FFFFFFF;
  if (hex_key(line, "hi", 40, &v)) s_ws.dbg_hi = v & 0x1FFFFFFF;
  if (hex_key(line, "clut", 40, &v)) s_ws.dbg_clut = v & 0xFFFF;
  ws_set_debug_classification(s_ws.dbg_mode, s_ws.dbg_lo, s_ws.dbg_hi, s_ws.dbg_clut);
  reply_printf("{\"id\":%d,\"ok\":true,\"mode\":%d,\"on\":%d,\"pct\":%d,\"lo\":\"%08x\",\"hi\":\"%08x\",\"clut\":\"%04x\","
               "\"matched\":0,\"matched_tagged\":0,\"applied\":0}",
               id, s_ws.dbg_mode, s_ws.stretch_on, s_ws.dbg_pct, s_ws.dbg_lo, s_ws.dbg_hi, s_ws.dbg_clut);
}

DEBUG_HANDLER(ws_backdrop_stretch) {
  const int on = arg_int(line, "on", -1), pct = arg_int(line, "pct", -1), thresh = arg_int(line, "thresh", -1),
            mode = arg_int(line, "mode", -1);
  if (on != -1) s_ws.stretch_on = on;
  if (pct != -1) s_ws.stretch_pct = pct;
  if (thresh != -1) s_ws.stretch_thresh = thresh;
  if (mode != -1) s_ws.stretch_mode = mode;
  reply_printf("{\"id\":%d,\"ok\":true,\"on\":%d,\"pct\":%d,\"thresh\":%d,\"mode\":%d,\"dbg\":{\"applied\":0,\"prims\":0,"
               "\"wide_cur\":0,\"base\":0,\"wide_w\":0,\"off\":0,\"bd_lo\":\"00000000\",\"bd_hi\":\"00000000\","
               "\"src_lo\":\"00000000\",\"src_hi\":\"00000000\"}}",
               id, s_ws.stretch_on, s_ws.stretch_pct, s_ws.stretch_thresh, s_ws.stretch_mode);
}

DEBUG_HANDLER(ws_backdrop_margin) {
  const int m = arg_int(line, "m", kAbsent);
  if (m != kAbsent) s_ws.backdrop_margin = m;
  reply_printf("{\"id\":%d,\"ok\":true,\"margin\":%d,\"mode\":\"%s\"}", id, s_ws.backdrop_margin,
               margin_mode(s_ws.backdrop_margin));
}

DEBUG_HANDLER(gl_ws_ablate) {
  const int mode = arg_int(line, "mode", -1);
  if (mode != -1) s_ws.ablate = (mode >= 0 && mode <= 3) ? mode : 0;
  reply_printf("{\"id\":%d,\"ok\":true,\"mode\":%d}", id, s_ws.ablate);
}

DEBUG_HANDLER(gl_wide_fast) {
  const int on = arg_int(line, "on", -1);
  if (on != -1) set_wide_fast(on != 0);
  reply_printf("{\"id\":%d,\"ok\":true,\"on\":%d}", id, gl_get_wide_fast());
}

DEBUG_HANDLER(display_aspect) {
  const int num = arg_int(line, "num", -1), den = arg_int(line, "den", -1);
  const int adaptive = arg_int(line, "adaptive", 0) != 0;
  if (num < 0 || den < 0 || !host_set_display_aspect(unsigned(num), unsigned(den), adaptive))
    return reply_error(id, "invalid display aspect (4:3 or wider, terms 1..99)");
  reply_printf("{\"id\":%d,\"ok\":true,\"num\":%d,\"den\":%d,\"adaptive\":%d}", id, num, den, adaptive ? 1 : 0);
}

DEBUG_HANDLER(window_size) {
  const int w = arg_int(line, "w", -1), h = arg_int(line, "h", -1);
  if (!host_set_window_size(w, h)) return reply_error(id, "need a window and 64<=w,h<=16384");
  reply_printf("{\"id\":%d,\"ok\":true,\"w\":%d,\"h\":%d}", id, w, h);
}

DEBUG_HANDLER(dlq6_freshfix) {
  const int on = arg_int(line, "on", -1);
  if (on != -1) s_ws.refill_fix = on != 0;
  // The fix's consistency check needs the title's layer tables, which no build of the title
  // support provides here: the command reports "not validated".
  (void)arg_int(line, "validate", 0);
  reply_printf("{\"id\":%d,\"ok\":true,\"freshfix\":%d,\"last_refill_cols\":0,\"validate_total\":0,\"validate_bad\":-1}",
               id, s_ws.refill_fix);
}

DEBUG_HANDLER(ws_tag_stats) {
  (void)line;
  const char* zero =
      "{\"tag_calls\":0,\"tag_rejected\":0,\"hit\":0,\"stale\":0,\"guard_mismatch\":0,\"last_tag_frame\":0,"
      "\"last_hit_frame\":0}";
  reply_printf("{\"id\":%d,\"ok\":true,\"frame\":%llu,\"hud\":%s,\"background\":%s}", id,
               (unsigned long long)host_frame_counter(), zero, zero);
}

DEBUG_HANDLER(ws_aspect_cone_site) {
  uint32_t address = 0;
  if (!hex_key(line, "address", 32, &address)) return reply_error(id, "missing address");
  reply_error(id, "aspect-cone site not configured");
}

namespace {
// One report body written by `body` into a heap buffer, as {"id":..,"ok":true,<body>}.
void reply_body(int id, int (*body)(char*, size_t)) {
  constexpr size_t kSize = 256 * 1024;
  char* buf = static_cast<char*>(std::malloc(kSize));
  if (!buf) return reply_error(id, "alloc failed");
  const int n = body(buf, kSize);
  reply_printf("{\"id\":%d,\"ok\":true%s%.*s}", id, n > 0 ? "," : "", n, buf);
  std::free(buf);
}
}  // namespace

DEBUG_HANDLER(ws_backdrop_ring) {
  (void)line;
  reply_body(id, ws_backdrop_ring_json);
}

DEBUG_HANDLER(ws_ui_groups) {
  (void)line;
  reply_body(id, ws_auto_ui_json);
}
