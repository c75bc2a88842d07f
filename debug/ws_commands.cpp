// Widescreen, aspect and window commands. Every switch is the widescreen layer's own (the GTE
// squash, dome and far threshold, the site margin override, HUD tag rectangles, the backdrop
// stretch and margin, the title refill fix) or the OpenGL back end's (ablation, the wide fast
// path); the replies read them back from there, with the layer's counters. The display aspect and
// the window size act on the host's window.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <numeric>

#include "debug/debug_internal.h"
#include "debug/host_timing.h"
#include "debug/json_fields.h"
#include "debug/request.h"
#include "debug/server.h"
#include "geometry/pgxp.h"
#include "geometry/widescreen.h"
#include "geometry/widescreen_frame.h"
#include "geometry/widescreen_mode.h"
#include "geometry/widescreen_perspective.h"
#include "geometry/widescreen_sites.h"
#include "geometry/widescreen_tags.h"
#include "gpu/gpu_introspect.h"
#include "gpu/ws_place.h"
#include "gpu/ws_services.h"
#include "host/introspection.h"
#include "host/video_setup.h"
#include "render_gl/gl_pgxp.h"
#include "render_gl/gl_settings.h"

namespace {

// Default for keys where negative numbers are real settings, so -1 cannot stand for "not given".
// ws_far_threshold and ws_backdrop_margin compare against it; a request that sends exactly this
// number counts as one without the key.
constexpr int kAbsent = -123456789;


// A hexadecimal text key (optional "0x") of up to `cap` characters; false when absent.
bool hex_key(const char* line, const char* key, size_t cap, uint32_t* out) { return arg_hex(line, key, cap, out); }

// The order of the tests matters: -2 is picked out before the general negative case. So -2 gives
// "adaptive", -1 "whole-row", 0 "off" and 8 "widen-cols".
const char* margin_mode(int m) { return m == -2 ? "adaptive" : m < 0 ? "whole-row" : m == 0 ? "off" : "widen-cols"; }

}  // namespace

// Sets the squash ratio and answers with what the GTE holds afterwards. There is no query form:
// both terms are required.
DEBUG_HANDLER(ws_aspect) {
  const int num = arg_int(line, "num", -1), den = arg_int(line, "den", -1);
  // A missing term arrives as -1, so absent, zero and negative terms all end in this one error,
  // before the GTE is touched.
  if (num <= 0 || den <= 0) return reply_error(id, "need num>0 den>0 (4 3 = squash off)");
  gte_set_squash_ratio(num, den);
  // The GTE keeps the factor it multiplies X by, 4·den:3·num; the ratio is its inverse.
  int k_num = 1, k_den = 1;
  gte_get_squash_ratio(&k_num, &k_den);
  // The terms are swapped to invert the factor, so the answer is relative to 4:3 and not an echo.
  // For 16:9 the factor is 4·9:3·16 = 36:48, and the reply carries 48:36, or the same ratio in
  // smaller terms. For 4:3 it is 1:1.
  reply_json(JsonFields().raw("{").i("id", id).flag("ok", true).i("num", k_den).i("den", k_num).raw("}"));
}

DEBUG_HANDLER(ws_margin) {
  // The default is -2 because -1 is a valid request here: it clears the override.
  const int value = arg_int(line, "value", -2);
  if (value < -1) return reply_error(id, "missing value (>=0 to force, -1 to clear)");
  ws_set_margin_override(value);
  // Filled after the override is set and zeroed first; the reply takes both margins and the active
  // state from it.
  WidescreenStatus st{};
  ws_fill_status(&st);
  reply_json(JsonFields().raw("{").i("id", id).flag("ok", true).i("override", ws_margin_override())
      .i("x_margin", st.x_margin).i("activation_margin", st.activation_margin).i("active", st.active).raw("}"));
}

DEBUG_HANDLER(ws_hud_mode) {
  // Any negative value is handled like a missing key; any positive one switches the rectangles on.
  const int tag_rects = arg_int(line, "tag_rects", -1);
  if (tag_rects < 0) return reply_error(id, "missing tag_rects (0|1)");
  ws_set_tag_rects(tag_rects != 0);
  reply_json(JsonFields().raw("{").i("id", id).flag("ok", true).i("tag_rects", ws_tag_rects() ? 1 : 0).raw("}"));
}

