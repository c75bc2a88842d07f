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
#include "debug/json_fields.h"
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
  // The name is joined as it is, so callers must pass it through debug_plain_file_name first.
  // Success is judged by whether the folder exists afterwards, which also accepts one left by an
  // earlier dump; the error code keeps the calls from throwing.
  std::string dir = std::string(debug_output_dir()) + "/" + name;
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  return std::filesystem::is_directory(dir, ec) ? dir : std::string();
}


// The shared answer of openxr_stats and openxr_control. The values are constants, so the reply is
// the same whatever openxr_control was asked to do.
void openxr_stats_reply(int id) {
  reply_json(JsonFields().raw("{").i("id", id).flag("ok", true).i("compiled", 0).i("enabled", 0).i("initialized", 0)
      .i("running", 0).i("state", 0).i("tracking", 0).i("frame_open", 0).i("result", 0).str("stage", "off")
      .str("runtime", "").str("last_failure", "").i("last_failure_result", 0).i("view_flags", 0).i("waits", 0)
      .i("submitted", 0).i("empty", 0).i("failures", 0).i("predicted_time", 0).json("ipd_m", "0.000000")
      .json("units_per_meter", "0.000000").i("gl_version", 0).i("min_gl_version", 0).i("max_gl_version", 0)
      .i("swapchain_format", 0).i("submitted_layer", 0).i("quad_submitted", 0).i("submitted_source", 0)
      .i("native_submitted", 0).i("submitted_native_frame", 0).json("quad_distance_m", "0.000000")
      .json("quad_width_m", "0.000000").json("quad_height_m", "0.000000").i("losses", 0).i("submitted_surfaces", 0)
      .i("surface_uploads", 0).i("surface_failures", 0).raw("}"));
}

}  // namespace

DEBUG_HANDLER(frame_gen) {
  (void)line;
  char stats[4096];
  gl_framegen_stats(stats, sizeof stats);
  // The statistics text is a list of members without braces; the comma before it and the closing
  // brace come from here.
  reply_json(JsonFields().raw("{").i("id", id).flag("ok", true).add(",%s}", stats));
}

DEBUG_HANDLER(dynres) {
  (void)line;
  // dynres_json may return 0 for no members. The comma is then left out, because `"ok":true,}`
  // would not be valid JSON. The precision argument limits the copy to the n characters reported.
  char fragment[2048];
  const size_t n = dynres_json(fragment, sizeof fragment);
  reply_printf("{\"id\":%d,\"ok\":true%s%.*s}", id, n ? "," : "", int(n), fragment);
}

DEBUG_HANDLER(dynres_force) {
  const int scale = arg_int(line, "scale", -1);
  // A missing scale arrives as -1 and is refused, which keeps it apart from 0, the request to
  // release a forced level.
  if (scale < 0) return reply_error(id, "need scale (0 releases)");
  const int level = force_dynres_level(scale);
  if (level < 0) return reply_error(id, "dynamic resolution is not on");
  reply_json(JsonFields().raw("{").i("id", id).flag("ok", true).i("level", level).i("forced", scale > 0 ? 1 : 0)
      .raw("}"));
}

namespace {
// FNV-1a over every VRAM pixel as the GPU front end reads it back, low byte first.
uint64_t vram_hash() {
  // Must come before the first pixel is read, so that the reads see the finished state of the
  // pending work.
  sync_cpu();
  uint64_t h = 0x14650FB0739D0383ull;
  for (uint32_t y = 0; y < 512; ++y)
    for (uint32_t x = 0; x < 1024; ++x) {
      // Pixels are taken row by row and each byte is folded into the running value, so a moved
      // pixel changes the result as well as an altered one. Callers compare results for equality
      // and nothing else, within one command.
      const uint16_t p = gpu_peek_vram_pixel(x, y);
      h = (h ^ (p & 0xFF)) * 0x100000001B3ull;
      h = (h ^ (p >> 8)) * 0x100000001B3ull;
    }
  return h;
}
}  // namespace

