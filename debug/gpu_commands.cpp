// GPU state commands: the display and drawing registers, per-opcode GP0 counts, the GP0 and GP1
// command records (none are kept), the quad capture, the video output chain and the primitive
// trace.
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <new>
#include <string>

#include "debug/debug_internal.h"
#include "debug/json_fields.h"
#include "debug/request.h"
#include "debug/server.h"
#include "geometry/display_geometry.h"
#include "geometry/widescreen_mode.h"
#include "geometry/widescreen_sites.h"
#include "gpu/gpu.h"
#include "gpu/gpu_introspect.h"
#include "gpu/gpu_state.h"
#include "gpu/renderer.h"
#include "gpu/ws_services.h"
#include "host/dynres.h"
#include "host/introspection.h"
#include "host/video_setup.h"
#include "render_gl/gl_backend.h"
#include "render_gl/gl_hires.h"
#include "render_gl/gl_present.h"

namespace {

// Answers questions about the GPU by copying state that other modules keep into JSON replies. The
// registers, counters, upload and readback logs and renderer settings are read at the moment of
// the request, with raw register fields masked to their width. State of its own is limited to the
// GP1 trace, which gpu_commands_start has to set up before gp1_dump will answer. Two features work
// over several requests: capture_quads starts a capture that get_quads collects later, and
// ws_census switches the primitive trace on or off and writes a frame range of it to a file.
constexpr uint32_t kGp1Ring = 524288;

// The GP1 trace ring (created by the server start; nothing records into it in this build).
struct Gp1Trace {
  // Null until the start allocated the block, and gp1_dump uses that as its test for a trace that
  // was not set up.
  uint32_t* ring = nullptr;
  // A running count, not a slot index, so it may exceed the capacity; readers have to limit it to
  // kGp1Ring.
  uint64_t total = 0;
};
Gp1Trace s_gp1;

// Reads the low 11 bits as a signed number: 0x005 stays 5 and 0x7FE becomes -2. The cast to a
// signed type before the right shift is what copies the sign bit down.
int sign11(uint32_t v) { return int(int32_t(v << 21) >> 21); }

}  // namespace

// May be called again: the block is kept and just the count goes back to 0. If the allocation
// fails the pointer stays null and gp1_dump replies with an error, while the other commands here
// do not depend on it.
void gpu_commands_start() {
  // Four 32-bit words for each of the 524288 entries make 8 MiB, zeroed by calloc.
  if (!s_gp1.ring) s_gp1.ring = static_cast<uint32_t*>(std::calloc(kGp1Ring, 4 * sizeof(uint32_t)));
  s_gp1.total = 0;
}

