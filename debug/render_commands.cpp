// Render and quality switches of the renderers, and their working statistics.
//
// The OpenGL back end's quality settings go through its own setting operations: a changed
// dithering, blending or LOD setting flushes the pending batches first and pushes the new
// uniform, so it applies from the next primitive on. Every answer reads the setting where its
// owner keeps it: the presenter's FMV chroma filter and frame interpolation, the host's
// scanlines and the texture-pack session.
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "debug/debug_internal.h"
#include "debug/json_fields.h"
#include "debug/request.h"
#include "debug/server.h"
#include "gpu/renderer.h"
#include "hdtex/session.h"
#include "host/introspection.h"
#include "render_gl/gl_backend.h"
#include "render_gl/gl_draw.h"
#include "render_gl/gl_pgxp.h"
#include "render_gl/gl_post.h"
#include "render_gl/gl_present.h"
#include "render_gl/gl_programs.h"
#include "render_gl/gl_ring.h"
#include "render_gl/gl_settings.h"
#include "render_gl/gl_temporal.h"
#include "debug/vk_optional.h"

namespace {

// A decimal number after the quoted key and its colon; false when the key or the colon is absent.
bool number_key(const char* line, const char* key, double* out) {
  // The pattern holds both quotes, so a key never matches as part of a longer name. Keys must fit
  // the 64 bytes together with their quotes, or snprintf cuts the closing quote off.
  char quoted[64];
  std::snprintf(quoted, sizeof quoted, "\"%s\"", key);
  const char* at = std::strstr(line, quoted);
  if (!at) return false;
  const char* colon = std::strchr(at + std::strlen(quoted), ':');
  if (!colon) return false;
  char* end = nullptr;
  const double v = std::strtod(colon + 1, &end);
  // A text without a number, an infinity and a NaN all count as failure. The output is written
  // only on success, so the caller's preset value survives a missing or unusable number.
  if (end == colon + 1 || !std::isfinite(v)) return false;
  *out = v;
  return true;
}

// Any id other than the two tested here is reported as software.
const char* backend_name() {
  const int id = renderer_get_id();
  return id == kRendererOpenGL ? "opengl" : id == kRendererVulkan ? "vulkan" : "software";
}

}  // namespace

DEBUG_HANDLER(dithering) {
  const int mode = arg_int(line, "mode", -1);
  // -1 doubles as the mark of an absent key, here and for the other switches that default to it,
  // so a request without the key is a plain query. The reply reads the setting back after the call
  // instead of echoing the request.
  if (mode != -1) dithering(mode);
  reply_json(JsonFields().raw("{").i("id", id).flag("ok", true).i("mode", gl_get_dithering()).raw("}"));
}

// The OpenGL back end's bloom: an absent value is -1, which changes nothing. Pass timings have no
// producer, so "timed" and "gen_timed" stay 0; "reused" counts the passes skipped on generated
// frames, whose picture keeps the last bloom result.
DEBUG_HANDLER(bloom) {
  double strength = -1, threshold = -1;
  // The results can be ignored: a failed read leaves the -1 set above in place.
  number_key(line, "strength", &strength);
  number_key(line, "threshold", &threshold);
  BloomDebugReport r{};
  bloom_debug(&r, float(strength), float(threshold));
  reply_json(JsonFields().raw("{").i("id", id).flag("ok", true).fixed("strength", double(r.strength), 3)
      .fixed("threshold", double(r.threshold), 3).u64("passes", r.runs).i("timed", 0).json("us_mean", "0.0")
      .i("gen_timed", 0).json("gen_us_mean", "0.0").u64("reused", r.skipped_generated).raw("}"));
}

DEBUG_HANDLER(texture_filter) {
  const int mode = arg_int(line, "mode", -1);
  if (mode != -1) renderer_set_texture_filter(mode);
  reply_json(JsonFields().raw("{").i("id", id).flag("ok", true).i("mode", renderer_get_texture_filter()).raw("}"));
}

