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
#include "debug/json_fields.h"
#include "debug/request.h"
#include "debug/server.h"
#include "geometry/pgxp.h"
#include "geometry/widescreen_frame.h"
#include "geometry/widescreen_mode.h"
#include "geometry/widescreen_perspective.h"
#include "geometry/widescreen_sites.h"
#include "gpu/gpu_introspect.h"
#include "render_gl/gl_pgxp.h"

// Reads the request line's fields, fetches tracker, NCLIP or GTE state through getter calls and
// sends it back as one JSON object carrying the request id. Settings are changed in two handlers
// with opposite order: pgxp applies its switches first, so the reply shows the new state, while
// nclip_stats builds its text first and then resets or switches. The store and triangle rings
// share one scheme: walk back from the newest record, collect the sequence numbers that match,
// then print them oldest first. The four handlers at the end answer with constant empty lists, so
// a client that asks for these recordings still gets a well-formed reply.
DEBUG_HANDLER(pgxp) {
  // Each switch given as 0 or 1 is set (-1 or absent keeps it); the reply is the tracker's state.
  auto set = [line](const char* key, void (*fn)(int)) {
    // Values other than 0 and 1 are ignored without an error, so a request with "culling":2 leaves
    // culling as it was and still gets a normal reply.
    const int32_t v = arg_int(line, key, -1);
    if (v == 0 || v == 1) fn(v);
  };
  set("geometry", set_geometry_correction);
  set("texture", gpu_set_texture_correction);
  set("cpu_mode", pgxp_set_cpu_mode);
  set("position_fallback", pgxp_set_position_fallback);
  set("preserve_projection", pgxp_set_preserve_projection);
  set("culling", pgxp_set_culling);
  // The tolerance is read as text and parsed here. Text without a leading number leaves end at the
  // start and is dropped, and so is a value outside 0 up to, but not including, 1000000. NaN fails
  // both comparisons, so it never reaches the tracker.
  char tolerance[32];
  if (arg_str(line, "tolerance", tolerance, sizeof tolerance)) {
    char* end = nullptr;
    const float t = std::strtof(tolerance, &end);
    if (end != tolerance && t >= 0.0f && t < 1.0e6f) pgxp_set_tolerance(t);
  }
  // The five reasons are matched by position: index 0 is reported as config, 1 as area, 2 as fill,
  // 3 as threshold and 4 as present. A change of order on the tracker's side has to be followed in
  // the reply below.
  uint64_t far_fills = 0, clears = 0, seams = 0, reasons[5] = {};
  pgxp_render_stats(&far_fills, &clears, &seams);
  pgxp_depth_clear_reasons(reasons);
  reply_json(JsonFields().raw("{").i("id", id).flag("ok", true).i("enabled", pgxp_get_enabled())
      .i("cpu_mode", pgxp_get_cpu_mode()).fixed("tolerance", double(pgxp_get_tolerance()), 3)
      .i("position_fallback", pgxp_get_position_fallback()).i("preserve_projection", pgxp_get_preserve_projection())
      .i("culling", pgxp_get_culling()).i("suppress", pgxp_get_hold() ? 1 : 0).i("active", pgxp_get_active())
      .i("depth_buffer", gl_get_pgxp_depth() ? 1 : 0).u64("depth_tris", far_fills).u64("depth_clears", clears)
      .u64("seam_tris", seams).object("depth_clear_reasons").u64("config", reasons[0]).u64("area", reasons[1])
      .u64("fill", reasons[2]).u64("threshold", reasons[3]).u64("present", reasons[4]).raw("}}"));
}