// Tests that changing the scale level leaves guest-visible VRAM alone. It hashes VRAM once, makes
// each step of seq, hashes again after each, and then goes back to the level it found. For seq
// "2,1" that is two steps, one restore and four hashes.
DEBUG_HANDLER(dynres_check) {
  char seq[256];
  if (!arg_str(line, "seq", seq, sizeof seq)) return reply_error(id, "need seq");
  if (gl_present_stats().max_level < 2) return reply_error(id, "runtime scale steps are not available");
  // Taken before the first step, since the loop changes the level that gl_present_stats reports.
  const int restore = gl_present_stats().level;
  const uint64_t hash0 = vram_hash();
  int mismatches = 0;
  DebugText steps(4096);
  bool first = true;
  // strtok writes into seq, which is why the handler works on its own copy, and it skips empty
  // items, so "2,,1" makes two steps. The limit 3936 leaves 160 of the 4096 characters for one
  // more element; later steps are not run.
  for (char* tok = std::strtok(seq, ","); tok && steps.s.size() < 3936; tok = std::strtok(nullptr, ",")) {
    // Text that is not a number becomes 0 here and is passed on as level 0.
    const int to = std::atoi(tok);
    // A refused step does not end the run. Its result goes into the entry as ok, and VRAM is still
    // compared.
    const int ok = dyn_step(to);
    const GlPresentStats ps = gl_present_stats();
    const GlDynResStats ds = gl_get_dynres_stats();
    // The comparison is with the hash from before the first step, not the previous one, so damage
    // done by one step also shows in the entries after it unless it is undone.
    const bool same = vram_hash() == hash0;
    if (!same) ++mismatches;
    JsonFields(steps.s).add("%s{", first ? "" : ",").i("to", to).i("ok", ok).i("level", ps.level)
        .i("same", same ? 1 : 0).fixed("ms", ps.last_ms, 3).i("rects", ds.saved_rectangles).raw("}");
    first = false;
  }
  dyn_step(restore);
  // The restoring step is checked too but has no entry, so mismatches can be one higher than the
  // number of entries with same 0.
  if (vram_hash() != hash0) ++mismatches;
  reply_json(JsonFields().raw("{").i("id", id).flag("ok", true).field("hash0", "\"%016llx\"", (unsigned long long)hash0)
      .i("mismatches", mismatches).i("restored", gl_present_stats().level).list("steps").add("%s]}", steps.s.c_str()));
}

DEBUG_HANDLER(render_pass_refuse) {
  // Leaving out `on` means 1, and any other nonzero value is reduced to 1. The refusal is set
  // before the status is read, so the reply shows the status after the change.
  const int on = arg_int(line, "on", 1) != 0;
  pass_force_refuse(on);
  reply_json(JsonFields().raw("{").i("id", id).flag("ok", true).i("on", on).i("status", gl_render_pass_status())
      .raw("}"));
}

DEBUG_HANDLER(render_pass_dump) {
  const int count = arg_int(line, "count", 1);
  char path[400];
  if (!arg_str(line, "path", path, sizeof path)) return reply_error(id, "missing path");
  // A dump would go into the debug output folder under a plain name; an empty path disarms.
  if (path[0] && !debug_plain_file_name(path)) return reply_error(id, kDebugBadPathError);
  // A count of 0 or less disarms, as does an empty path. In both cases no folder is created and
  // pass_dump_arm gets an empty name with count 0, while the reply repeats the count that was
  // asked for.
  const bool arm = count > 0 && path[0];
  const std::string dir = arm ? dump_folder(path) : std::string();
  if (arm && dir.empty()) return reply_error(id, "cannot create the dump folder");
  pass_dump_arm(dir.c_str(), arm ? count : 0);
  reply_json(JsonFields().raw("{").i("id", id).flag("ok", true).i("count", count).raw("}"));
}