DEBUG_HANDLER(accurate_blending) {
  const int on = arg_int(line, "on", -1);
  // Both sides are reduced to on or off before comparing: with the setting at 1, a request for 5
  // changes nothing. Leaving out the call for an unchanged value spares a flush of the pending
  // batches.
  if (on != -1 && (on != 0) != (g_gl_quality.accurate != 0)) accurate_blending(on);
  reply_json(JsonFields().raw("{").i("id", id).flag("ok", true).i("on", g_gl_quality.accurate).raw("}"));
}

DEBUG_HANDLER(texture_lod) {
  const int mode = arg_int(line, "mode", -1);
  const int aniso = arg_int(line, "aniso", -1);
  if (mode != -1 || aniso != -1) {
    // Mode and anisotropy are applied together, so whichever key is absent takes its current
    // value. A request with only "aniso" keeps the LOD mode.
    const int new_mode = mode != -1 ? (mode != 0) : g_gl_quality.lod;
    // Clamped to 1..16: 0 becomes 1 and 40 becomes 16. The comparison below uses the clamped
    // value, so asking for 40 while 16 is set does nothing.
    const int new_aniso = aniso != -1 ? (aniso < 1 ? 1 : aniso > 16 ? 16 : aniso) : g_gl_quality.aniso;
    if (new_mode != g_gl_quality.lod || new_aniso != g_gl_quality.aniso) texture_lod(new_mode, new_aniso);
  }
  reply_json(JsonFields().raw("{").i("id", id).flag("ok", true).i("mode", g_gl_quality.lod)
      .i("aniso", g_gl_quality.aniso).raw("}"));
}

DEBUG_HANDLER(fmv_chroma) {
  const int on = arg_int(line, "on", -1);
  if (on != -1) fmv_chroma(on);
  reply_json(JsonFields().raw("{").i("id", id).flag("ok", true).i("on", g_glpres.fmv_chroma ? 1 : 0)
      .u64("frames", fmv_chroma_stats()).raw("}"));
}

DEBUG_HANDLER(post_aa) {
  const int mode = arg_int(line, "mode", -1);
  // Modes outside 0..2 select 0 rather than an error: 3 and -2 both give 0, while -1 leaves the
  // setting alone.
  if (mode != -1) post_aa(mode >= 0 && mode <= 2 ? unsigned(mode) : 0u);
  reply_json(JsonFields().raw("{").i("id", id).flag("ok", true).i("mode", get_post_aa()).u64("passes", post_aa_stats())
      .json("gpu_us", "0.0").raw("}"));
}

DEBUG_HANDLER(scanline) {
  const int on = arg_int(line, "on", -1);
  const int pct = arg_int(line, "pct", -1);
  // A percentage outside 0..100 is treated like an absent one. If "on" is absent too, nothing is
  // set and the handler only reports.
  if (on != -1 || (pct >= 0 && pct <= 100)) {
    float strength = 0.0f;
    // The setter takes both values at once, so the current on state is read first; a request with
    // only "pct" passes it back unchanged.
    const int now_on = host_get_scanlines(&strength);
    // host_set_scanlines keeps the strength for a value outside 0..1.
    host_set_scanlines(on != -1 ? on != 0 : now_on, pct >= 0 && pct <= 100 ? float(pct) / 100.0f : -1.0f);
  }
  float strength = 0.0f;
  const int scanlines = host_get_scanlines(&strength);
  // Rounding, not truncation: a strength of 0.299999 reports 30 rather than 29.
  reply_json(JsonFields().raw("{").i("id", id).flag("ok", true).i("scanlines", scanlines)
      .i("strength_pct", int(std::lround(strength * 100.0f))).raw("}"));
}

DEBUG_HANDLER(gl_texwin_batch) {
  const int on = arg_int(line, "on", -1);
  if (on != -1) set_texture_window_batching(on != 0);
  reply_json(JsonFields().raw("{").i("id", id).flag("ok", true).i("on", gl_get_texture_window_batching()).raw("}"));
}