// Gathers four sources into one reply: the screen table's lookups, the texture correction
// counters, the tracker's switches and the tracker's counters. The "pgxp" object is left open by
// the long chain so that the two loops can add the counters to it.
DEBUG_HANDLER(geom_correction) {
  (void)line;
  uint32_t lookups = 0, hits = 0, unrecorded = 0, ambiguous = 0;
  screen_table_stats(&lookups, &hits, &unrecorded, &ambiguous);
  const TexCorrectionStats tc = ws_texcorr_stats();
  PgxpStats p{};
  pgxp_get_stats(&p);
  // The counters are read as a flat run of 64-bit values that begins at lookups. Names and values
  // meet by index alone, so a counter added to or moved within PgxpStats needs the same change in
  // kNames or kWord.
  const uint64_t* v = &p.lookups;
  DebugText t(4096);
  JsonFields(t.s).raw("{").i("id", id).flag("ok", true).i("geometry_correction", get_geometry_correction() ? 1 : 0)
      .i("texture_correction", gpu_get_texture_correction() ? 1 : 0).u("geometry_vertex_hits", hits)
      .u("perspective_triangles", gpu_perspective_weight_sets()).object("texcorr").u64("attempts", tc.attempts)
      .u64("armed", tc.armed).u64("no_correction", tc.no_correction).u64("no_source", tc.no_source)
      .u64("no_depth", tc.no_depth).raw("}").u("lookups", lookups).u("miss_unrecorded", unrecorded)
      .u("miss_ambiguous", ambiguous).object("pgxp").i("enabled", pgxp_get_enabled()).i("cpu_mode", pgxp_get_cpu_mode())
      .fixed("tolerance", double(pgxp_get_tolerance()), 3).i("position_fallback", pgxp_get_position_fallback())
      .i("preserve_projection", pgxp_get_preserve_projection()).i("culling", pgxp_get_culling());
  // The 21 counters of the tracker, then the six of the word consistency test, in record order.
  static const char* const kNames[] = {"lookups", "dataflow_hit", "fallback_hit", "native", "value_mismatch",
                                       "trunc_reject", "tolerance_reject", "depth_only", "w_valid", "produced",
                                       "swc2_stores", "ppp_produced", "ppp_window_fallback", "tri_precise",
                                       "tri_mixed", "tri_native", "rect_bypass", "rect_partial", "nclip_precise",
                                       "nclip_disagree", "nclip_corrected"};
  // Values 21 to 26 belong to these names: "lookups" here is v[21] and "no_z" is v[26]. The names
  // may repeat those of the first table because they go into a nested object of their own.
  static const char* const kWord[] = {"lookups", "hit", "untracked", "mismatch", "partial", "no_z"};
  for (int i = 0; i < 21; ++i) t.add(",\"%s\":%llu", kNames[i], (unsigned long long)v[i]);
  JsonFields(t.s).object("word");
  for (int i = 0; i < 6; ++i) t.add("%s\"%s\":%llu", i ? "," : "", kWord[i], (unsigned long long)v[21 + i]);
  // Closes "word", "pgxp" and the reply, in that order.
  t.add("}}}");
  reply_append(t.s.c_str());
}

// Prints the 32 control and 32 data words of the current context as hex strings, straight from the
// stored registers. "gte_exec" is a constant 0 here. Before a CPU context is set the command
// replies with an error instead of reading through null.
DEBUG_HANDLER(gte_state) {
  (void)line;
  const CpuContext* c = g_current_cpu_ctx;
  if (!c) return reply_error(id, "no cpu");
  DebugText t(2048);
  JsonFields(t.s).raw("{").i("id", id).flag("ok", true).i("gte_exec", 0).list("gte_ctrl");
  for (int i = 0; i < 32; ++i) t.add("%s\"0x%08X\"", i ? "," : "", c->gte_ctrl[i]);
  JsonFields(t.s).raw("]").list("gte_data");
  for (int i = 0; i < 32; ++i) t.add("%s\"0x%08X\"", i ? "," : "", c->gte_data[i]);
  t.add("]}");
  reply_append(t.s.c_str());
}

namespace {
// Writes one named array in which a row is itself an array: site, count, third, fourth, frame. The
// text starts with a comma, so another member has to stand before it in the object.
void add_nclip_rows(DebugText& t, const char* name, const NclipSiteRecord* rows, int n) {
  t.add(",\"%s\":[", name);
  for (int i = 0; i < n; ++i)
    t.add("%s[\"0x%08X\",%u,%u,%u,%u]", i ? "," : "", rows[i].site, rows[i].count, rows[i].third, rows[i].fourth,
          rows[i].frame);
  t.add("]");
}
}  // namespace