// Both keys are optional and independent: -1 leaves a switch as it is, 0 turns it off, any other
// value turns it on. Without keys the command only reports.
DEBUG_HANDLER(ws_nw) {
  const int on = arg_int(line, "on", -1), pc = arg_int(line, "projection_correction", -1);
  if (on != -1) host_set_native_wide(on != 0);
  if (pc != -1) gpu_set_projection_correction(pc != 0);
  uint64_t vertices = 0;
  // One call returns the switch as its result and the vertex count through the pointer.
  const int correction = gpu_get_projection_correction(&vertices);
  WidescreenStatus st{};
  ws_fill_status(&st);
  PgxpStats p{};
  pgxp_get_stats(&p);
  reply_json(JsonFields().raw("{").i("id", id).flag("ok", true).i("native_wide", host_get_native_wide())
      .i("mode", st.mode).i("nw_extra", st.nw_extra).i("projection_correction", correction)
      .u64("projection_vertices", vertices).u64("nclip_rescues", p.nclip_corrected)
      .u64("oversize_triangles", wide_triangle_recovery_count()).raw("}"));
}

DEBUG_HANDLER(ws_dome) {
  // The defaults make a bare command an action, not a query: it turns the dome on with 16:9.
  const int on = arg_int(line, "on", 1), num = arg_int(line, "num", 16), den = arg_int(line, "den", 9);
  gte_set_dome(on, num, den);
  // The reply echoes the request; the ratio in force is the GTE's (1:1 for a degenerate one).
  reply_json(JsonFields().raw("{").i("id", id).flag("ok", true).i("on", on != 0 ? 1 : 0).i("num", num).i("den", den)
      .raw("}"));
}

// Sets the threshold if "t" is given, then reports the depth statistics. Since reading them also
// resets them, every call, even one without "t", starts a new measuring interval, and sz_min,
// sz_max and the counts cover only the time since the previous reading.
DEBUG_HANDLER(ws_far_threshold) {
  const int t = arg_int(line, "t", kAbsent);
  if (t != kAbsent) gte_set_far_threshold(t);
  int32_t lo = 0, hi = 0;
  uint32_t n = 0, far = 0;
  gte_take_depth_stats(&lo, &hi, &n, &far);  // and resets them
  reply_json(JsonFields().raw("{").i("id", id).flag("ok", true).i("threshold", gte_get_far_threshold()).i("sz_min", lo)
      .i("sz_max", hi).u("sz_n", n).u("sz_far", far).raw("}"));
}

DEBUG_HANDLER(ws_dome_probe) {
  const int on = arg_int(line, "on", -1), thr = arg_int(line, "thr", -1);
  // A negative or missing "on" leaves the probe untouched and just reads it. An omitted "thr" is
  // passed on as -1.
  if (on >= 0) gte_set_dome_probe(on, thr);
  // Capacity of the three parallel arrays and the limit handed to the reader; one index describes
  // the same site in all of them.
  constexpr int kSlots = 48;
  uint32_t sites[kSlots], counts[kSlots];
  int32_t maxima[kSlots];
  const int n = gte_read_dome_probe(sites, counts, maxima, kSlots);
  // Only this index list is sorted, so the parallel arrays stay aligned. Counts 5, 9, 5 give the
  // order 1, 0, 2.
  int order[kSlots];
  for (int i = 0; i < n; ++i) order[i] = i;
  // Insertion sort on the count, largest first (equal counts keep their slot order).
  for (int i = 1; i < n; ++i)
    for (int j = i; j > 0 && counts[order[j]] > counts[order[j - 1]]; --j) std::swap(order[j], order[j - 1]);
  DebugText t(4096, 4016);
  // "n" is written before the loop and counts every site read, so it can exceed the number of
  // entries when the text fills up. As the list runs from the largest count down, the entries left
  // out are the least frequent.
  JsonFields(t.s).raw("{").i("id", id).flag("ok", true).i("n", n).list("funcs");
  for (int i = 0; i < n && !t.full(); ++i)
    JsonFields(t.s).add("%s{", i ? "," : "").hex("ra", sites[order[i]], 8).u("n", counts[order[i]])
        .i("max_sz", maxima[order[i]]).raw("}");
  // Added after the loop in either case, so a shortened list still closes its array and object.
  t.add("]}");
  reply_append(t.s.c_str());
}

