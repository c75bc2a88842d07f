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

constexpr uint32_t kGp1Ring = 524288;

// The GP1 trace ring (created by the server start; nothing records into it in this build).
struct Gp1Trace {
  uint32_t* ring = nullptr;
  uint64_t total = 0;
};
Gp1Trace s_gp1;

int sign11(uint32_t v) { return int(int32_t(v << 21) >> 21); }

}  // namespace

void gpu_commands_start() {
  if (!s_gp1.ring) s_gp1.ring = static_cast<uint32_t*>(std::calloc(kGp1Ring, 4 * sizeof(uint32_t)));
  s_gp1.total = 0;
}

DEBUG_HANDLER(gpu_state) {
  (void)line;
  DisplayGeometry g{};
  get_display_geometry(&g);
  const GpuState& s = g_gpu;
  const GpuPacketCounters& c = g_gpu_counters;
  int split = 0, left_age = 0, right_age = 0;
  ws_split_state(&split, &left_age, &right_age);
  WidescreenStatus w{};
  ws_fill_status(&w);
  DebugText t(4096);
  t.add("{\"id\":%d,\"ok\":true,\"display_x\":%u,\"display_y\":%u,\"width\":%u,\"height\":%u,\"screen_offset_y\":%d,"
        "\"depth\":%d,\"depth24\":%u,\"disabled\":%u,\"h_display\":[%u,%u],\"v_display\":[%u,%u],\"hres1\":%u,"
        "\"hres2\":%u,\"gpustat\":\"0x%08X\",",
        id, g.display_x, g.display_y, g.width, g.height, g.screen_offset_y, g.depth24 ? 24 : 15, g.depth24 ? 1u : 0u,
        g.disabled ? 1u : 0u, s.h_display_x1 & 0xFFF, s.h_display_x2 & 0xFFF, s.v_display_y1 & 0x3FF,
        s.v_display_y2 & 0x3FF, s.hres1 & 3, s.hres2 & 1, gpu_read_status());
  t.add("\"gp0_writes\":%llu,\"gp0_nop\":%llu,\"gp0_fill\":%llu,\"gp0_draw\":%llu,\"gp0_env\":%llu,\"gp0_copy\":%llu,"
        "\"draw_area\":[%u,%u,%u,%u],\"draw_offset\":[%d,%d],"
        "\"vertical_split\":{\"active\":%d,\"left_age\":%d,\"right_age\":%d},",
        (unsigned long long)gpu_get_gp0_write_count(), (unsigned long long)c.gp0_nop, (unsigned long long)c.gp0_fill,
        (unsigned long long)c.gp0_draw, (unsigned long long)c.gp0_env, (unsigned long long)c.gp0_copy,
        s.draw_area_left & 0x3FF, s.draw_area_top & 0x3FF, s.draw_area_right & 0x3FF, s.draw_area_bottom & 0x3FF,
        sign11(uint32_t(s.draw_offset_x)), sign11(uint32_t(s.draw_offset_y)), split, left_age, right_age);
  // The widescreen record of the current frame.
  t.add("\"ws\":{\"configured\":%d,\"active\":%d,\"game_mode\":%d,\"present_native_43\":%d,\"x_margin\":%d,"
        "\"activation_margin\":%d,\"squash\":[%d,%d],\"mode\":%d,\"nw_extra\":%d,\"view_anchor\":%d,\"view_left\":%d,"
        "\"view_right\":%d,\"view_shift\":%d,\"view_padding\":[%d,%d],\"bg2d_generations\":%u,\"cur_frame\":%llu,"
        "\"last_tag_frame\":%u,\"last_3d_frame\":%u,\"gte_verts\":%u,\"last_world3d_frame\":%u,\"ovh_prims\":%u,"
        "\"last_ovh_frame\":%u,",
        w.configured, w.active, w.game_mode, w.present_native_43, w.x_margin, w.activation_margin, w.squash[0],
        w.squash[1], w.mode, w.nw_extra, w.view_anchor, w.view_left, w.view_right, w.view_shift, w.view_padding[0],
        w.view_padding[1], w.bg2d_generations, (unsigned long long)w.cur_frame, w.last_tag_frame, w.last_3d_frame,
        w.gte_verts, w.last_world3d_frame, w.ovh_prims, w.last_ovh_frame);
  const WsAutoUiStatus& ui = w.auto_ui;
  const WsAspectConeStats& cone = w.aspect_cone;
  const WsTerrainAngleStats& angle = w.terrain_angle;
  const WsBackdropStatus& bd = w.backdrop;
  using ull = unsigned long long;
  t.add("\"auto_ui\":{\"configured\":%d,\"in_place\":%d,\"dense\":%d,\"ot_rank\":%d,\"candidates\":%llu,"
        "\"transforms\":%llu},",
        ui.configured, ui.in_place, ui.dense, ui.ot_rank, (ull)ui.candidates, (ull)ui.transforms);
  t.add("\"aspect_cone\":{\"calls\":%llu,\"identity_43\":%llu,\"vanilla_keep\":%llu,\"visible_keep\":%llu,"
        "\"guard_keep\":%llu,\"hysteresis_keep\":%llu,\"outside_reject\":%llu,\"queue_reject\":%llu,"
        "\"queue_highwater\":[%d,%d,%d]},"
        "\"terrain_angle\":{\"calls\":%llu,\"identity_43\":%llu,\"max_vanilla\":%d,\"max_widened\":%d},",
        (ull)cone.calls, (ull)cone.identity_43, (ull)cone.vanilla_keep, (ull)cone.visible_keep, (ull)cone.guard_keep,
        (ull)cone.hysteresis_keep, (ull)cone.outside_reject, (ull)cone.queue_reject, cone.queue_highwater[0],
        cone.queue_highwater[1], cone.queue_highwater[2], (ull)angle.calls,
        (ull)angle.identity_43, angle.max_vanilla, angle.max_widened);
  t.add("\"backdrop\":{\"veto\":%d,\"eval_frame\":%u,\"rects\":%d,\"full\":%d,\"short\":%d,\"x\":[%d,%d],"
        "\"reveal\":%d,\"canon_pct\":%d,\"left_pct\":%d,\"right_pct\":%d,\"last_short\":%d,\"evaluations\":%llu,"
        "\"short_frames\":%llu}}}",
        bd.veto, bd.eval_frame, bd.rects, bd.full, bd.is_short, bd.x[0], bd.x[1], bd.reveal, bd.canon_pct,
        bd.left_pct, bd.right_pct, bd.last_short, (ull)bd.evaluations, (ull)bd.short_frames);
  reply_append(t.s.c_str());
}

