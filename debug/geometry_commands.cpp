// Precision geometry and GTE commands: the precision tracker's (PGXP) switches, statistics,
// shadow slots and rings, geometry and texture correction, the NCLIP re-test statistics, and the
// GTE registers of the current CPU context. The GTE keeps no recordings of its own.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "core/cpu_context.h"
#include "debug/debug_internal.h"
#include "debug/request.h"
#include "debug/server.h"
#include "geometry/pgxp.h"
#include "geometry/widescreen_frame.h"
#include "geometry/widescreen_mode.h"
#include "geometry/widescreen_perspective.h"
#include "geometry/widescreen_sites.h"
#include "gpu/gpu_introspect.h"
#include "render_gl/gl_pgxp.h"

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
  uint64_t far_fills = 0, clears = 0, seams = 0, reasons[5] = {};
  pgxp_render_stats(&far_fills, &clears, &seams);
  pgxp_depth_clear_reasons(reasons);
  reply_printf("{\"id\":%d,\"ok\":true,\"enabled\":%d,\"cpu_mode\":%d,\"tolerance\":%.3f,\"position_fallback\":%d,"
               "\"preserve_projection\":%d,\"culling\":%d,\"suppress\":%d,\"active\":%d,\"depth_buffer\":%d,"
               "\"depth_tris\":%llu,\"depth_clears\":%llu,\"seam_tris\":%llu,\"depth_clear_reasons\":{\"config\":%llu,"
               "\"area\":%llu,\"fill\":%llu,\"threshold\":%llu,\"present\":%llu}}",
               id, pgxp_get_enabled(), pgxp_get_cpu_mode(), double(pgxp_get_tolerance()), pgxp_get_position_fallback(),
               pgxp_get_preserve_projection(), pgxp_get_culling(), pgxp_get_hold() ? 1 : 0, pgxp_get_active(),
               gl_get_pgxp_depth() ? 1 : 0, (unsigned long long)far_fills, (unsigned long long)clears,
               (unsigned long long)seams, (unsigned long long)reasons[0], (unsigned long long)reasons[1],
               (unsigned long long)reasons[2], (unsigned long long)reasons[3], (unsigned long long)reasons[4]);
}

