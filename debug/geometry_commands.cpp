// Precision geometry and GTE commands. The GTE registers are read from the current CPU context;
// the precision shadow (PGXP), geometry correction and the NCLIP re-tests are not built, so their
// switches read off, their shadow holds only the empty register slots, their rings are empty and
// the GTE keeps no recordings.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "core/cpu_context.h"
#include "debug/debug_internal.h"
#include "debug/request.h"
#include "debug/server.h"
#include "geometry/pgxp.h"
#include "gpu/gpu_introspect.h"

namespace {

constexpr uint32_t kGprSlots = 34, kGteSlots = 32;

}  // namespace

DEBUG_HANDLER(pgxp) {
  // Each switch given as 0 or 1 is set (-1 or absent keeps it); the reply is the tracker's state.
  auto set = [line](const char* key, void (*fn)(int)) {
    const int32_t v = arg_int(line, key, -1);
    if (v == 0 || v == 1) fn(v);
  };
  set("geometry", set_geometry_correction);
  set("texture", gpu_set_texture_correction);
  set("cpu_mode", pgxp_set_cpu_mode);
  set("position_fallback", pgxp_set_position_fallback);
  set("preserve_projection", pgxp_set_preserve_projection);
  set("culling", pgxp_set_culling);
  char tolerance[32];
  if (arg_str(line, "tolerance", tolerance, sizeof tolerance)) {
    char* end = nullptr;
    const float t = std::strtof(tolerance, &end);
    if (end != tolerance && t >= 0.0f && t < 1.0e6f) pgxp_set_tolerance(t);
  }
  reply_printf("{\"id\":%d,\"ok\":true,\"enabled\":%d,\"cpu_mode\":%d,\"tolerance\":%.3f,\"position_fallback\":%d,"
               "\"preserve_projection\":%d,\"culling\":%d,\"suppress\":0,\"active\":%d,\"depth_buffer\":0,"
               "\"depth_tris\":0,\"depth_clears\":0,\"seam_tris\":0,\"depth_clear_reasons\":{\"config\":0,\"area\":0,"
               "\"fill\":0,\"threshold\":0,\"present\":0}}",
               id, pgxp_get_enabled(), pgxp_get_cpu_mode(), double(pgxp_get_tolerance()), pgxp_get_position_fallback(),
               pgxp_get_preserve_projection(), pgxp_get_culling(), pgxp_get_active());
}

DEBUG_HANDLER(geom_correction) {
  (void)line;
  reply_printf("{\"id\":%d,\"ok\":true,\"geometry_correction\":0,\"texture_correction\":0,\"geometry_vertex_hits\":0,"
               "\"perspective_triangles\":0,\"texcorr\":{\"attempts\":0,\"armed\":0,\"no_correction\":0,\"no_source\":0,"
               "\"no_depth\":0},\"lookups\":0,\"miss_unrecorded\":0,\"miss_ambiguous\":0,\"pgxp\":{\"enabled\":0,"
               "\"cpu_mode\":0,\"tolerance\":0.000,\"position_fallback\":0,\"preserve_projection\":0,\"culling\":0,"
               "\"lookups\":0,\"dataflow_hit\":0,\"fallback_hit\":0,\"native\":0,\"value_mismatch\":0,\"trunc_reject\":0,"
               "\"tolerance_reject\":0,\"depth_only\":0,\"w_valid\":0,\"produced\":0,\"swc2_stores\":0,\"ppp_produced\":0,"
               "\"ppp_window_fallback\":0,\"tri_precise\":0,\"tri_mixed\":0,\"tri_native\":0,\"rect_bypass\":0,"
               "\"rect_partial\":0,\"nclip_precise\":0,\"nclip_disagree\":0,\"nclip_corrected\":0,\"word\":{\"lookups\":0,"
               "\"hit\":0,\"untracked\":0,\"mismatch\":0,\"partial\":0,\"no_z\":0}}}",
               id);
}