DEBUG_HANDLER(gpu_opcodes) {
  (void)line;
  DebugText t(4096);
  t.add("{\"id\":%d,\"ok\":true,\"opcodes\":{", id);
  bool first = true;
  for (int op = 0; op < 256; ++op) {
    const uint32_t n = g_gpu_counters.opcode[op];
    if (!n) continue;
    char member[32];
    const int len = std::snprintf(member, sizeof member, "%s\"0x%02X\":%u", first ? "" : ",", op, n);
    if (t.s.size() + size_t(len) + 2 > 4095) break;  // the rest does not fit the 4 KiB reply
    t.s.append(member, size_t(len));
    first = false;
  }
  t.add("}}");
  reply_append(t.s.c_str());
}

DEBUG_HANDLER(gpu_ring_stats) {
  (void)line;
  reply_printf("{\"id\":%d,\"ok\":true,\"total\":0,\"capacity\":0,\"max_words\":12,\"oldest_frame\":0,\"newest_frame\":0}",
               id);
}

DEBUG_HANDLER(gpu_frame_dump) {
  const int frame = arg_int(line, "frame", -1);
  if (frame < 0) return reply_error(id, "missing frame");
  (void)arg_int(line, "count", 8192);
  reply_printf("{\"id\":%d,\"ok\":true,\"frame\":%d,\"count\":0,\"max_words\":12,\"entries\":[]}", id, frame);
}

DEBUG_HANDLER(a0_history) {
  (void)line;
  const std::unique_ptr<DebugText> t = debug_text_or_oom(id, 65536, 65035);
  if (!t) return;
  const int n = gpu_upload_log_count();
  t->add("{\"id\":%d,\"ok\":true,\"count\":%d,\"uploads\":[", id, n);
  for (int i = 0; i < n && !t->full(); ++i) {
    int x = 0, y = 0, w = 0, h = 0, fw0 = 0, fw1 = 0, words = 0, func = 0, sp = 0, ra = 0, s1 = 0, s2 = 0, a0 = 0,
        a1 = 0, frame = 0;
    uint32_t stk[10] = {};
    gpu_upload_log_get(i, &x, &y, &w, &h, &fw0, &fw1, &words);
    gpu_upload_log_get_caller(i, &func, &sp, &ra, &s1, &stk);
    gpu_upload_log_get_regs(i, &s2, &a0, &a1, &frame);
    t->add("%s{\"i\":%d,\"x\":%d,\"y\":%d,\"w\":%d,\"h\":%d,\"fw0\":\"0x%08X\",\"fw1\":\"0x%08X\",\"words\":%d,"
           "\"func\":\"0x%08X\",\"sp\":\"0x%08X\",\"ra\":\"0x%08X\",\"s1\":\"0x%08X\",\"s2\":\"0x%08X\",\"a0\":\"0x%08X\","
           "\"a1\":\"0x%08X\",\"frame\":%u,\"stk\":[",
           i ? "," : "", i, x, y, w, h, unsigned(fw0), unsigned(fw1), words, unsigned(func), unsigned(sp), unsigned(ra),
           unsigned(s1), unsigned(s2), unsigned(a0), unsigned(a1), unsigned(frame));
    for (int k = 0; k < 10; ++k) t->add("%s\"0x%08X\"", k ? "," : "", stk[k]);
    t->add("]}");
  }
  t->add("]}");
  reply_append(t->s.c_str());
}