DEBUG_HANDLER(ws_dbg_stretch) {
  const int mode = arg_int(line, "mode", -1), pct = arg_int(line, "pct", -1);
  int dbg_mode = 0;
  uint32_t lo = 0, hi = 0, clut = 0;
  // The setter takes all four values together, so the current ones are loaded first and only those
  // named in the request are replaced.
  ws_get_debug_classification(&dbg_mode, &lo, &hi, &clut);
  // Any given mode, 0 included, also switches the backdrop stretch on and sets its mode to 1,
  // replacing what ws_backdrop_stretch had set there.
  if (mode >= 0) {
    dbg_mode = mode;
    g_gpu_ws.backdrop_stretch_on = 1;
    g_gpu_ws.backdrop_stretch_mode = 1;
  }
  // This percentage is separate from backdrop_stretch_pct, which ws_backdrop_stretch sets.
  if (pct >= 0) g_gpu_ws.debug_stretch_pct = pct;
  // Shared scratch for the three keys; it is copied only when hex_key succeeds, so an absent key
  // keeps the loaded value.
  uint32_t v = 0;
  if (hex_key(line, "lo", 40, &v)) lo = v;
  if (hex_key(line, "hi", 40, &v)) hi = v;
  if (hex_key(line, "clut", 40, &v)) clut = v;
  ws_set_debug_classification(dbg_mode, lo, hi, clut);
  // Read back so that the reply shows what the layer holds, not what was asked for.
  ws_get_debug_classification(&dbg_mode, &lo, &hi, &clut);
  uint32_t matched = 0, tagged = 0;
  ws_match_counters(&matched, &tagged);
  reply_json(JsonFields().raw("{").i("id", id).flag("ok", true).i("mode", dbg_mode)
      .i("on", g_gpu_ws.backdrop_stretch_on ? 1 : 0).i("pct", g_gpu_ws.debug_stretch_pct).hex_lower("lo", lo, 8)
      .hex_lower("hi", hi, 8).hex_lower("clut", clut, 4).u("matched", matched).u("matched_tagged", tagged)
      .u("applied", ws_stretch_last_frame().applied).raw("}"));
}

DEBUG_HANDLER(ws_backdrop_stretch) {
  const int on = arg_int(line, "on", -1), pct = arg_int(line, "pct", -1), thresh = arg_int(line, "thresh", -1),
            mode = arg_int(line, "mode", -1);
  // In these four keys -1 means "leave as is" and so cannot be stored. "on" is reduced to 0 or 1;
  // the others are stored as given.
  if (on != -1) g_gpu_ws.backdrop_stretch_on = on != 0;
  if (pct != -1) g_gpu_ws.backdrop_stretch_pct = pct;
  if (thresh != -1) g_gpu_ws.backdrop_stretch_thresh = thresh;
  if (mode != -1) g_gpu_ws.backdrop_stretch_mode = mode;
  uint32_t src_lo = 0, src_hi = 0, bd_lo = 0, bd_hi = 0;
  ws_packet_source_range(&src_lo, &src_hi);
  ws_backdrop_source_range(&bd_lo, &bd_hi);
  // The draws of the last whole frame into a native-wide surface, as the back end counted them.
  const WsStretchFrame f = ws_stretch_last_frame();
  reply_json(JsonFields().raw("{").i("id", id).flag("ok", true).i("on", g_gpu_ws.backdrop_stretch_on ? 1 : 0)
      .i("pct", g_gpu_ws.backdrop_stretch_pct).i("thresh", g_gpu_ws.backdrop_stretch_thresh)
      .i("mode", g_gpu_ws.backdrop_stretch_mode).object("dbg").u("applied", f.applied).u("prims", f.prims)
      .i("wide_cur", ws_wide_output_active()).i("base", f.base).i("wide_w", ws_display_width_wide())
      .i("off", ws_extra_columns()).hex_lower("bd_lo", bd_lo, 8).hex_lower("bd_hi", bd_hi, 8)
      .hex_lower("src_lo", src_lo, 8).hex_lower("src_hi", src_hi, 8).raw("}}"));
}

DEBUG_HANDLER(ws_backdrop_margin) {
  // Needs kAbsent because -1 and -2 are margin modes of their own.
  const int m = arg_int(line, "m", kAbsent);
  if (m != kAbsent) ws_set_backdrop_margin(m);
  const int margin = ws_backdrop_edge();
  reply_json(JsonFields().raw("{").i("id", id).flag("ok", true).i("margin", margin).str("mode", margin_mode(margin))
      .raw("}"));
}

DEBUG_HANDLER(gl_ws_ablate) {
  const int mode = arg_int(line, "mode", -1);
  // Only -1 means query; other values, negative ones included, go to the back end.
  if (mode != -1) set_ws_ablate(mode);
  reply_json(JsonFields().raw("{").i("id", id).flag("ok", true).i("mode", gl_get_ws_ablate()).raw("}"));
}

DEBUG_HANDLER(gl_wide_fast) {
  const int on = arg_int(line, "on", -1);
  if (on != -1) set_wide_fast(on != 0);
  reply_json(JsonFields().raw("{").i("id", id).flag("ok", true).i("on", gl_get_wide_fast()).raw("}"));
}

DEBUG_HANDLER(display_aspect) {
  const int num = arg_int(line, "num", -1), den = arg_int(line, "den", -1);
  const int adaptive = arg_int(line, "adaptive", 0) != 0;
  // The sign tests come first because the casts would turn -1 into 4294967295; with a negative
  // term the host is not called at all. A zero term is left for the host to refuse.
  if (num < 0 || den < 0 || !host_set_display_aspect(unsigned(num), unsigned(den), adaptive))
    return reply_error(id, "invalid display aspect (4:3 or wider, terms 1..99)");
  reply_json(JsonFields().raw("{").i("id", id).flag("ok", true).i("num", num).i("den", den)
      .i("adaptive", adaptive ? 1 : 0).raw("}"));
}