// Reports the NCLIP counters and two site tables, then applies the requested reset or mode change.
// A client that wants to see the effect of "reset" or "exact" has to send a second request.
DEBUG_HANDLER(nclip_stats) {
  // Any non-zero "reset" clears the sites. For "exact" a negative value, or none, keeps the
  // current mode.
  const int reset = arg_int(line, "reset", 0), exact = arg_int(line, "exact", -1);
  constexpr int kRows = 256;
  // Both tables are taken from the heap without exceptions, so a failed allocation becomes an
  // error reply. The unique_ptr owners release them on each return path.
  std::unique_ptr<NclipSiteRecord[]> funcs(new (std::nothrow) NclipSiteRecord[kRows]);
  std::unique_ptr<NclipSiteRecord[]> sites(new (std::nothrow) NclipSiteRecord[kRows]);
  if (!funcs || !sites) return reply_error(id, "alloc failed");
  uint64_t hits = 0, fallbacks = 0, disagreements = 0;
  nclip_get_counters(&hits, &fallbacks, &disagreements);
  const int nf = nclip_read_sites(funcs.get(), kRows), ns = nclip_read_hook_sites(sites.get(), kRows);
  // Reports whether the precise test is in effect, not just switched on: a widescreen mode must be
  // set and ws_decide() must return zero as well.
  const int enabled = ws_precise_nclip() && ws_mode() != 0 && !ws_decide() ? 1 : 0;
  // A row takes at most 59 characters: comma, brackets, a 12-character site and four numbers of up
  // to ten digits with their commas. 72 per row leaves slack, and the 256 cover the fields around
  // the tables; two full tables ask for 512 * 72 + 256 = 37120.
  DebugText t(size_t(nf + ns) * 72 + 256);
  JsonFields(t.s).raw("{").i("id", id).flag("ok", true).i("enabled", enabled).i("exact", nclip_get_exact() ? 1 : 0)
      .u64("hits", hits).u64("fallbacks", fallbacks).u64("disagreements", disagreements);
  add_nclip_rows(t, "funcs", funcs.get(), nf);
  add_nclip_rows(t, "sites", sites.get(), ns);
  t.add("}");
  // The reply shows the state before the reset or the change.
  if (reset) nclip_reset_sites();
  // The number is handed on unchanged, so 0 switches the exact mode off and a positive value is
  // passed as given.
  if (exact >= 0) nclip_set_exact(exact);
  reply_append(t.s.c_str());
}

// Lists consecutive shadow slots from one of three spaces: "gpr", "gte", or memory for any other
// or missing name. Registers are addressed by "index" and memory by "addr".
DEBUG_HANDLER(pgxp_shadow) {
  char space[16] = "";
  arg_str(line, "space", space, sizeof space);
  const bool gpr = std::strcmp(space, "gpr") == 0, gte = std::strcmp(space, "gte") == 0;
  const int count = std::clamp(arg_int(line, "count", 1), 1, 256);
  const int kind = gpr ? 1 : gte ? 2 : 0;
  uint32_t key = 0;
  // A negative index must not wrap to a real register, so it is turned into the highest key. The
  // loop below ends at the first key pgxp_peek refuses, which then gives an empty list.
  if (kind) {
    const int index = arg_int(line, "index", 0);
    if (index < 0) key = 0xFFFFFFFFu;  // no slot
    else key = uint32_t(index);
  } else {
    arg_hex(line, "addr", 32, &key);
  }
  DebugText t(28800, 28671);
  JsonFields(t.s).raw("{").i("id", id).flag("ok", true).list("slots");
  PgxpPeek pk{};
  // Keys step by 1 for registers and by 4 for memory words: addr 0x80010000 with count 3 asks for
  // 0x80010000, 0x80010004 and 0x80010008. The list can be shorter than count, because it also
  // ends when a peek fails or the text is full.
  for (int listed = 0; listed < count && !t.full() && pgxp_peek(kind, key, &pk); ++listed, key += kind ? 1 : 4)
    JsonFields(t.s).add("%s{", listed ? "," : "").hex("key", key, 8).i("live", pk.live).hex("value", pk.value, 8)
        .u("flags", unsigned(pk.flags)).i("x16", pk.x16).i("y16", pk.y16).u("z", unsigned(pk.z)).raw("}");
  t.add("]}");
  reply_append(t.s.c_str());
}