// Builds one large reply from the display geometry, the raw GPU registers, the packet counters,
// the split state and the widescreen status. The text is put together by several chains on the
// same string, so objects opened in one chain may be closed in a later one.
DEBUG_HANDLER(gpu_state) {
  (void)line;
  // The structures are zeroed before they are filled, so a field that a filler leaves alone prints
  // as 0 and not as stack contents.
  DisplayGeometry g{};
  get_display_geometry(&g);
  const GpuState& s = g_gpu;
  const GpuPacketCounters& c = g_gpu_counters;
  int split = 0, left_age = 0, right_age = 0;
  ws_split_state(&split, &left_age, &right_age);
  WidescreenStatus w{};
  ws_fill_status(&w);
  DebugText t(4096);
  // The colour depth appears twice, as 15 or 24 in "depth" and as 0 or 1 in "depth24". The display
  // ranges are cut to their register widths, 12 bits for the horizontal and 10 bits for the
  // vertical limits.
  JsonFields(t.s).raw("{").i("id", id).flag("ok", true).u("display_x", g.display_x).u("display_y", g.display_y)
      .u("width", g.width).u("height", g.height).i("screen_offset_y", g.screen_offset_y).i("depth", g.depth24 ? 24 : 15)
      .u("depth24", g.depth24 ? 1u : 0u).u("disabled", g.disabled ? 1u : 0u)
      .uints("h_display", {uint32_t(s.h_display_x1 & 0xFFF), uint32_t(s.h_display_x2 & 0xFFF)})
      .uints("v_display", {uint32_t(s.v_display_y1 & 0x3FF), uint32_t(s.v_display_y2 & 0x3FF)}).u("hres1", s.hres1 & 3)
      .u("hres2", s.hres2 & 1).hex("gpustat", gpu_read_status(), 8).raw(",");
  // The drawing area is listed as left, top, right, bottom. The drawing offset is an 11-bit signed
  // pair, so it goes through sign11; a plain mask would show an offset of -2 as 2046.
  JsonFields(t.s).u64("gp0_writes", gpu_get_gp0_write_count()).u64("gp0_nop", c.gp0_nop).u64("gp0_fill", c.gp0_fill)
      .u64("gp0_draw", c.gp0_draw).u64("gp0_env", c.gp0_env).u64("gp0_copy", c.gp0_copy)
      .uints("draw_area", {uint32_t(s.draw_area_left & 0x3FF), uint32_t(s.draw_area_top & 0x3FF),
          uint32_t(s.draw_area_right & 0x3FF), uint32_t(s.draw_area_bottom & 0x3FF)})
      .ints("draw_offset", {int32_t(sign11(uint32_t(s.draw_offset_x))), int32_t(sign11(uint32_t(s.draw_offset_y)))})
      .object("vertical_split").i("active", split).i("left_age", left_age).i("right_age", right_age).raw("},");
  // The widescreen record of the current frame.
  JsonFields(t.s).object("ws").i("configured", w.configured).i("active", w.active).i("game_mode", w.game_mode)
      .i("present_native_43", w.present_native_43).i("x_margin", w.x_margin).i("activation_margin", w.activation_margin)
      .ints("squash", {int32_t(w.squash[0]), int32_t(w.squash[1])}).i("mode", w.mode).i("nw_extra", w.nw_extra)
      .i("view_anchor", w.view_anchor).i("view_left", w.view_left).i("view_right", w.view_right)
      .i("view_shift", w.view_shift).ints("view_padding", {int32_t(w.view_padding[0]), int32_t(w.view_padding[1])})
      .u("bg2d_generations", w.bg2d_generations).u64("cur_frame", w.cur_frame).u("last_tag_frame", w.last_tag_frame)
      .u("last_3d_frame", w.last_3d_frame).u("gte_verts", w.gte_verts).u("last_world3d_frame", w.last_world3d_frame)
      .u("ovh_prims", w.ovh_prims).u("last_ovh_frame", w.last_ovh_frame).raw(",");
  const WsAutoUiStatus& ui = w.auto_ui;
  const WsAspectConeStats& cone = w.aspect_cone;
  const WsTerrainAngleStats& angle = w.terrain_angle;
  const WsBackdropStatus& bd = w.backdrop;
  using ull = unsigned long long;
  // This object and the three that follow are nested in "ws", which stays open until the end of
  // the handler. A member added after them would need the closing braces below moved.
  JsonFields(t.s).object("auto_ui").i("configured", ui.configured).i("in_place", ui.in_place).i("dense", ui.dense)
      .i("ot_rank", ui.ot_rank).u64("candidates", (ull)ui.candidates).u64("transforms", (ull)ui.transforms).raw("},");
  JsonFields(t.s).object("aspect_cone").u64("calls", (ull)cone.calls).u64("identity_43", (ull)cone.identity_43)
      .u64("vanilla_keep", (ull)cone.vanilla_keep).u64("visible_keep", (ull)cone.visible_keep)
      .u64("guard_keep", (ull)cone.guard_keep).u64("hysteresis_keep", (ull)cone.hysteresis_keep)
      .u64("outside_reject", (ull)cone.outside_reject).u64("queue_reject", (ull)cone.queue_reject)
      .ints("queue_highwater", {int32_t(cone.queue_highwater[0]), int32_t(cone.queue_highwater[1]),
          int32_t(cone.queue_highwater[2])})
      .raw("}").object("terrain_angle").u64("calls", (ull)angle.calls).u64("identity_43", (ull)angle.identity_43)
      .i("max_vanilla", angle.max_vanilla).i("max_widened", angle.max_widened).raw("},");
  // The three closing braces end "backdrop", "ws" and the reply.
  JsonFields(t.s).object("backdrop").i("veto", bd.veto).u("eval_frame", bd.eval_frame).i("rects", bd.rects)
      .i("full", bd.full).i("short", bd.is_short).ints("x", {int32_t(bd.x[0]), int32_t(bd.x[1])}).i("reveal", bd.reveal)
      .i("canon_pct", bd.canon_pct).i("left_pct", bd.left_pct).i("right_pct", bd.right_pct)
      .i("last_short", bd.last_short).u64("evaluations", (ull)bd.evaluations).u64("short_frames", (ull)bd.short_frames)
      .raw("}}}");
  reply_append(t.s.c_str());
}