DEBUG_HANDLER(window_size) {
  const int w = arg_int(line, "w", -1), h = arg_int(line, "h", -1);
  // Missing keys reach the host as -1, and its result alone decides. On success the reply repeats
  // the requested size; it is not measured from the window.
  if (!host_set_window_size(w, h)) return reply_error(id, "need a window and 64<=w,h<=16384");
  reply_json(JsonFields().raw("{").i("id", id).flag("ok", true).i("w", w).i("h", h).raw("}"));
}

DEBUG_HANDLER(dlq6_freshfix) {
  const int on = arg_int(line, "on", -1);
  if (on != -1) ws_set_bg2d_refill(on != 0);
  // The fix's consistency check needs the title's layer tables ([widescreen.bg2d]); without them
  // the command reports "not validated".
  (void)arg_int(line, "validate", 0);
  // Only "freshfix" is live state; the other three fields are constants.
  reply_json(JsonFields().raw("{").i("id", id).flag("ok", true).i("freshfix", ws_get_bg2d_refill() ? 1 : 0)
      .i("last_refill_cols", 0).i("validate_total", 0).i("validate_bad", -1).raw("}"));
}

namespace {
// Appends one named object with a leading comma, so the caller must already have written a field
// and must close the outer object itself. The last hit frame is a separate argument because the
// caller supplies it from another source than the counters.
void add_tag_counters(DebugText& t, const char* name, const WsTagCounters& c, uint32_t last_hit) {
  JsonFields(t.s).add(",\"%s\":{", name).u64("tag_calls", c.calls).u64("tag_rejected", c.rejected).u64("hit", c.hit)
      .u64("stale", c.stale).u64("guard_mismatch", c.guard_mismatch).u64("last_tag_frame", c.last_frames)
      .u64("last_hit_frame", last_hit).raw("}");
}
}  // namespace

// "hud": the sprite tags of the title's 2D drawing functions; "background": the packet tags of the
// mod interface and the per-site records.
DEBUG_HANDLER(ws_tag_stats) {
  (void)line;
  WsTagCounters sites{}, sprites{};
  // The site counters come first and the sprite counters second, the reverse of the order in the
  // reply.
  ws_tag_stats(&sites, &sprites);
  DebugText t(1024);
  JsonFields(t.s).raw("{").i("id", id).flag("ok", true).u("frame", ws_frame());
  add_tag_counters(t, "hud", sprites, 0);
  add_tag_counters(t, "background", sites, ws_site_record_stats().last_hit_frame);
  t.add("}");
  reply_append(t.s.c_str());
}

DEBUG_HANDLER(ws_aspect_cone_site) {
  uint32_t address = 0;
  // This error covers a missing key; an address that parses but has no configured site gets the
  // next one.
  if (!hex_key(line, "address", 32, &address)) return reply_error(id, "missing address");
  WsAspectConeSite s{};
  if (!ws_get_aspect_cone_site(address, &s)) return reply_error(id, "aspect-cone site not configured");
  const WsAspectConeOutcomes& o = s.outcomes;
  reply_json(JsonFields().raw("{").i("id", id).flag("ok", true).hex("address", s.address, 8).u64("calls", s.calls)
      .u64("identity_43", o.identity_43).u64("vanilla_keep", o.vanilla_keep).u64("visible_keep", o.visible_keep)
      .u64("guard_keep", o.guard_keep).u64("hysteresis_keep", o.hysteresis_keep).u64("outside_reject", o.outside_reject)
      .u64("queue_reject", o.queue_reject).raw("}"));
}

namespace {
// One report body written by `body` into a heap buffer, as {"id":..,"ok":true,<body>}.
void reply_body(int id, int (*body)(char*, size_t)) {
  constexpr size_t kSize = 256 * 1024;
  char* buf = static_cast<char*>(std::malloc(kSize));
  if (!buf) return reply_error(id, "alloc failed");
  // The body returns the length it wrote. That length decides on the comma and bounds the copy:
  // with 0 the reply is just {"id":5,"ok":true} for id 5.
  const int n = body(buf, kSize);
  reply_printf("{\"id\":%d,\"ok\":true%s%.*s}", id, n > 0 ? "," : "", n, buf);
  // Freed only after the reply is formatted, since the format reads straight from the buffer.
  std::free(buf);
}
}  // namespace

DEBUG_HANDLER(ws_backdrop_ring) {
  (void)line;
  // The report function must write bare fields without outer braces, because reply_body adds those
  // along with "id" and "ok".
  reply_body(id, ws_backdrop_ring_json);
}

DEBUG_HANDLER(ws_ui_groups) {
  (void)line;
  reply_body(id, ws_auto_ui_json);
}