DEBUG_HANDLER(render_pass_stats) {
  (void)line;
  uint64_t image_bytes = 0;
  // Fills image_bytes as a side result, so it has to run before the reply is built.
  const int image_textures = pass_image_textures(&image_bytes);
  // Live values are vram_leaks, disabled, journaled, image_textures, image_bytes, status and
  // backups_reused; the rest are constants that keep the keys present for a client. object() and
  // list() leave their bracket open, so a new member must go before the matching raw(). The last
  // raw closes span_fail and the reply together.
  reply_json(JsonFields().raw("{").i("id", id).flag("ok", true).i("plans", 0).i("planned", 0).i("wanted", 0)
      .i("refused", 0).i("passes", 0).i("aborted", 0).i("discarded", 0).i("watchdog", 0).i("vram_leaks", pass_leaks())
      .i("nesting_repairs", 0).i("device_reads", 0).str("last_device_read", "0x00000000").i("last_device_read_width", 0)
      .i("verify_checks", 0).i("verify_mismatch", 0).object("dropped").i("spu", 0).i("cd", 0).i("timer", 0).i("dma", 0)
      .i("gpu", 0).i("other", 0).raw("}").json("last_pass_ms", "0.0").json("avg_pass_ms", "0.0")
      .json("avg_begin_ms", "0.0").json("avg_guest_ms", "0.0").json("avg_end_ms", "0.0").json("avg_restore_ms", "0.0")
      .i("guest_cycles_last", 0).i("disabled", g_gl_pass.forced_refusal == 1 ? 1 : 0).i("promotions", 0)
      .i("pass_presents", 0).i("blended_presents", 0).i("expired", 0).i("late_presents", 0).i("unmatched_flips", 0)
      .i("early_presents", 0).i("cost_us", 0).i("cost_rewarms", 0).i("frame_images", 0)
      .u64("journaled", pass_journaled()).i("image_textures", image_textures).u64("image_bytes", image_bytes)
      .i("status", gl_render_pass_status()).u64("backups_reused", pass_backups_reused()).i("pass_attempts", 0)
      .i("argument_refused", 0).i("status_refused", 0).i("begin_refused", 0).i("checkpoint_refused", 0).i("spans", 0)
      .i("span_failures", 0).i("local_views", 0).i("local_attempts", 0).i("local_status", 0).object("admission")
      .i("plans", 0).i("frame", 0).i("zero_credit_refusals", 0).json("idle_ms", "0.0").json("present_ms", "0.0")
      .json("prior_pass_ms", "0.0").json("present_reserve_ms", "0.0").json("spare_ms", "0.0").json("frame_ms", "0.0")
      .json("cost_ms", "0.0").json("budget_ms", "0.0").i("wanted", 0).i("planned", 0).raw("}")
      .json("last_failure", "null").str("last_abort_detail", "").object("span_fail").i("reason", 0)
      .str("pc", "0x00000000").str("start", "0x00000000").str("stop", "0x00000000").str("ra", "0x00000000")
      .str("after", "0x00000000").i("insns", 0).raw("}}"));
}

DEBUG_HANDLER(stereo_dump) {
  const int count = arg_int(line, "count", 1);
  char path[400];
  if (!arg_str(line, "path", path, sizeof path) || !path[0]) return reply_error(id, "missing path");
  // Unlike render_pass_dump, this command has no disarming form: an empty path or a count below 1
  // is an error. The checks come before dump_folder, so a refused request creates nothing on disk.
  if (count < 1 || count > 100) return reply_error(id, "count must be 1..100");
  if (!debug_plain_file_name(path)) return reply_error(id, kDebugBadPathError);
  const std::string dir = dump_folder(path);
  if (dir.empty()) return reply_error(id, "cannot create the dump folder");
  stereo_dump_arm(dir.c_str(), count);
  reply_json(JsonFields().raw("{").i("id", id).flag("ok", true).i("count", count).raw("}"));
}