// Lists the opcodes that have been counted at least once, keyed by their two-digit hex value in
// ascending order.
DEBUG_HANDLER(gpu_opcodes) {
  (void)line;
  DebugText t(4096);
  JsonFields(t.s).raw("{").i("id", id).flag("ok", true).object("opcodes");
  bool first = true;
  for (int op = 0; op < 256; ++op) {
    const uint32_t n = g_gpu_counters.opcode[op];
    if (!n) continue;
    char member[32];
    const int len = std::snprintf(member, sizeof member, "%s\"0x%02X\":%u", first ? "" : ",", op, n);
    // The two extra characters are the closing braces. A member can take 18 characters, so 256 of
    // them could reach 4608 and pass the limit. With 4080 characters written, an 18-character
    // member gives 4080 + 18 + 2 = 4100 and the loop stops. Testing before the append means that
    // no member is cut in half and the JSON stays valid; the higher opcodes are what is dropped.
    if (t.s.size() + size_t(len) + 2 > 4095) break;  // the rest does not fit the 4 KiB reply
    t.s.append(member, size_t(len));
    first = false;
  }
  t.add("}}");
  reply_append(t.s.c_str());
}

// Constant figures in the shape of ring statistics; no GPU state is read.
DEBUG_HANDLER(gpu_ring_stats) {
  (void)line;
  reply_json(JsonFields().raw("{").i("id", id).flag("ok", true).i("total", 0).i("capacity", 0).i("max_words", 12)
      .i("oldest_frame", 0).i("newest_frame", 0).raw("}"));
}

// Checks the request and echoes the frame number with an empty list.
DEBUG_HANDLER(gpu_frame_dump) {
  const int frame = arg_int(line, "frame", -1);
  // A negative frame counts as missing, since -1 is also the default for an absent field.
  if (frame < 0) return reply_error(id, "missing frame");
  (void)arg_int(line, "count", 8192);
  reply_json(JsonFields().raw("{").i("id", id).flag("ok", true).i("frame", frame).i("count", 0).i("max_words", 12)
      .json("entries", "[]").raw("}"));
}

// Prints the upload log from index 0 upward, with the rectangle, first words, caller registers and
// ten stack words of an upload. "count" is the length of the log, so it can be larger than the
// number of entries listed if the text fills up first.
DEBUG_HANDLER(a0_history) {
  (void)line;
  const std::unique_ptr<DebugText> t = debug_text_or_oom(id, 65536, 65035);
  if (!t) return;
  const int n = gpu_upload_log_count();
  JsonFields(t->s).raw("{").i("id", id).flag("ok", true).i("count", n).list("uploads");
  // Fullness is tested between entries, so the entry that passes the limit is still written to its
  // end. The limit of 65035 lies 501 below the 65536 of the buffer to leave room for that entry
  // and the closing brackets.
  for (int i = 0; i < n && !t->full(); ++i) {
    // Declared inside the loop so that they start at 0 for each entry; a value that a getter does
    // not fill cannot carry over from the entry before.
    int x = 0, y = 0, w = 0, h = 0, fw0 = 0, fw1 = 0, words = 0, func = 0, sp = 0, ra = 0, s1 = 0, s2 = 0, a0 = 0,
        a1 = 0, frame = 0;
    uint32_t stk[10] = {};
    // Three getters with the same index supply one entry. They return addresses as int, and the
    // casts below keep the bit pattern, so an address such as 0x80012345 is not treated as a
    // negative number.
    gpu_upload_log_get(i, &x, &y, &w, &h, &fw0, &fw1, &words);
    gpu_upload_log_get_caller(i, &func, &sp, &ra, &s1, &stk);
    gpu_upload_log_get_regs(i, &s2, &a0, &a1, &frame);
    JsonFields(t->s).add("%s{", i ? "," : "").i("i", i).i("x", x).i("y", y).i("w", w).i("h", h)
        .hex("fw0", unsigned(fw0), 8).hex("fw1", unsigned(fw1), 8).i("words", words).hex("func", unsigned(func), 8)
        .hex("sp", unsigned(sp), 8).hex("ra", unsigned(ra), 8).hex("s1", unsigned(s1), 8).hex("s2", unsigned(s2), 8)
        .hex("a0", unsigned(a0), 8).hex("a1", unsigned(a1), 8).u("frame", unsigned(frame)).list("stk");
    for (int k = 0; k < 10; ++k) t->add("%s\"0x%08X\"", k ? "," : "", stk[k]);
    t->add("]}");
  }
  t->add("]}");
  reply_append(t->s.c_str());
}