DEBUG_HANDLER(gte_state) {
  (void)line;
  const CpuContext* c = g_current_cpu_ctx;
  if (!c) return reply_error(id, "no cpu");
  DebugText t(2048);
  t.add("{\"id\":%d,\"ok\":true,\"gte_exec\":0,\"gte_ctrl\":[", id);
  for (int i = 0; i < 32; ++i) t.add("%s\"0x%08X\"", i ? "," : "", c->gte_ctrl[i]);
  t.add("],\"gte_data\":[");
  for (int i = 0; i < 32; ++i) t.add("%s\"0x%08X\"", i ? "," : "", c->gte_data[i]);
  t.add("]}");
  reply_append(t.s.c_str());
}

DEBUG_HANDLER(nclip_stats) {
  (void)arg_int(line, "reset", 0);
  (void)arg_int(line, "exact", -1);
  reply_printf("{\"id\":%d,\"ok\":true,\"enabled\":0,\"exact\":0,\"hits\":0,\"fallbacks\":0,\"disagreements\":0,"
               "\"funcs\":[],\"sites\":[]}",
               id);
}

DEBUG_HANDLER(pgxp_shadow) {
  char space[16] = "";
  arg_str(line, "space", space, sizeof space);
  const bool gpr = std::strcmp(space, "gpr") == 0, gte = std::strcmp(space, "gte") == 0;
  const int count = std::clamp(arg_int(line, "count", 1), 1, 256);
  DebugText t(28800, 28672);
  t.add("{\"id\":%d,\"ok\":true,\"slots\":[", id);
  if (gpr || gte) {
    // The register slots always exist; nothing records into them.
    const int index = arg_int(line, "index", 0);
    const int64_t slots = gpr ? kGprSlots : kGteSlots;
    int listed = 0;
    for (int64_t k = index; k >= 0 && k < slots && listed < count && !t.full(); ++k, ++listed)
      t.add("%s{\"key\":\"0x%08X\",\"live\":0,\"value\":\"0x00000000\",\"flags\":0,\"x16\":0,\"y16\":0,\"z\":0}",
            listed ? "," : "", uint32_t(k));
  }
  // Memory words have no slots while the shadow is off.
  t.add("]}");
  reply_append(t.s.c_str());
}

DEBUG_HANDLER(pgxp_store_ring) {
  (void)line;
  reply_error(id, "pgxp store ring not allocated (engine never armed)");
}

DEBUG_HANDLER(pgxp_tri_ring) {
  (void)arg_int(line, "count", 4096);
  reply_printf("{\"id\":%d,\"ok\":true,\"total\":0,\"count\":0,\"tris\":[]}", id);
}

DEBUG_HANDLER(pgxp_miss_ring) {
  (void)arg_int(line, "count", 256);
  reply_printf("{\"id\":%d,\"ok\":true,\"total\":0,\"entries\":[]}", id);
}

DEBUG_HANDLER(gte_latch_dump) {
  (void)line;
  reply_printf("{\"id\":%d,\"ok\":true,\"latch_total\":0,\"emitted\":0,\"entries\":[]}", id);
}

DEBUG_HANDLER(gte_frame_stats) {
  (void)line;
  reply_printf("{\"id\":%d,\"ok\":true,\"emitted\":0,\"frames\":[]}", id);
}

DEBUG_HANDLER(gte_intpl_dump) {
  const int offset = arg_int(line, "offset", 0);
  reply_printf("{\"id\":%d,\"ok\":true,\"total\":0,\"emitted\":0,\"offset\":%d,\"entries\":[]}", id,
               offset < 0 ? 0 : offset);
}

DEBUG_HANDLER(gte_ring_dump) {
  (void)line;
  reply_printf("{\"id\":%d,\"ok\":true,\"total\":0,\"emitted\":0,\"entries\":[]}", id);
}