// Returns the newest "count" stores that pass the filters, in the order they happened. Filters
// combine with AND, and one that is not given lets its field through.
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
  // v.count is the running total and v.capacity the number of slots, so the smaller one is how
  // many records can still be read. It also keeps the modulo below from running on an empty ring.
  const uint64_t kept = std::min<uint64_t>(v.count, v.capacity);
  std::vector<uint64_t> picked;
  for (uint64_t i = 0; i < kept && picked.size() < size_t(count); ++i) {
    // With 10 stores in 8 slots, kept is 8 and seq runs from 9 down to 2, in slots 1, 0, 7 and on
    // down to 2. Stores 0 and 1 have been overwritten.
    const uint64_t seq = v.count - 1 - i;
    const PgxpStoreTrace& e = ring[seq % v.capacity];
    // The address range is half open: addr_lo 0x1000 with addr_hi 0x1004 matches 0x1000 to 0x1003.
    // The frame is compared as unsigned only after the sign check, so -1 stays "any frame".
    if (e.a < lo || e.a >= hi || (want_pc && e.pc != pc) || (frame >= 0 && e.f != uint32_t(frame))) continue;
    picked.push_back(seq);
  }
  DebugText t(size_t(count) * 200 + 256);
  JsonFields(t.s).raw("{").i("id", id).flag("ok", true).u64("total", v.count).u64("count", picked.size())
      .list("stores");
  for (size_t i = 0; i < picked.size(); ++i) {
    // picked runs from newest to oldest; indexing it from its end restores the order of recording.
    const PgxpStoreTrace& e = ring[picked[picked.size() - 1 - i] % v.capacity];
    JsonFields(t.s).add("%s{", i ? "," : "").u64("seq", e.seq).u("f", e.f).hex("pc", e.pc, 8).hex("a", e.a, 8)
        .hex("v", e.v, 8).hex("op", unsigned(e.op), 2).u("reg", unsigned(e.reg)).u("src_live", unsigned(e.src_live))
        .u("src_flags", unsigned(e.src_flags)).u("dst_flags", unsigned(e.dst_flags)).i("x16", e.x16).i("y16", e.y16)
        .raw("}");
  }
  t.add("]}");
  reply_append(t.s.c_str());
}

namespace {
// One triangle record as the widescreen polygon path lays it out (gpu/ws_place.cpp).
struct TriView {
  // The fields are in the order in which the record stores them, but the record interleaves x16,
  // y16 and z by vertex, so the struct cannot be copied over it in one piece.
  int32_t x16[3], y16[3];
  uint16_t z[3];
  uint8_t op;
  uint32_t frame, address, word[3];
  uint8_t info[3];
};
// Unpacks the byte record. Three vertices of 10 bytes fill offsets 0 to 29, op is byte 30, frame
// starts at 31, address at 35, the three words at 39 and the info bytes at 51, for 54 bytes in
// total. Most of the wide fields sit at unaligned offsets, hence memcpy instead of pointer casts.
// A change in the writer's layout has to be mirrored here.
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
// Sign-extends the low 11 bits and drops the rest: 0x3FF gives 1023, 0x400 gives -1024 and 0x7FF
// gives -1. Because higher bits fall away, a packed word can be passed without masking.
int sign11(uint32_t v) { return int(int32_t(v << 21) >> 21); }
}  // namespace