DEBUG_HANDLER(stereo_stats) {
  (void)line;
  StereoDiag d{};
  // The published block is filled from this one snapshot, with width and height taken from the
  // left eye. The members outside that block are constants.
  stereo_diag(&d);
  reply_json(JsonFields().raw("{").i("id", id).flag("ok", true).i("attempts", 0).i("pairs", 0).i("refused", 0)
      .i("failed", 0).i("shed", 0).i("status", 0).i("last_pair_id", 0).i("last_guest_cycle", 0).list("eye_cycles")
      .raw("0,0]").list("eye_hashes").raw("\"0000000000000000\",\"0000000000000000\"]").list("eye_view")
      .raw("[0,0,0],[0,0,0]]").i("last_eye", 0).i("last_failure", 0).i("last_failed_attempt", 0).i("last_failed_eye", 0)
      .i("last_failed_reason", 0).i("retained_pair_id", 0).json("last_pair_ms", "0.0").json("avg_pair_ms", "0.0")
      .object("published").i("valid", d.published).u64("pair_id", d.sequence).u64("guest_cycle", d.stamp)
      .i("width", d.left_w).i("height", d.left_h).i("staged_mask", d.staging_eyes).i("mode", d.mode)
      .u64("presents", d.presents).raw("}").json("captures", "[]").raw("}"));
}

DEBUG_HANDLER(openxr_stats) {
  (void)line;
  openxr_stats_reply(id);
}

DEBUG_HANDLER(openxr_control) {
  // Recentring is done before the enable request is looked at, so it has already happened when
  // enable is refused. An enable of -1 is the same as leaving the key out.
  if (arg_int(line, "recenter", 0)) openxr_recenter();
  const int enable = arg_int(line, "enable", -1);
  // The bridge is not compiled in: only a request to disable (or none) succeeds.
  if (enable != -1 && !openxr_enable(enable)) return reply_error(id, "OpenXR enable refused (not compiled or rendering)");
  openxr_stats_reply(id);
}

DEBUG_HANDLER(openxr_views) {
  (void)line;
  // Both eyes get the same neutral pose: the quaternion 0,0,0,1 turns nothing, and the rotation
  // matrix is the identity, where 4096 stands for 1.0 with 12 fraction bits.
  std::string eyes;
  for (int e = 0; e < 2; ++e)
    eyes += std::string(e ? "," : "") + "{\"eye\":" + std::to_string(e) +
            ",\"position_m\":[0.000000,0.000000,0.000000],\"orientation_xyzw\":[0.000000,0.000000,0.000000,"
            "1.000000],\"fov_lrud\":[0.000000,0.000000,0.000000,0.000000],\"rotation_q12\":[4096,0,0,0,4096,0,0,0,"
            "4096],\"translation\":[0,0,0],\"projection_q16\":[0,0,0,0]}";
  reply_json(JsonFields().raw("{").i("id", id).flag("ok", true).i("predicted_time", 0).i("submitted_pair_id", 0)
      .i("submitted_guest_cycle", 0).i("submitted_predicted_time", 0).list("eyes").add("%s]}", eyes.c_str()));
}

DEBUG_HANDLER(openxr_input) {
  (void)line;
  // A constant answer with no device read: the pairs have one element per hand, and list() has
  // already opened the bracket that each raw text closes.
  reply_json(JsonFields().raw("{").i("id", id).flag("ok", true).i("sequence", 0).i("synthetic", 0).i("focused", 0)
      .list("active").raw("0,0]").list("stick").raw("[0.000000,0.000000],[0.000000,0.000000]]").list("trigger")
      .raw("0.000000,0.000000]").list("squeeze").raw("0.000000,0.000000]").list("trigger_active").raw("0,0]")
      .list("squeeze_active").raw("0,0]").list("buttons").raw("0,0]").list("buttons_active").raw("0,0]")
      .i("p1_source", 0).raw("}"));
}

DEBUG_HANDLER(openxr_hands) {
  (void)line;
  reply_error(id, "hand snapshot unavailable");
}