DEBUG_HANDLER(c0_history) {
  (void)line;
  const std::unique_ptr<DebugText> t = debug_text_or_oom(id, 65536, 65236);
  if (!t) return;
  const int n = gpu_readback_log_count();
  t->add("{\"id\":%d,\"ok\":true,\"count\":%d,\"total\":%llu,\"reads\":[", id, n,
         (unsigned long long)gpu_readback_log_total());
  for (int i = 0; i < n && !t->full(); ++i) {
    int x = 0, y = 0, w = 0, h = 0, func = 0, sp = 0, s1 = 0, fw0 = 0, fw1 = 0, reads = 0;
    gpu_readback_log_get(i, &x, &y, &w, &h, &func, &sp, &s1, &fw0, &fw1, &reads);
    t->add("%s{\"i\":%d,\"frame\":%u,\"x\":%d,\"y\":%d,\"w\":%d,\"h\":%d,\"func\":\"0x%08X\",\"sp\":\"0x%08X\","
           "\"s1\":\"0x%08X\",\"fw0\":\"0x%08X\",\"fw1\":\"0x%08X\",\"reads\":%d}",
           i ? "," : "", i, gpu_readback_log_frame(i), x, y, w, h, unsigned(func), unsigned(sp), unsigned(s1),
           unsigned(fw0), unsigned(fw1), reads);
  }
  t->add("]}");
  reply_append(t->s.c_str());
}

DEBUG_HANDLER(gp1_dump) {
  if (!s_gp1.ring) return reply_error(id, "gp1 trace not initialized");
  (void)arg_int(line, "count", 4096);
  const uint64_t avail = s_gp1.total < kGp1Ring ? s_gp1.total : kGp1Ring;
  reply_printf("{\"id\":%d,\"ok\":true,\"total\":%llu,\"available\":%llu,\"entries\":[],\"emitted\":0}", id,
               (unsigned long long)s_gp1.total, (unsigned long long)avail);
}

DEBUG_HANDLER(capture_quads) {
  (void)line;
  gpu_capture_quads_start();
  reply_printf("{\"id\":%d,\"ok\":true}", id);
}

DEBUG_HANDLER(get_quads) {
  (void)line;
  CapturedQuad* quads = nullptr;
  const uint32_t n = static_cast<uint32_t>(gpu_capture_quads_take(&quads));
  DebugText t(8192, 7936);
  t.add("{\"id\":%d,\"ok\":true,\"count\":%u,\"quads\":[", id, n);
  for (uint32_t i = 0; i < n && i < 32 && !t.full(); ++i) {
    const CapturedQuad& q = quads[i];
    t.add("%s{\"v\":[%d,%d,%d,%d,%d,%d,%d,%d],\"c\":[\"0x%06X\",\"0x%06X\",\"0x%06X\",\"0x%06X\"]}", i ? "," : "",
          q.x[0], q.y[0], q.x[1], q.y[1], q.x[2], q.y[2], q.x[3], q.y[3], q.colour[0], q.colour[1], q.colour[2],
          q.colour[3]);
  }
  t.add("]}");
  reply_append(t.s.c_str());
}

