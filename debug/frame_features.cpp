// Frame generation, dynamic resolution, render pass, OpenXR and stereo commands. Frame generation
// reports the OpenGL back end's planner statistics; dynamic resolution reports and steers the
// host's governor in charge and the back end's level steps; the render-pass runner is never armed,
// so the pass and stereo statistics show the back end's own counters (journaled writes, leaks,
// reused backups, published pairs) and nothing of a runner; the OpenXR bridge is not compiled in.
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "debug/debug_internal.h"
#include "debug/request.h"
#include "debug/server.h"
#include "gpu/gpu_introspect.h"
#include "host/dynres.h"
#include "host/gl_hooks.h"
#include "render_gl/gl_coherence.h"
#include "render_gl/gl_dynres.h"
#include "render_gl/gl_framegen.h"
#include "render_gl/gl_pass.h"
#include "render_gl/gl_stereo.h"

namespace {

// The folder a dump writes its pictures into: the plain name inside the debug output folder,
// created here. Empty when it cannot be made.
std::string dump_folder(const char* name) {
  std::string dir = std::string(debug_output_dir()) + "/" + name;
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  return std::filesystem::is_directory(dir, ec) ? dir : std::string();
}


void openxr_stats_reply(int id) {
  reply_printf(
      "{\"id\":%d,\"ok\":true,\"compiled\":0,\"enabled\":0,\"initialized\":0,\"running\":0,\"state\":0,\"tracking\":0,"
      "\"frame_open\":0,\"result\":0,\"stage\":\"off\",\"runtime\":\"\",\"last_failure\":\"\",\"last_failure_result\":0,"
      "\"view_flags\":0,\"waits\":0,\"submitted\":0,\"empty\":0,\"failures\":0,\"predicted_time\":0,\"ipd_m\":0.000000,"
      "\"units_per_meter\":0.000000,\"gl_version\":0,\"min_gl_version\":0,\"max_gl_version\":0,\"swapchain_format\":0,"
      "\"submitted_layer\":0,\"quad_submitted\":0,\"submitted_source\":0,\"native_submitted\":0,"
      "\"submitted_native_frame\":0,\"quad_distance_m\":0.000000,\"quad_width_m\":0.000000,\"quad_height_m\":0.000000,"
      "\"losses\":0,\"submitted_surfaces\":0,\"surface_uploads\":0,\"surface_failures\":0}",
      id);
}

}  // namespace

DEBUG_HANDLER(frame_gen) {
  (void)line;
  char stats[4096];
  gl_framegen_stats(stats, sizeof stats);
  reply_printf("{\"id\":%d,\"ok\":true,%s}", id, stats);
}

DEBUG_HANDLER(dynres) {
  (void)line;
  char fragment[2048];
  const size_t n = dynres_json(fragment, sizeof fragment);
  reply_printf("{\"id\":%d,\"ok\":true%s%.*s}", id, n ? "," : "", int(n), fragment);
}

DEBUG_HANDLER(dynres_force) {
  const int scale = arg_int(line, "scale", -1);
  if (scale < 0) return reply_error(id, "need scale (0 releases)");
  const int level = force_dynres_level(scale);
  if (level < 0) return reply_error(id, "dynamic resolution is not on");
  reply_printf("{\"id\":%d,\"ok\":true,\"level\":%d,\"forced\":%d}", id, level, scale > 0 ? 1 : 0);
}

namespace {
// FNV-1a over every VRAM pixel as the GPU front end reads it back, low byte first.
uint64_t vram_hash() {
  sync_cpu();
  uint64_t h = 0x14650FB0739D0383ull;
  for (uint32_t y = 0; y < 512; ++y)
    for (uint32_t x = 0; x < 1024; ++x) {
      const uint16_t p = gpu_peek_vram_pixel(x, y);
      h = (h ^ (p & 0xFF)) * 0x100000001B3ull;
      h = (h ^ (p >> 8)) * 0x100000001B3ull;
    }
  return h;
}
}  // namespace