// The readback counterpart of a0_history, with the same stop between entries. "total" comes from a
// separate counter next to "count", the number of entries that can be indexed.
DEBUG_HANDLER(c0_history) {
  (void)line;
  // An entry here has no stack words and is shorter, so 300 characters above the limit are kept
  // free where the upload log keeps 501.
  const std::unique_ptr<DebugText> t = debug_text_or_oom(id, 65536, 65236);
  if (!t) return;
  const int n = gpu_readback_log_count();
  JsonFields(t->s).raw("{").i("id", id).flag("ok", true).i("count", n).u64("total", gpu_readback_log_total())
      .list("reads");
  for (int i = 0; i < n && !t->full(); ++i) {
    int x = 0, y = 0, w = 0, h = 0, func = 0, sp = 0, s1 = 0, fw0 = 0, fw1 = 0, reads = 0;
    gpu_readback_log_get(i, &x, &y, &w, &h, &func, &sp, &s1, &fw0, &fw1, &reads);
    JsonFields(t->s).add("%s{", i ? "," : "").i("i", i).u("frame", gpu_readback_log_frame(i)).i("x", x).i("y", y)
        .i("w", w).i("h", h).hex("func", unsigned(func), 8).hex("sp", unsigned(sp), 8).hex("s1", unsigned(s1), 8)
        .hex("fw0", unsigned(fw0), 8).hex("fw1", unsigned(fw1), 8).i("reads", reads).raw("}");
  }
  t->add("]}");
  reply_append(t->s.c_str());
}

DEBUG_HANDLER(gp1_dump) {
  if (!s_gp1.ring) return reply_error(id, "gp1 trace not initialized");
  (void)arg_int(line, "count", 4096);
  // The number of entries the ring could hold of the total: the total itself until it passes
  // 524288, and 524288 from then on.
  const uint64_t avail = s_gp1.total < kGp1Ring ? s_gp1.total : kGp1Ring;
  reply_json(JsonFields().raw("{").i("id", id).flag("ok", true).u64("total", s_gp1.total).u64("available", avail)
      .json("entries", "[]").i("emitted", 0).raw("}"));
}

// Starts the capture and replies at once, without waiting for any quads. They are fetched with
// get_quads.
DEBUG_HANDLER(capture_quads) {
  (void)line;
  gpu_capture_quads_start();
  reply_json(JsonFields().raw("{").i("id", id).flag("ok", true).raw("}"));
}