DEBUG_HANDLER(video_info) {
  (void)line;
  DisplayGeometry g{};
  get_display_geometry(&g);
  const int id_r = renderer_get_id();
  const bool gl = id_r == kRendererOpenGL && g_glb.ready;
  const GlBackendState& b = g_glb;
  const int scale = renderer_get_scale();
  const int eff = scale < 1 ? 1 : scale;
  // The widest high-resolution window tile, the tile count and their memory.
  int tile_x = 0, tile_w = 0;
  uint64_t tile_bytes = 0;
  if (gl && b.hires_window)
    for (int i = 0; i < g_gl_hires.count; ++i) {
      const HiresWindowTile& t = g_gl_hires.tiles[i];
      if (t.x1 - t.x0 > tile_w) tile_x = t.x0, tile_w = t.x1 - t.x0;
      tile_bytes += uint64_t(t.x1 - t.x0) * 512u * uint64_t(b.effective_scale) * uint64_t(b.effective_scale) * 4u;
    }
  int dynamic = 0, level = 0, floor = 0;
  render_thread_stats(&dynamic, &level, &floor, nullptr);
  if (!dynamic) level = floor = 0;
  int preset = 0, reference = 0, requested = 0, hidpi = 0, win_w = 0, win_h = 0, px_w = 0, px_h = 0;
  host_video_info(&preset, &reference, &requested, &hidpi, &win_w, &win_h, &px_w, &px_h);
  reply_printf(
      "{\"id\":%d,\"ok\":true,\"dynamic\":%d,\"level\":%d,\"floor\":%d,\"alloc_scale\":%d,\"backend\":\"%s\","
      "\"preset\":%d,\"reference_lines\":%d,\"requested_scale\":%d,\"effective_scale\":%d,\"texture_filter\":%d,"
      "\"internal_lines\":%u,\"gl\":%d,\"gl_max_dim\":%d,\"gl_max_scale\":%d,\"gl_swap_interval\":%d,"
      "\"gl_clamp_reason\":%u,\"gl_alloc_retries\":%d,\"gl_budget_mib\":%llu,\"fbo_w\":%d,\"fbo_h\":%d,"
      "\"hidpi_window\":%d,\"window_w\":%d,\"window_h\":%d,\"drawable_w\":%d,\"drawable_h\":%d,\"display_x\":%u,"
      "\"display_y\":%u,\"display_w\":%u,\"display_h\":%u,\"hr_scale\":%d,\"windowed\":%d,\"hires_window_x\":%d,"
      "\"hires_window_w\":%d,\"hires_fbo_w\":%d,\"hires_fbo_h\":%d,\"hires_window_grows\":%llu,"
      "\"hires_window_tiles\":%d,\"hires_window_mib\":%llu}",
      id, dynamic, level, floor, gl ? b.allocated_scale : 0,
      id_r == kRendererOpenGL ? "opengl" : id_r == kRendererVulkan ? "vulkan" : "software",
      preset, reference, requested, scale, renderer_get_texture_filter(), unsigned(eff) * g.height, gl ? 1 : 0,
      gl ? b.dim_limit : 0, gl ? b.vram_scale : 0, gl ? get_swap_interval() : -2, gl ? b.clamp_reasons : 0u,
      gl ? b.alloc_retries : 0, gl ? (unsigned long long)(b.budget >> 20) : 0ull, gl ? 1024 * b.vram_scale : 0,
      gl ? 512 * b.vram_scale : 0, hidpi, win_w, win_h, px_w, px_h, g.display_x, g.display_y, g.width, g.height, gl ? b.effective_scale : 0,
      gl ? b.hires_window : 0, tile_x, tile_w, tile_w * b.effective_scale, tile_w ? 512 * b.effective_scale : 0,
      gl ? (unsigned long long)g_gl_hires.evictions : 0ull, gl && b.hires_window ? g_gl_hires.count : 0,
      (unsigned long long)(tile_bytes >> 20));
}

// "ws_census": switches the primitive trace ("action" on|off) or writes the frames start..end of
// it as CSV. The file goes into the debug output folder: "out" must be a plain file name there;
// anything else (a path, "..") is refused with a reply naming it, and nothing is written.
DEBUG_HANDLER(ws_census) {
  char action[16] = {};
  if (arg_str(line, "action", action, sizeof action) && (!std::strcmp(action, "on") || !std::strcmp(action, "off"))) {
    const int on = action[1] == 'n';
    gpu_set_prim_trace(on);
    reply_printf("{\"id\":%d,\"ok\":true,\"on\":%d,\"seq\":%llu}", id, on,
                 (unsigned long long)gpu_prim_trace_count());
    return;
  }
  const int32_t start = arg_int(line, "start", -1), end = arg_int(line, "end", -1);
  if (start < 0 || end < 0) return reply_error(id, "missing start/end (or action on|off)");
  char out[256];
  if (!arg_str(line, "out", out, sizeof out)) std::strcpy(out, "psx_census.csv");
  char named[600];
  json_escape_into(named, sizeof named, out);
  if (!debug_plain_file_name(out)) {
    reply_printf("{\"id\":%d,\"ok\":false,\"error\":\"census dump: refused path \\\"%s\\\": %s\"}", id, named,
                 kDebugBadPathError);
    return;
  }
  std::error_code ec;
  std::filesystem::create_directories(debug_output_dir(), ec);
  const std::string path = std::string(debug_output_dir()) + "/" + out;
  const long rows = gpu_write_prim_trace_csv(uint32_t(start), uint32_t(end), path.c_str());
  if (rows < 0) return reply_error(id, "census dump: cannot open file");
  char shown[1400];
  json_escape_into(shown, sizeof shown, path.c_str());
  reply_printf("{\"id\":%d,\"ok\":true,\"rows\":%ld,\"path\":\"%s\",\"seq\":%llu}", id, rows, shown,
               (unsigned long long)gpu_prim_trace_count());
}