DEBUG_HANDLER(dynres_check) {
  char seq[256];
  if (!arg_str(line, "seq", seq, sizeof seq)) return reply_error(id, "need seq");
  if (gl_present_stats().max_level < 2) return reply_error(id, "runtime scale steps are not available");
  const int restore = gl_present_stats().level;
  const uint64_t hash0 = vram_hash();
  int mismatches = 0;
  DebugText steps(4096);
  bool first = true;
  for (char* tok = std::strtok(seq, ","); tok && steps.s.size() < 3936; tok = std::strtok(nullptr, ",")) {
    const int to = std::atoi(tok);
    const int ok = dyn_step(to);
    const GlPresentStats ps = gl_present_stats();
    const GlDynResStats ds = gl_get_dynres_stats();
    const bool same = vram_hash() == hash0;
    if (!same) ++mismatches;
    steps.add("%s{\"to\":%d,\"ok\":%d,\"level\":%d,\"same\":%d,\"ms\":%.3f,\"rects\":%d}", first ? "" : ",", to, ok,
              ps.level, same ? 1 : 0, ps.last_ms, ds.saved_rectangles);
    first = false;
  }
  dyn_step(restore);
  if (vram_hash() != hash0) ++mismatches;
  reply_printf("{\"id\":%d,\"ok\":true,\"hash0\":\"%016llx\",\"mismatches\":%d,\"restored\":%d,\"steps\":[%s]}", id,
               (unsigned long long)hash0, mismatches, gl_present_stats().level, steps.s.c_str());
}

DEBUG_HANDLER(render_pass_refuse) {
  const int on = arg_int(line, "on", 1) != 0;
  pass_force_refuse(on);
  reply_printf("{\"id\":%d,\"ok\":true,\"on\":%d,\"status\":%d}", id, on, gl_render_pass_status());
}

DEBUG_HANDLER(render_pass_dump) {
  const int count = arg_int(line, "count", 1);
  char path[400];
  if (!arg_str(line, "path", path, sizeof path)) return reply_error(id, "missing path");
  // A dump would go into the debug output folder under a plain name; an empty path disarms.
  if (path[0] && !debug_plain_file_name(path)) return reply_error(id, kDebugBadPathError);
  const bool arm = count > 0 && path[0];
  const std::string dir = arm ? dump_folder(path) : std::string();
  if (arm && dir.empty()) return reply_error(id, "cannot create the dump folder");
  pass_dump_arm(dir.c_str(), arm ? count : 0);
  reply_printf("{\"id\":%d,\"ok\":true,\"count\":%d}", id, count);
}

DEBUG_HANDLER(render_pass_stats) {
  (void)line;
  uint64_t image_bytes = 0;
  const int image_textures = pass_image_textures(&image_bytes);
  reply_printf(
      "{\"id\":%d,\"ok\":true,\"plans\":0,\"planned\":0,\"wanted\":0,\"refused\":0,\"passes\":0,\"aborted\":0,"
      "\"discarded\":0,\"watchdog\":0,\"vram_leaks\":%d,\"nesting_repairs\":0,\"device_reads\":0,"
      "\"last_device_read\":\"0x00000000\",\"last_device_read_width\":0,\"verify_checks\":0,\"verify_mismatch\":0,"
      "\"dropped\":{\"spu\":0,\"cd\":0,\"timer\":0,\"dma\":0,\"gpu\":0,\"other\":0},\"last_pass_ms\":0.0,"
      "\"avg_pass_ms\":0.0,\"avg_begin_ms\":0.0,\"avg_guest_ms\":0.0,\"avg_end_ms\":0.0,\"avg_restore_ms\":0.0,"
      "\"guest_cycles_last\":0,\"disabled\":%d,\"promotions\":0,\"pass_presents\":0,\"blended_presents\":0,"
      "\"expired\":0,\"late_presents\":0,\"unmatched_flips\":0,\"early_presents\":0,\"cost_us\":0,\"cost_rewarms\":0,"
      "\"frame_images\":0,\"journaled\":%llu,\"image_textures\":%d,\"image_bytes\":%llu,\"status\":%d,"
      "\"backups_reused\":%llu,"
      "\"pass_attempts\":0,\"argument_refused\":0,\"status_refused\":0,\"begin_refused\":0,\"checkpoint_refused\":0,"
      "\"spans\":0,\"span_failures\":0,\"local_views\":0,\"local_attempts\":0,\"local_status\":0,"
      "\"admission\":{\"plans\":0,\"frame\":0,\"zero_credit_refusals\":0,\"idle_ms\":0.0,\"present_ms\":0.0,"
      "\"prior_pass_ms\":0.0,\"present_reserve_ms\":0.0,\"spare_ms\":0.0,\"frame_ms\":0.0,\"cost_ms\":0.0,"
      "\"budget_ms\":0.0,\"wanted\":0,\"planned\":0},\"last_failure\":null,\"last_abort_detail\":\"\","
      "\"span_fail\":{\"reason\":0,\"pc\":\"0x00000000\",\"start\":\"0x00000000\",\"stop\":\"0x00000000\","
      "\"ra\":\"0x00000000\",\"after\":\"0x00000000\",\"insns\":0}}",
      id, pass_leaks(), g_gl_pass.forced_refusal == 1 ? 1 : 0, (unsigned long long)pass_journaled(), image_textures,
      (unsigned long long)image_bytes, gl_render_pass_status(), (unsigned long long)pass_backups_reused());
}