// Works like the store ring command with filters for frame, pass and screen rectangle. A ring that
// is not allocated gives an empty list here, not an error.
DEBUG_HANDLER(pgxp_tri_ring) {
  const PgxpRingView v = pgxp_tri_ring_view();
  const int frame = arg_int(line, "frame", -1), pass = arg_int(line, "pass", -1);
  // The rectangle test is switched on by the key "x0" in the request text. Without it y0, x1 and
  // y1 have no effect; with it, a missing bound falls back to a limit outside the 11-bit
  // coordinate range and so does not restrict.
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
        // X is in the low half of the word and Y in the high half: 0x00100020 is x 32, y 16. One
        // vertex inside the rectangle, borders included, is enough to pick the triangle.
        const int x = sign11(tv.word[k]), y = sign11(tv.word[k] >> 16);
        touch = x >= x0 && x <= x1 && y >= y0 && y <= y1;
      }
      if (!touch) continue;
    }
    picked.push_back(seq);
  }
  DebugText t(size_t(count) * 400 + 256);
  JsonFields(t.s).raw("{").i("id", id).flag("ok", true).u64("total", v.count).u64("count", picked.size()).list("tris");
  for (size_t i = 0; i < picked.size(); ++i) {
    const PgxpTriRecord& r = ring[picked[picked.size() - 1 - i] % v.capacity];
    const TriView tv = tri_view(r);
    JsonFields(t.s).add("%s{", i ? "," : "").u64("seq", r.seq).u("f", tv.frame).hex("a", tv.address, 8)
        .hex("op", unsigned(tv.op), 2).u("pass", unsigned(r.pass)).list("v");
    // A vertex is an array of eight: the low four info bits, the packed word, x and y from that
    // word, x16, y16, info bits 4 and 5, and info bit 6. An info byte of 0x5A prints as 10, 1 and
    // 1 in its three places.
    for (int k = 0; k < 3; ++k)
      t.add("%s[%u,\"0x%08X\",%d,%d,%d,%d,%u,%u]", k ? "," : "", unsigned(tv.info[k] & 15), tv.word[k],
            sign11(tv.word[k]), sign11(tv.word[k] >> 16), tv.x16[k], tv.y16[k], unsigned((tv.info[k] >> 4) & 3),
            unsigned((tv.info[k] >> 6) & 1));
    t.add("]}");
  }
  t.add("]}");
  reply_append(t.s.c_str());
}

// Returns the newest misses without filters, oldest first. A count of zero or less is not raised
// to 1 as in the other ring commands but gives an empty list.
DEBUG_HANDLER(pgxp_miss_ring) {
  const PgxpRingView v = pgxp_miss_ring_view();
  const int count = arg_int(line, "count", 256);
  const auto* ring = static_cast<const PgxpMissEntry*>(v.base);
  const uint64_t n = count <= 0 || !ring ? 0 : std::min<uint64_t>({uint64_t(count), v.count, v.capacity});
  DebugText t(size_t(n) * 160 + 256);
  JsonFields(t.s).raw("{").i("id", id).flag("ok", true).u64("total", v.count).list("entries");
  for (uint64_t i = 0; i < n; ++i) {
    // With 1000 misses recorded, 512 slots and n = 256, the loop covers entries 744 to 999, which
    // lie in slots 232 to 487. When n is 0 the loop is skipped, so neither a null ring nor a zero
    // capacity is touched.
    const PgxpMissEntry& e = ring[(v.count - n + i) % v.capacity];
    JsonFields(t.s).add("%s{", i ? "," : "").u64("seq", e.seq).hex("addr", e.addr, 8).hex("packet", e.packet, 8)
        .hex("shadow", e.shadow, 8).u("flags", unsigned(e.flags)).u("live", unsigned(e.live))
        .str("reason", pgxp_miss_reason_name(e.reason)).raw("}");
  }
  t.add("]}");
  reply_append(t.s.c_str());
}

// A constant reply that reads no GTE state, so it does not need a current CPU context.
DEBUG_HANDLER(gte_latch_dump) {
  (void)line;
  reply_json(JsonFields().raw("{").i("id", id).flag("ok", true).i("latch_total", 0).i("emitted", 0)
      .json("entries", "[]").raw("}"));
}

// Constant as well, but the list is named "frames" and there is no total.
DEBUG_HANDLER(gte_frame_stats) {
  (void)line;
  reply_json(JsonFields().raw("{").i("id", id).flag("ok", true).i("emitted", 0).json("frames", "[]").raw("}"));
}

// The offset is echoed for clients that page through results, with negative values raised to 0; it
// selects nothing.
DEBUG_HANDLER(gte_intpl_dump) {
  const int offset = arg_int(line, "offset", 0);
  reply_json(JsonFields().raw("{").i("id", id).flag("ok", true).i("total", 0).i("emitted", 0)
      .i("offset", offset < 0 ? 0 : offset).json("entries", "[]").raw("}"));
}

// Differs from the latch reply in the name of the total field, "total" instead of "latch_total".
DEBUG_HANDLER(gte_ring_dump) {
  (void)line;
  reply_json(JsonFields().raw("{").i("id", id).flag("ok", true).i("total", 0).i("emitted", 0).json("entries", "[]")
      .raw("}"));
}