// Takes the captured quads and prints them. "count" is the number taken, while the list stops at
// 32 or when the text is full: 40 quads give a count of 40 and at most 32 entries.
DEBUG_HANDLER(get_quads) {
  (void)line;
  CapturedQuad* quads = nullptr;
  const uint32_t n = static_cast<uint32_t>(gpu_capture_quads_take(&quads));
  DebugText t(8192, 7936);
  JsonFields(t.s).raw("{").i("id", id).flag("ok", true).u("count", n).list("quads");
  for (uint32_t i = 0; i < n && i < 32 && !t.full(); ++i) {
    const CapturedQuad& q = quads[i];
    // The corners are flattened to x0, y0, x1, y1 and so on up to y3, in the order of the record,
    // and the four colours follow in the same corner order.
    JsonFields(t.s).add("%s{", i ? "," : "")
        .ints("v", {int32_t(q.x[0]), int32_t(q.y[0]), int32_t(q.x[1]), int32_t(q.y[1]), int32_t(q.x[2]),
            int32_t(q.y[2]), int32_t(q.x[3]), int32_t(q.y[3])})
        .list("c")
        .add("\"0x%06X\",\"0x%06X\",\"0x%06X\",\"0x%06X\"]}", q.colour[0], q.colour[1], q.colour[2], q.colour[3]);
  }
  t.add("]}");
  reply_append(t.s.c_str());
}

// Describes the video chain from the console's display size through the internal scale to the
// window and its drawable. Fields that belong to OpenGL are filled in only for a ready OpenGL
// backend, so the reply keeps the same members with any renderer.
DEBUG_HANDLER(video_info) {
  (void)line;
  DisplayGeometry g{};
  get_display_geometry(&g);
  const int id_r = renderer_get_id();
  // Guards the backend's fields: without a ready OpenGL backend they are reported as 0, and the
  // swap interval as -2.
  const bool gl = id_r == kRendererOpenGL && g_glb.ready;
  const GlBackendState& b = g_glb;
  const int scale = renderer_get_scale();
  // Used for "internal_lines", where a scale below 1 counts as 1: scale 0 with a height of 240
  // gives 240 lines. "effective_scale" still reports the unadjusted value.
  const int eff = scale < 1 ? 1 : scale;
  // The widest high-resolution window tile, the tile count and their memory.
  int tile_x = 0, tile_w = 0;
  uint64_t tile_bytes = 0;
  if (gl && b.hires_window)
    for (int i = 0; i < g_gl_hires.count; ++i) {
      const HiresWindowTile& t = g_gl_hires.tiles[i];
      // The strict comparison keeps the first of several equally wide tiles. Position and width
      // are set together, so they describe the same tile.
      if (t.x1 - t.x0 > tile_w) tile_x = t.x0, tile_w = t.x1 - t.x0;
      // A tile covers the full 512 lines with 4 bytes per pixel, and the scale counts in both
      // directions: 256 wide at scale 4 is 256 * 512 * 16 * 4 = 8 MiB. The factors are widened to
      // 64 bits first, because 1024 wide at scale 32 already reaches 2^31.
      tile_bytes += uint64_t(t.x1 - t.x0) * 512u * uint64_t(b.effective_scale) * uint64_t(b.effective_scale) * 4u;
    }
  int dynamic = 0, level = 0, floor = 0;
  render_thread_stats(&dynamic, &level, &floor, nullptr);
  // Level and floor have a meaning only with dynamic resolution on, so otherwise they are reported
  // as 0.
  if (!dynamic) level = floor = 0;
  int preset = 0, reference = 0, requested = 0, hidpi = 0, win_w = 0, win_h = 0, px_w = 0, px_h = 0;
  host_video_info(&preset, &reference, &requested, &hidpi, &win_w, &win_h, &px_w, &px_h);
  // The framebuffer sizes are the 1024 by 512 video memory times the scale, so a scale of 4 gives
  // 4096 by 2048. Byte counts are shifted by 20 and so round down to whole MiB. The two
  // "hires_fbo" fields need no test for OpenGL, since tile_w is still 0 without it.
  reply_json(JsonFields().raw("{").i("id", id).flag("ok", true).i("dynamic", dynamic).i("level", level)
      .i("floor", floor).i("alloc_scale", gl ? b.allocated_scale : 0)
      .str("backend", id_r == kRendererOpenGL ? "opengl" : id_r == kRendererVulkan ? "vulkan" : "software")
      .i("preset", preset).i("reference_lines", reference).i("requested_scale", requested).i("effective_scale", scale)
      .i("texture_filter", renderer_get_texture_filter()).u("internal_lines", unsigned(eff) * g.height)
      .i("gl", gl ? 1 : 0).i("gl_max_dim", gl ? b.dim_limit : 0).i("gl_max_scale", gl ? b.vram_scale : 0)
      .i("gl_swap_interval", gl ? get_swap_interval() : -2).u("gl_clamp_reason", gl ? b.clamp_reasons : 0u)
      .i("gl_alloc_retries", gl ? b.alloc_retries : 0)
      .u64("gl_budget_mib", gl ? (unsigned long long)(b.budget >> 20) : 0ull).i("fbo_w", gl ? 1024 * b.vram_scale : 0)
      .i("fbo_h", gl ? 512 * b.vram_scale : 0).i("hidpi_window", hidpi).i("window_w", win_w).i("window_h", win_h)
      .i("drawable_w", px_w).i("drawable_h", px_h).u("display_x", g.display_x).u("display_y", g.display_y)
      .u("display_w", g.width).u("display_h", g.height).i("hr_scale", gl ? b.effective_scale : 0)
      .i("windowed", gl ? b.hires_window : 0).i("hires_window_x", tile_x).i("hires_window_w", tile_w)
      .i("hires_fbo_w", tile_w * b.effective_scale).i("hires_fbo_h", tile_w ? 512 * b.effective_scale : 0)
      .u64("hires_window_grows", gl ? (unsigned long long)g_gl_hires.evictions : 0ull)
      .i("hires_window_tiles", gl && b.hires_window ? g_gl_hires.count : 0)
      .u64("hires_window_mib", (unsigned long long)(tile_bytes >> 20)).raw("}"));
}