DEBUG_HANDLER(stereo_dump) {
  const int count = arg_int(line, "count", 1);
  char path[400];
  if (!arg_str(line, "path", path, sizeof path) || !path[0]) return reply_error(id, "missing path");
  if (count < 1 || count > 100) return reply_error(id, "count must be 1..100");
  if (!debug_plain_file_name(path)) return reply_error(id, kDebugBadPathError);
  const std::string dir = dump_folder(path);
  if (dir.empty()) return reply_error(id, "cannot create the dump folder");
  stereo_dump_arm(dir.c_str(), count);
  reply_printf("{\"id\":%d,\"ok\":true,\"count\":%d}", id, count);
}

DEBUG_HANDLER(stereo_stats) {
  (void)line;
  StereoDiag d{};
  stereo_diag(&d);
  reply_printf(
      "{\"id\":%d,\"ok\":true,\"attempts\":0,\"pairs\":0,\"refused\":0,\"failed\":0,\"shed\":0,\"status\":0,"
      "\"last_pair_id\":0,\"last_guest_cycle\":0,\"eye_cycles\":[0,0],\"eye_hashes\":[\"0000000000000000\","
      "\"0000000000000000\"],\"eye_view\":[[0,0,0],[0,0,0]],\"last_eye\":0,\"last_failure\":0,"
      "\"last_failed_attempt\":0,\"last_failed_eye\":0,\"last_failed_reason\":0,\"retained_pair_id\":0,"
      "\"last_pair_ms\":0.0,\"avg_pair_ms\":0.0,\"published\":{\"valid\":%d,\"pair_id\":%llu,\"guest_cycle\":%llu,"
      "\"width\":%d,\"height\":%d,\"staged_mask\":%d,\"mode\":%d,\"presents\":%llu},\"captures\":[]}",
      id, d.published, (unsigned long long)d.sequence, (unsigned long long)d.stamp, d.left_w, d.left_h, d.staging_eyes,
      d.mode, (unsigned long long)d.presents);
}

DEBUG_HANDLER(openxr_stats) {
  (void)line;
  openxr_stats_reply(id);
}

DEBUG_HANDLER(openxr_control) {
  if (arg_int(line, "recenter", 0)) openxr_recenter();
  const int enable = arg_int(line, "enable", -1);
  // The bridge is not compiled in: only a request to disable (or none) succeeds.
  if (enable != -1 && !openxr_enable(enable)) return reply_error(id, "OpenXR enable refused (not compiled or rendering)");
  openxr_stats_reply(id);
}

DEBUG_HANDLER(openxr_views) {
  (void)line;
  std::string eyes;
  for (int e = 0; e < 2; ++e)
    eyes += std::string(e ? "," : "") + "{\"eye\":" + std::to_string(e) +
            ",\"position_m\":[0.000000,0.000000,0.000000],\"orientation_xyzw\":[0.000000,0.000000,0.000000,"
            "1.000000],\"fov_lrud\":[0.000000,0.000000,0.000000,0.000000],\"rotation_q12\":[4096,0,0,0,4096,0,0,0,"
            "4096],\"translation\":[0,0,0],\"projection_q16\":[0,0,0,0]}";
  reply_printf("{\"id\":%d,\"ok\":true,\"predicted_time\":0,\"submitted_pair_id\":0,\"submitted_guest_cycle\":0,"
               "\"submitted_predicted_time\":0,\"eyes\":[%s]}",
               id, eyes.c_str());
}

DEBUG_HANDLER(openxr_input) {
  (void)line;
  reply_printf("{\"id\":%d,\"ok\":true,\"sequence\":0,\"synthetic\":0,\"focused\":0,\"active\":[0,0],"
               "\"stick\":[[0.000000,0.000000],[0.000000,0.000000]],\"trigger\":[0.000000,0.000000],"
               "\"squeeze\":[0.000000,0.000000],\"trigger_active\":[0,0],\"squeeze_active\":[0,0],\"buttons\":[0,0],"
               "\"buttons_active\":[0,0],\"p1_source\":0}",
               id);
}

DEBUG_HANDLER(openxr_hands) {
  (void)line;
  reply_error(id, "hand snapshot unavailable");
}