DEBUG_HANDLER(batch_sites) {
  (void)line;
  DebugText t(8192, 8128);
  // The opening goes into t.s, the same string that the t.add calls below extend.
  JsonFields(t.s).raw("{").i("id", id).flag("ok", true);
  const char* names[2] = {"tex", "flat"};
  // Runs parallel to names: "tex" reads table 1 and "flat" table 0, so the two arrays must be
  // changed together.
  const int kinds[2] = {1, 0};
  for (int k = 0; k < 2; ++k) {
    t.add(",\"%s\":[", names[k]);
    // A null table skips the loop and leaves an empty array, so both keys are in the reply either
    // way.
    const GlFlushSiteEntry* table = gl_flush_site_table(kinds[k]);
    bool first = true;
    for (int i = 0; i < 128 && table && !t.full(); ++i) {
      // A zero site is an unused slot, not the end of the table, so the scan goes on. The comma
      // therefore depends on first and not on i: with slot 0 empty, slots holding 7 with count 3
      // and 9 with count 1 give [7,3],[9,1].
      if (!table[i].site) continue;
      t.add("%s[%u,%llu]", first ? "" : ",", table[i].site, (unsigned long long)table[i].count);
      first = false;
    }
    t.add("]");
  }
  t.add("}");
  reply_append(t.s.c_str());
}

DEBUG_HANDLER(gl_interp) {
  (void)line;
  uint32_t on = 0, suspended = 0, history = 0, flip = 0, period = 0;
  double host_hz = 0, target_hz = 0;
  uint64_t swaps = 0, captures = 0, duplicates = 0;
  // The state comes from two calls that fill separate outputs. All of them start at 0, and a
  // nonzero flip is what turns "source" from "vblank" into "flip".
  interpolation_diag(&on, &suspended, &history, &host_hz, &target_hz, &swaps);
  interpolation_source_diag(&flip, &period, &captures, &duplicates);
  reply_json(JsonFields().raw("{").i("id", id).flag("ok", true).i("enabled", gl_interpolation_enabled())
      .u("suspended", suspended).u("history", history).fixed("host_hz", host_hz, 3).fixed("target_hz", target_hz, 3)
      .u64("swaps", swaps).str("source", flip ? "flip" : "vblank").u("flip_period", period).u64("captures", captures)
      .u64("duplicates", duplicates).raw("}"));
}

DEBUG_HANDLER(render_thread) {
  (void)line;
  char fragment[4096];
  const int n = gl_ring_stats_json(fragment, sizeof fragment);
  if (n <= 0) return reply_json(JsonFields().raw("{").i("id", id).flag("ok", true).i("active", 0).raw("}"));
  // The fragment is a list of members without braces, so the comma and the closing brace are
  // supplied here. The test above keeps an empty fragment out, which would leave a dangling comma.
  reply_json(JsonFields().raw("{").i("id", id).flag("ok", true).add(",%s}", fragment));
}