// "ws_census": switches the primitive trace ("action" on|off) or writes the frames start..end of
// it as CSV. The file goes into the debug output folder: "out" must be a plain file name there;
// anything else (a path, "..") is refused with a reply naming it, and nothing is written.
DEBUG_HANDLER(ws_census) {
  // "on" or "off" switches the trace and ends the command. Any other action falls through to the
  // export and is then judged by its start and end.
  char action[16] = {};
  if (arg_str(line, "action", action, sizeof action) && (!std::strcmp(action, "on") || !std::strcmp(action, "off"))) {
    // The second letter is enough to tell "on" from "off", as the test above has let no other word
    // through.
    const int on = action[1] == 'n';
    gpu_set_prim_trace(on);
    reply_json(JsonFields().raw("{").i("id", id).flag("ok", true).i("on", on).u64("seq", gpu_prim_trace_count())
        .raw("}"));
    return;
  }
  const int32_t start = arg_int(line, "start", -1), end = arg_int(line, "end", -1);
  if (start < 0 || end < 0) return reply_error(id, "missing start/end (or action on|off)");
  char out[256];
  // A request without a name writes to this default, which passes through the same name check as a
  // given one.
  if (!arg_str(line, "out", out, sizeof out)) std::strcpy(out, "psx_census.csv");
  char named[600];
  // The name is escaped before it is known to be acceptable, because the refusal quotes it; a
  // quote or backslash in it would otherwise break the reply's JSON.
  json_escape_into(named, sizeof named, out);
  if (!debug_plain_file_name(out)) {
    reply_printf("{\"id\":%d,\"ok\":false,\"error\":\"census dump: refused path \\\"%s\\\": %s\"}", id, named,
                 kDebugBadPathError);
    return;
  }
  // With the error code version a folder that cannot be created raises no exception. The code is
  // not looked at: the export then fails to open its file and reports that.
  std::error_code ec;
  std::filesystem::create_directories(debug_output_dir(), ec);
  const std::string path = std::string(debug_output_dir()) + "/" + out;
  const long rows = gpu_write_prim_trace_csv(uint32_t(start), uint32_t(end), path.c_str());
  // A negative result means failure. Zero rows is a normal reply for a range with nothing
  // recorded.
  if (rows < 0) return reply_error(id, "census dump: cannot open file");
  char shown[1400];
  // The full path is escaped for the same reason as the name, since the output folder is part of
  // it and may contain backslashes.
  json_escape_into(shown, sizeof shown, path.c_str());
  reply_json(JsonFields().raw("{").i("id", id).flag("ok", true).i64("rows", rows).str("path", shown)
      .u64("seq", gpu_prim_trace_count()).raw("}"));
}