DEBUG_HANDLER(geom_correction) {
  (void)line;
  uint32_t lookups = 0, hits = 0, unrecorded = 0, ambiguous = 0;
  screen_table_stats(&lookups, &hits, &unrecorded, &ambiguous);
  const TexCorrectionStats tc = ws_texcorr_stats();
  PgxpStats p{};
  pgxp_get_stats(&p);
  const uint64_t* v = &p.lookups;
  DebugText t(4096);
  t.add("{\"id\":%d,\"ok\":true,\"geometry_correction\":%d,\"texture_correction\":%d,\"geometry_vertex_hits\":%u,"
        "\"perspective_triangles\":%u,\"texcorr\":{\"attempts\":%llu,\"armed\":%llu,\"no_correction\":%llu,"
        "\"no_source\":%llu,\"no_depth\":%llu},\"lookups\":%u,\"miss_unrecorded\":%u,\"miss_ambiguous\":%u,"
        "\"pgxp\":{\"enabled\":%d,\"cpu_mode\":%d,\"tolerance\":%.3f,\"position_fallback\":%d,\"preserve_projection\":%d,"
        "\"culling\":%d",
        id, get_geometry_correction() ? 1 : 0, gpu_get_texture_correction() ? 1 : 0, hits,
        gpu_perspective_weight_sets(), (unsigned long long)tc.attempts, (unsigned long long)tc.armed,
        (unsigned long long)tc.no_correction, (unsigned long long)tc.no_source, (unsigned long long)tc.no_depth, lookups, unrecorded, ambiguous,
        pgxp_get_enabled(), pgxp_get_cpu_mode(), double(pgxp_get_tolerance()), pgxp_get_position_fallback(),
        pgxp_get_preserve_projection(), pgxp_get_culling());
  // The 21 counters of the tracker, then the six of the word consistency test, in record order.
  static const char* const kNames[] = {"lookups", "dataflow_hit", "fallback_hit", "native", "value_mismatch",
                                       "trunc_reject", "tolerance_reject", "depth_only", "w_valid", "produced",
                                       "swc2_stores", "ppp_produced", "ppp_window_fallback", "tri_precise",
                                       "tri_mixed", "tri_native", "rect_bypass", "rect_partial", "nclip_precise",
                                       "nclip_disagree", "nclip_corrected"};
  static const char* const kWord[] = {"lookups", "hit", "untracked", "mismatch", "partial", "no_z"};
  for (int i = 0; i < 21; ++i) t.add(",\"%s\":%llu", kNames[i], (unsigned long long)v[i]);
  t.add(",\"word\":{");
  for (int i = 0; i < 6; ++i) t.add("%s\"%s\":%llu", i ? "," : "", kWord[i], (unsigned long long)v[21 + i]);
  t.add("}}}");
  reply_append(t.s.c_str());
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

namespace {
void add_nclip_rows(DebugText& t, const char* name, const NclipSiteRecord* rows, int n) {
  t.add(",\"%s\":[", name);
  for (int i = 0; i < n; ++i)
    t.add("%s[\"0x%08X\",%u,%u,%u,%u]", i ? "," : "", rows[i].site, rows[i].count, rows[i].third, rows[i].fourth,
          rows[i].frame);
  t.add("]");
}
}  // namespace

DEBUG_HANDLER(nclip_stats) {
  const int reset = arg_int(line, "reset", 0), exact = arg_int(line, "exact", -1);
  constexpr int kRows = 256;
  std::unique_ptr<NclipSiteRecord[]> funcs(new (std::nothrow) NclipSiteRecord[kRows]);
  std::unique_ptr<NclipSiteRecord[]> sites(new (std::nothrow) NclipSiteRecord[kRows]);
  if (!funcs || !sites) return reply_error(id, "alloc failed");
  uint64_t hits = 0, fallbacks = 0, disagreements = 0;
  nclip_get_counters(&hits, &fallbacks, &disagreements);
  const int nf = nclip_read_sites(funcs.get(), kRows), ns = nclip_read_hook_sites(sites.get(), kRows);
  const int enabled = ws_precise_nclip() && ws_mode() != 0 && !ws_decide() ? 1 : 0;
  DebugText t(size_t(nf + ns) * 72 + 256);
  t.add("{\"id\":%d,\"ok\":true,\"enabled\":%d,\"exact\":%d,\"hits\":%llu,\"fallbacks\":%llu,\"disagreements\":%llu", id,
        enabled, nclip_get_exact() ? 1 : 0, (unsigned long long)hits, (unsigned long long)fallbacks,
        (unsigned long long)disagreements);
  add_nclip_rows(t, "funcs", funcs.get(), nf);
  add_nclip_rows(t, "sites", sites.get(), ns);
  t.add("}");
  // The reply shows the state before the reset or the change.
  if (reset) nclip_reset_sites();
  if (exact >= 0) nclip_set_exact(exact);
  reply_append(t.s.c_str());
}

DEBUG_HANDLER(pgxp_shadow) {
  char space[16] = "";
  arg_str(line, "space", space, sizeof space);
  const bool gpr = std::strcmp(space, "gpr") == 0, gte = std::strcmp(space, "gte") == 0;
  const int count = std::clamp(arg_int(line, "count", 1), 1, 256);
  const int kind = gpr ? 1 : gte ? 2 : 0;
  uint32_t key = 0;
  if (kind) {
    const int index = arg_int(line, "index", 0);
    if (index < 0) key = 0xFFFFFFFFu;  // no slot
    else key = uint32_t(index);
  } else {
    arg_hex(line, "addr", 32, &key);
  }
  DebugText t(28800, 28671);
  t.add("{\"id\":%d,\"ok\":true,\"slots\":[", id);
  PgxpPeek pk{};
  for (int listed = 0; listed < count && !t.full() && pgxp_peek(kind, key, &pk); ++listed, key += kind ? 1 : 4)
    t.add("%s{\"key\":\"0x%08X\",\"live\":%d,\"value\":\"0x%08X\",\"flags\":%u,\"x16\":%d,\"y16\":%d,\"z\":%u}",
          listed ? "," : "", key, pk.live, pk.value, unsigned(pk.flags), pk.x16, pk.y16, unsigned(pk.z));
  t.add("]}");
  reply_append(t.s.c_str());
}

DEBUG_HANDLER(pgxp_store_ring) {
  const PgxpRingView v = pgxp_store_ring_view();
  if (!v.base) return reply_error(id, "pgxp store ring not allocated (engine never armed)");
  uint32_t lo = 0, hi = 0xFFFFFFFFu, pc = 0;
  arg_hex(line, "addr_lo", 32, &lo);
  arg_hex(line, "addr_hi", 32, &hi);
  const bool want_pc = arg_hex(line, "pc", 32, &pc);
  const int frame = arg_int(line, "frame", -1);
  const int count = std::clamp(arg_int(line, "count", 1024), 1, 65536);
  const auto* ring = static_cast<const PgxpStoreTrace*>(v.base);
  const uint64_t kept = std::min<uint64_t>(v.count, v.capacity);
  std::vector<uint64_t> picked;
  for (uint64_t i = 0; i < kept && picked.size() < size_t(count); ++i) {
    const uint64_t seq = v.count - 1 - i;
    const PgxpStoreTrace& e = ring[seq % v.capacity];
    if (e.a < lo || e.a >= hi || (want_pc && e.pc != pc) || (frame >= 0 && e.f != uint32_t(frame))) continue;
    picked.push_back(seq);
  }
  DebugText t(size_t(count) * 200 + 256);
  t.add("{\"id\":%d,\"ok\":true,\"total\":%llu,\"count\":%zu,\"stores\":[", id, (unsigned long long)v.count,
        picked.size());
  for (size_t i = 0; i < picked.size(); ++i) {
    const PgxpStoreTrace& e = ring[picked[picked.size() - 1 - i] % v.capacity];
    t.add("%s{\"seq\":%llu,\"f\":%u,\"pc\":\"0x%08X\",\"a\":\"0x%08X\",\"v\":\"0x%08X\",\"op\":\"0x%02X\",\"reg\":%u,"
          "\"src_live\":%u,\"src_flags\":%u,\"dst_flags\":%u,\"x16\":%d,\"y16\":%d}",
          i ? "," : "", (unsigned long long)e.seq, e.f, e.pc, e.a, e.v, unsigned(e.op), unsigned(e.reg),
          unsigned(e.src_live), unsigned(e.src_flags), unsigned(e.dst_flags), e.x16, e.y16);
  }
  t.add("]}");
  reply_append(t.s.c_str());
}

namespace {
// One triangle record as the widescreen polygon path lays it out (gpu/ws_place.cpp).
struct TriView {
  int32_t x16[3], y16[3];
  uint16_t z[3];
  uint8_t op;
  uint32_t frame, address, word[3];
  uint8_t info[3];
};
TriView tri_view(const PgxpTriRecord& r) {
  TriView v{};
  const uint8_t* d = r.data;
  for (int k = 0; k < 3; ++k, d += 10) {
    std::memcpy(&v.x16[k], d, 4);
    std::memcpy(&v.y16[k], d + 4, 4);
    std::memcpy(&v.z[k], d + 8, 2);
  }
  v.op = *d++;
  std::memcpy(&v.frame, d, 4);
  std::memcpy(&v.address, d + 4, 4);
  d += 8;
  for (int k = 0; k < 3; ++k, d += 4) std::memcpy(&v.word[k], d, 4);
  for (int k = 0; k < 3; ++k) v.info[k] = *d++;
  return v;
}
int sign11(uint32_t v) { return int(int32_t(v << 21) >> 21); }
}  // namespace

DEBUG_HANDLER(pgxp_tri_ring) {
  const PgxpRingView v = pgxp_tri_ring_view();
  const int frame = arg_int(line, "frame", -1), pass = arg_int(line, "pass", -1);
  const bool rect = std::strstr(line, "\"x0\"") != nullptr;
  const int x0 = arg_int(line, "x0", -2048), y0 = arg_int(line, "y0", -2048), x1 = arg_int(line, "x1", 2047),
            y1 = arg_int(line, "y1", 2047);
  const int count = std::clamp(arg_int(line, "count", 4096), 1, 16384);
  const auto* ring = static_cast<const PgxpTriRecord*>(v.base);
  const uint64_t kept = ring ? std::min<uint64_t>(v.count, v.capacity) : 0;
  std::vector<uint64_t> picked;
  for (uint64_t i = 0; i < kept && picked.size() < size_t(count); ++i) {
    const uint64_t seq = v.count - 1 - i;
    const PgxpTriRecord& r = ring[seq % v.capacity];
    const TriView tv = tri_view(r);
    if ((frame >= 0 && tv.frame != uint32_t(frame)) || (pass >= 0 && r.pass != uint32_t(pass))) continue;
    if (rect) {
      bool touch = false;
      for (int k = 0; k < 3 && !touch; ++k) {
        const int x = sign11(tv.word[k]), y = sign11(tv.word[k] >> 16);
        touch = x >= x0 && x <= x1 && y >= y0 && y <= y1;
      }
      if (!touch) continue;
    }
    picked.push_back(seq);
  }
  DebugText t(size_t(count) * 400 + 256);
  t.add("{\"id\":%d,\"ok\":true,\"total\":%llu,\"count\":%zu,\"tris\":[", id, (unsigned long long)v.count, picked.size());
  for (size_t i = 0; i < picked.size(); ++i) {
    const PgxpTriRecord& r = ring[picked[picked.size() - 1 - i] % v.capacity];
    const TriView tv = tri_view(r);
    t.add("%s{\"seq\":%llu,\"f\":%u,\"a\":\"0x%08X\",\"op\":\"0x%02X\",\"pass\":%u,\"v\":[", i ? "," : "",
          (unsigned long long)r.seq, tv.frame, tv.address, unsigned(tv.op), unsigned(r.pass));
    for (int k = 0; k < 3; ++k)
      t.add("%s[%u,\"0x%08X\",%d,%d,%d,%d,%u,%u]", k ? "," : "", unsigned(tv.info[k] & 15), tv.word[k],
            sign11(tv.word[k]), sign11(tv.word[k] >> 16), tv.x16[k], tv.y16[k], unsigned((tv.info[k] >> 4) & 3),
            unsigned((tv.info[k] >> 6) & 1));
    t.add("]}");
  }
  t.add("]}");
  reply_append(t.s.c_str());
}

DEBUG_HANDLER(pgxp_miss_ring) {
  const PgxpRingView v = pgxp_miss_ring_view();
  const int count = arg_int(line, "count", 256);
  const auto* ring = static_cast<const PgxpMissEntry*>(v.base);
  const uint64_t n = count <= 0 || !ring ? 0 : std::min<uint64_t>({uint64_t(count), v.count, v.capacity});
  DebugText t(size_t(n) * 160 + 256);
  t.add("{\"id\":%d,\"ok\":true,\"total\":%llu,\"entries\":[", id, (unsigned long long)v.count);
  for (uint64_t i = 0; i < n; ++i) {
    const PgxpMissEntry& e = ring[(v.count - n + i) % v.capacity];
    t.add("%s{\"seq\":%llu,\"addr\":\"0x%08X\",\"packet\":\"0x%08X\",\"shadow\":\"0x%08X\",\"flags\":%u,\"live\":%u,"
          "\"reason\":\"%s\"}",
          i ? "," : "", (unsigned long long)e.seq, e.addr, e.packet, e.shadow, unsigned(e.flags), unsigned(e.live),
          pgxp_miss_reason_name(e.reason));
  }
  t.add("]}");
  reply_append(t.s.c_str());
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