DEBUG_HANDLER(hd_textures) {
  const int replacements = arg_int(line, "replacements", -1);
  const int dump = arg_int(line, "dump", -1);
  const int reload = arg_int(line, "reload", 0);
  HdDiagReport r{};
  // The state is read before any change because the checks need the root, and reopening the pack
  // needs the root and the current dump flag.
  hd_diag(&r);
  if (replacements != -1 || dump != -1 || reload != 0) {
    // Both ranges are checked before anything is touched; -1 passes because it stands for an
    // absent key.
    if (replacements < -1 || replacements > 1 || dump < -1 || dump > 1)
      return reply_error(id, "replacements and dump must be 0 or 1");
    if (!r.root || !*r.root) return reply_error(id, "no texture pack is configured; enable the mod and click Play");
    char message[512] = "";
    // Without "replacements" the open session is kept. The dump switch is set before the reload,
    // so a failed reload returns its error after that switch was already handed on.
    if (replacements == -1) {
      if (dump != -1) hd_set_dump(dump);
      if (reload != 0 && !hd_reload_pack(message, sizeof message)) return reply_error(id, message);
    } else {
      const std::string root = r.root;  // the session that holds it is replaced
      // Giving "replacements", even with its present value, opens the pack again from the same
      // root, and "reload" is not looked at. An absent "dump" passes on the current flag, so the
      // new session does not lose it.
      if (!hd_open_pack(root.c_str(), replacements, dump != -1 ? dump : int(r.dump), message, sizeof message))
        return reply_error(id, message);
    }
    // Read again so that the reply shows the state after the change, and because the strings in r
    // may belong to the session just replaced.
    hd_diag(&r);
  }
  std::unique_ptr<char[]> root(new char[8192]);
  std::unique_ptr<char[]> diagnostic(new char[4096]);
  // Text too long for its buffer is cut between whole escapes, so a long path arrives shortened
  // but still as a valid JSON string.
  json_escape_into(root.get(), 8192, r.root);
  json_escape_into(diagnostic.get(), 4096, r.diagnostic);
  using ull = unsigned long long;
  // Capacity for both escaped strings at full size plus 1024 for the fixed text and the counters.
  DebugText t(1024 + 8192 + 4096);
  t.add("{\"id\":%d,\"ok\":true,\"root\":\"", id);
  // Already escaped, so it is appended as it stands; escaping it again would double the
  // backslashes.
  t.s += root.get();
  t.add("\",\"active\":%s,\"replacements\":%s,\"dump\":%s,\"format\":%u,\"backend\":\"%s\","
        "\"replacement_backend_supported\":%s,\"replacement_count\":%llu,\"draw_queries\":%llu,"
        "\"matched_draws\":%llu,\"ready_draws\":%llu,\"applied_draws\":%llu,\"dumped_textures\":%llu,"
        "\"pending_dump_sources\":%llu,\"composition_hits\":%llu,\"composition_builds\":%llu,"
        "\"composition_pixels\":%llu,\"gl_uploads\":%llu,\"gl_evictions\":%llu,\"decoded_images\":%llu,"
        "\"decode_evictions\":%llu,\"decoded_bytes\":%llu,\"diagnostic\":\"",
        r.active ? "true" : "false", r.replacements ? "true" : "false", r.dump ? "true" : "false", r.format,
        backend_name(), renderer_get_id() == kRendererOpenGL ? "true" : "false", (ull)r.replacement_count,
        (ull)r.draw_queries, (ull)r.matched_draws, (ull)r.ready_draws, (ull)r.applied_draws, (ull)r.dumped_textures,
        (ull)r.pending_dump_sources, (ull)r.composition_hits, (ull)r.composition_builds, (ull)r.composition_pixels,
        (ull)r.gl_uploads, (ull)r.gl_evictions, (ull)r.decoded_images, (ull)r.decode_evictions, (ull)r.decoded_bytes);
  t.s += diagnostic.get();
  t.add("\"}");
  reply_append(t.s.c_str());
}

DEBUG_HANDLER(frame_perf) {
  (void)line;
  reply_error(id, "no frame_perf samples (GL timer queries unavailable, or no GL frames yet)");
}

DEBUG_HANDLER(vk_perf) {
  const int count = arg_int(line, "count", 60);
  std::unique_ptr<char[]> buf(new char[49152]);
  // Makes the test of buf[0] below well defined even if the call writes nothing.
  buf[0] = 0;
  // An absent count asks for 60 and a negative one for 256; 0 is passed on as given.
  const int n = vk_timing_json(buf.get(), 49152, count < 0 ? 256 : count);
  reply_json(JsonFields().raw("{").i("id", id).flag("ok", true).json("vk_perf", n > 0 && buf[0] ? buf.get() : "[]")
      .raw("}"));
}
