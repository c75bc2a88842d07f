// Overlay and background-service commands: the native-code switches (native execution, the block
// list, the shadow comparison, interrupt-check suppression, event granularity), the loader's
// reports and the RAM and capture dumps; then the compile run, resident content, mod counters and
// launch timings, the persistent game options and the netplay match status.
//
// Files go only into the debug output folder, under plain names checked before anything is made.
#include <cstring>
#include <filesystem>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "clock/sched.h"
#include "config/game_options.h"
#include "core/bus.h"
#include "core/function_entry.h"
#include "core/hash.h"
#include "debug/debug_internal.h"
#include "debug/json_fields.h"
#include "debug/request.h"
#include "debug/server.h"
#include "modrt/mod_runtime.h"
#include "netplay/netplay_entry.h"
#include "overlay/capture_store.h"
#include "overlay/compile_backend.h"
#include "overlay/native_exec.h"
#include "overlay/shard_cache.h"
#include "overlay/shard_loader.h"
#include "setup/resident_content.h"

namespace {

void ok_only(int id) { reply_json(JsonFields().raw("{").i("id", id).flag("ok", true).raw("}")); }

// Keeps a larger buffer for a report operation that answers "did not fit" with 0 / false.
template <typename Fn>
bool grow_report(std::string& out, size_t first, int tries, Fn fill) {
  // The size grows fourfold per try: a first size of 4096 with 6 tries ends at 4194304 bytes, and
  // 65536 with 5 tries ends at 16777216. Both ends fit an int, which the callers rely on when they
  // narrow the size for the report functions.
  size_t size = first;
  for (int i = 0; i < tries; ++i, size *= 4) {
    try {
      // Each try starts again from an all-zero buffer, so nothing of a shorter, failed attempt can
      // remain behind the new text.
      out.assign(size, '\0');
    } catch (const std::bad_alloc&) {
      // Running out of memory gives the same answer as a report that never fits, so the caller
      // sends one error for both.
      return false;
    }
    if (fill(out.data(), size)) {
      // Cuts the string back to the text itself. Without this the unused zero bytes would stay
      // inside the string and end the reply early once it is read as a C string.
      out.resize(std::strlen(out.c_str()));
      return true;
    }
  }
  // After a failure the string still has the size and contents of the last try, so callers must
  // not use it.
  return false;
}

}  // namespace

// ---- native-code switches -----------------------------------------------------------------------

void debug_cmd_overlay_native_on(int id, const char*) {
  // The reply states the value just requested; it does not read the switch back.
  set_native_exec_enabled(true);
  reply_json(JsonFields().raw("{").i("id", id).flag("ok", true).i("native_exec", 1).raw("}"));
}

void debug_cmd_overlay_native_off(int id, const char*) {
  set_native_exec_enabled(false);
  reply_json(JsonFields().raw("{").i("id", id).flag("ok", true).i("native_exec", 0).raw("}"));
}

void debug_cmd_overlay_native_block(int id, const char* line) {
  // Clearing comes before adding, so one request with both clear and addr replaces the whole list
  // by that single address. With neither field the command only reports.
  if (arg_int(line, "clear", 0) != 0) clear_native_block_list();
  uint32_t addr = 0;
  if (arg_hex(line, "addr", 32, &addr)) add_native_block_entry(addr);
  uint32_t list[64];
  // The loop below stops at 64 because that is all the array holds, while the reply's count is
  // whatever the list function returned. A reader should therefore not assume that count equals
  // the number of addresses listed.
  const int count = get_native_block_list(list, 64);
  DebugText t(2048);
  JsonFields(t.s).raw("{").i("id", id).flag("ok", true).i("count", count).u64("hits", get_native_block_hits())
      .list("blocked");
  // The comma goes before each entry but the first, so an empty list gives "blocked":[] and no
  // trailing comma can appear.
  for (int i = 0; i < count && i < 64; ++i) t.add("%s\"0x%08X\"", i ? "," : "", list[i]);
  t.add("]}");
  reply_append(t.s.c_str());
}

void debug_cmd_overlay_diff_on(int id, const char*) {
  set_overlay_diff_mode(true);
  reply_json(JsonFields().raw("{").i("id", id).flag("ok", true).i("diff_mode", 1).raw("}"));
}

void debug_cmd_overlay_diff_off(int id, const char*) {
  set_overlay_diff_mode(false);
  reply_json(JsonFields().raw("{").i("id", id).flag("ok", true).i("diff_mode", 0).raw("}"));
}

void debug_cmd_overlay_irq_suppress_on(int id, const char*) {
  // The second argument is the rate limit. The plain form passes 0, a value the ratelimit command
  // cannot send.
  set_overlay_irq_suppress(true, 0);
  reply_json(JsonFields().raw("{").i("id", id).flag("ok", true).i("irq_suppress", 1).raw("}"));
}

void debug_cmd_overlay_irq_ratelimit(int id, const char* line) {
  int32_t n = arg_int(line, "n", 1);
  // Zero and negative values are raised to 1, which keeps them apart from the 0 that the plain
  // suppress command passes. The reply shows the value after this step, so a request with n=0
  // reports ratelimit 1.
  if (n < 1) n = 1;
  set_overlay_irq_suppress(true, uint32_t(n));
  reply_json(JsonFields().raw("{").i("id", id).flag("ok", true).i("irq_suppress", 1).i("ratelimit", int(n)).raw("}"));
}

void debug_cmd_overlay_irq_suppress_off(int id, const char*) {
  uint64_t was = 0;
  // The counter is read before suppression is switched off, so the reply holds the count as it
  // stood while the switch was still in its old state. The two null pointers leave out outputs
  // that are not needed here.
  get_overlay_irq_suppress(nullptr, nullptr, &was);
  set_overlay_irq_suppress(false, 0);
  reply_json(JsonFields().raw("{").i("id", id).flag("ok", true).i("irq_suppress", 0).u64("was_suppressed", was)
      .raw("}"));
}

void debug_cmd_overlay_native_event_granularity(int id, const char* line) {
  char mode[32];
  if (!arg_str(line, "mode", mode, sizeof mode)) return reply_error(id, "missing mode (conservative|normal)");
  // The comparison is exact and case-sensitive. Other text selects normal, and the reply names the
  // mode that took effect, so a client can notice a misspelt request.
  const bool conservative = std::strcmp(mode, "conservative") == 0;
  g_sched.conservative = conservative ? 1 : 0;
  reply_json(JsonFields().raw("{").i("id", id).flag("ok", true)
      .str("event_granularity", conservative ? "conservative" : "normal").raw("}"));
}

void debug_cmd_overlay_cps_probe(int id, const char* line) {
  uint32_t addr = 0;
  // Arming depends on addr being present. Send the address once, then poll without it: repeating
  // the address would arm the probe again instead of just reading it.
  if (arg_hex(line, "addr", 32, &addr)) arm_native_probe(addr);
  const NativeProbe p = get_native_probe();
  reply_json(JsonFields().raw("{").i("id", id).flag("ok", true).hex("probe_pc", p.address, 8).u64("count", p.hits)
      .hex("chosen_addr", p.entry_address, 8).i("ci", p.entry).i("chosen_nranges", p.range_count)
      .u("cands_in_range", p.containing).i("crc_matched", p.valid).i("outcome", p.outcome).raw("}"));
}

void debug_cmd_overlay_rescan(int id, const char*) {
  // The whole rescan is skipped while native execution is inactive or a netplay replay is running,
  // so the set of native code does not change under a replay through this command.
  if (native_exec_active() && !netplay_replaying()) {
    // The steps go from the cache scan through the candidates to preloading. Invalidation comes
    // last, so it also follows whatever the earlier steps brought in.
    scan_shard_cache();
    build_manifest_candidates();
    preload_resident_shards();
    invalidate_native_generations();
  }
  // Sent whether or not the rescan ran, so this reply alone does not prove that the cache was read
  // again.
  ok_only(id);
}

// ---- reports and dumps ----------------------------------------------------------------------------

void debug_cmd_overlay_capture_dump(int id, const char*) {
  // The snapshot routine used at shutdown is called here in the middle of a run. The entry count
  // is read after it returns and says nothing about whether the write succeeded.
  write_capture_snapshot_at_shutdown();
  reply_json(JsonFields().raw("{").i("id", id).flag("ok", true).u("capture_entries", get_capture_count()).raw("}"));
}

void debug_cmd_overlay_fp_dump(int id, const char* line) {
  char name[512] = "overlay_fp.json";
  // The result is ignored on purpose of the default: with no path in the request, the name set
  // above is meant to stand.
  arg_str(line, "path", name, sizeof name);
  if (!debug_plain_file_name(name)) return reply_error(id, kDebugBadPathError);
  DebugOutFile f;
  // A value of -1 stands for failure at any stage: opening, writing or committing. The reply still
  // says ok, so a client has to look at entries to learn whether the file exists; 0 means a file
  // with no entries.
  long entries = -1;
  if (debug_out_open(name, &f)) {
    entries = write_native_fp_log_to(f.f);
    // The commit is called after a failed write too, and is told so by its second argument. A
    // commit that fails turns even a good count into -1.
    if (!debug_out_commit(&f, entries >= 0)) entries = -1;
  }
  char escaped[600];
  json_escape_into(escaped, sizeof escaped, name);
  reply_json(JsonFields().raw("{").i("id", id).flag("ok", true).str("file", escaped).i64("entries", entries).raw("}"));
}

void debug_cmd_overlay_shadow_detail(int id, const char*) {
  char text[4096];
  // The report is placed in the reply as raw JSON, not as a quoted string, so it must be a
  // complete JSON value by itself.
  overlay_shadow_detail_json(text, sizeof text);
  reply_json(JsonFields().raw("{").i("id", id).flag("ok", true).json("detail", text).raw("}"));
}

void debug_cmd_overlay_shadow_dump(int id, const char*) {
  std::string text;
  try {
    // One fixed attempt of 256 KiB, taken from the heap to spare the stack. Unlike the resident
    // reports, this one is not retried with a larger buffer.
    text.assign(262144, '\0');
  } catch (const std::bad_alloc&) {
    return reply_error(id, "oom");
  }
  overlay_shadow_dump_json(text.data(), text.size());
  text.resize(std::strlen(text.c_str()));
  reply_json(JsonFields().raw("{").i("id", id).flag("ok", true).json("shadow", text.c_str()).raw("}"));
}

void debug_cmd_overlay_native_ring(int id, const char*) {
  std::string text;
  try {
    // 2 MiB in a single attempt; the string is trimmed to the text's real length before it goes
    // into the reply.
    text.assign(size_t(2) << 20, '\0');
  } catch (const std::bad_alloc&) {
    return reply_error(id, "oom");
  }
  native_ring_json(text.data(), text.size());
  text.resize(std::strlen(text.c_str()));
  reply_json(JsonFields().raw("{").i("id", id).flag("ok", true).json("ring", text.c_str()).raw("}"));
}

void debug_cmd_overlay_candidates(int id, const char* line) {
  uint32_t pc = 0;
  const bool by_pc = arg_hex(line, "pc", 32, &pc);
  // The lazy flag counts only together with pc. A request with lazy but no pc falls through to the
  // full entry list.
  const bool lazy = by_pc && arg_int(line, "lazy", 0) != 0;
  std::string text;
  try {
    text.assign(size_t(1) << 20, '\0');
  } catch (const std::bad_alloc&) {
    return reply_error(id, "oom");
  }
  // Three reports share one reply key: candidates for a pc, entries for a pc, or all entries. The
  // client must know which one it asked for, since the reply does not say.
  if (lazy) native_candidates_json(pc, text.data(), text.size());
  else if (by_pc) native_entries_for_json(pc, text.data(), text.size());
  else native_entries_json(text.data(), text.size());
  text.resize(std::strlen(text.c_str()));
  reply_json(JsonFields().raw("{").i("id", id).flag("ok", true).json("candidates", text.c_str()).raw("}"));
}

void debug_cmd_overlay_loader_status(int id, const char*) {
  // One snapshot serves the whole reply, so numbers that appear under several keys agree. For
  // example last_crc, r0_crc_live and last_reval_crc all carry the same value.
  const NativeExecStats s = native_exec_stats_snapshot();
  char msg[600];
  // The message and the two cache strings are escaped first, because quotes or backslashes in a
  // path would otherwise break the JSON.
  json_escape_into(msg, sizeof msg, overlay_last_message());
  DebugText t(4096);
  char dir[1100], game[160];
  json_escape_into(dir, sizeof dir, shard_cache().root.c_str());
  json_escape_into(game, sizeof game, shard_cache().game.c_str());
  const std::vector<uint32_t>& checked = requested_regions();
  JsonFields(t.s).raw("{").i("id", id).flag("ok", true).i("active", native_exec_active() ? 1 : 0)
      .i("registered", overlay_valid_entry_count()).u64("regions_checked", checked.size())
      .hex("last_crc", s.last_crc, 8).i("file_found", 0).str("cache_dir", dir).str("game_id", game).str("last_msg", msg)
      .raw(",");
  // The checked key is present only when the list has entries. Clients must read a missing key as
  // an empty list; regions_checked above is sent in both cases.
  if (!checked.empty()) {
    JsonFields(t.s).list("checked");
    for (size_t i = 0; i < checked.size(); ++i) t.add("%s\"0x%08X\"", i ? "," : "", checked[i]);
    t.add("],");
  }
  JsonFields(t.s).u("regions", loaded_library_count()).u("loads", loaded_library_count())
      .u64("invalidations", s.live_to_stale).u64("revalidations", s.stale_to_live).i("unregistered_funcs", 0)
      .u64("dispatch_native", s.dispatch_native).u64("dispatch_interp_fallback", s.dispatch_interp_fallback)
      .u64("stale_blocked", s.refused).hex("last_write_pc", s.last_write_pc, 8)
      .hex("last_write_addr", s.last_write_addr, 8).u("last_write_size", s.last_write_size).raw(",");
  // Several keys here are filled from counts that their names do not suggest: r0_fn_lo is the
  // number of loaded native entries, r0_fn_hi the number of loaded libraries, and r0_valid repeats
  // registered. Keys with a literal 0 carry no measurement.
  JsonFields(t.s).i("r0_valid", overlay_valid_entry_count()).u64("r0_writes_since_invalid", s.blacklisted_selfmod)
      .u("r0_fn_lo", loaded_native_entry_count()).u("r0_fn_hi", loaded_library_count())
      .hex("r0_crc_live", s.last_crc, 8).u64("reval_attempts", s.full_checks).u64("reval_crc_miss", s.failed_checks)
      .hex("last_reval_crc", s.last_crc, 8).u64("gen_fastpath", s.gen_fastpath).i("range_links", 0)
      .i("range_index_overflow", 0).i("lazy_manifests", 0).i("lazy_manifest_overflow", 0)
      .u64("candidate_overflow", dropped_candidate_count()).u64("pair_aliases", duplicate_bundle_count())
      .u64("segment_alias_interp", s.segment_alias_interp).u64("segment_native", s.segment_native).raw(",");
  // Keys starting with irq_ come from the delivery statistics and those starting with ci_ from the
  // overlay's own check counters. They count at different places, so the two groups should not be
  // added together.
  const IrqDeliveryStats& d = g_irq_delivery.stats;
  const IrqCheckCounters c = get_overlay_irq_check_counters();
  JsonFields(t.s).u64("irq_need_defer", d.q_deferred).u64("irq_need_delivery", d.q_yes)
      .u64("irq_skip_none", d.q_nothing).u64("irq_skip_sr", d.masked).u64("irq_skip_cooldown", d.q_holdoff)
      .u64("irq_skip_nested", d.nested_active).u64("ci_skip_unit", c.skip_unit).u64("ci_skip_supp", c.skip_supp)
      .u64("ci_skip_none", c.skip_none).u64("ci_skip_sr", c.skip_sr).u64("ci_skip_deliv", c.skip_deliv)
      .u64("ci_enter", c.enter).i("call_unit_depth", int(get_call_unit_depth())).i("image_warm_loaded", 0)
      .i("image_warm_pending", 0).raw("}");
  reply_append(t.s.c_str());
}

void debug_cmd_overlay_dump(int id, const char* line) {
  // An offset from the start of RAM, not a guest address with segment bits. It is rounded down to
  // a 4096-byte page: 0x98000 and 0x98FFF both start at page 152.
  uint64_t lo = 0x98000;
  arg_auto(line, "lo", &lo);
  char dir[512] = "overlays";
  arg_str(line, "dir", dir, sizeof dir);
  // One plain folder name inside the debug output folder; nothing else is created.
  if (!debug_plain_file_name(dir)) return reply_error(id, kDebugBadPathError);
  const std::filesystem::path folder = std::filesystem::path(debug_output_dir()) / dir;
  // Each bitmap word covers 32 pages. Without RAM the count is 0, so the loop does not run and the
  // reply is an empty list with no folder made.
  const uint32_t pages = g_mem.ram ? ram_dirty_bitmap_words() * 32 : 0;
  // The mask is the RAM size minus one: a mask of 0x1FFFFF gives 0x200000 bytes, which is 512
  // pages.
  const uint32_t ram_pages = (g_mem.ram_mask + 1) >> 12;
  DebugText t(65536);
  JsonFields(t.s).raw("{").i("id", id).flag("ok", true).list("regions");
  bool any = false, made = false;
  uint32_t page = uint32_t(lo >> 12);
  while (page < pages) {
    // The shift binds tighter than the mask. Page 152, for instance, is bit 24 of word 4.
    if (!(ram_dirty_bitmap_word(page / 32) >> (page % 32) & 1u)) {
      ++page;
      continue;
    }
    // Neighbouring dirty pages are joined into one region. If pages 152 to 154 are set and 155 is
    // clear, the region starts at 0x98000 and is 0x3000 bytes long.
    const uint32_t first = page;
    while (page < pages && (ram_dirty_bitmap_word(page / 32) >> (page % 32) & 1u)) ++page;
    // Never past the end of RAM, whatever the bitmap says.
    const uint32_t end = page < ram_pages ? page : ram_pages;
    // A run that begins past the end of RAM has nothing to dump. The page counter has already
    // moved beyond it, so continuing cannot loop forever.
    if (first >= end) continue;
    const uint32_t addr = first << 12, size = (end - first) << 12;
    const uint32_t crc = crc32_buffer(g_mem.ram + addr, size);
    char file[16];
    // The file is named after the checksum of its contents, so dumping unchanged memory again
    // reuses the same name. The name takes 13 bytes with its terminator.
    std::snprintf(file, sizeof file, "%08X.bin", crc);
    // The folder is made at the first region found, and once per command, so a dump with nothing
    // dirty leaves the disk untouched.
    if (!made) {
      std::error_code ec;
      std::filesystem::create_directories(folder, ec);
      made = true;
    }
    if (FILE* f = std::fopen((folder / file).c_str(), "wb")) {
      std::fwrite(g_mem.ram + addr, 1, size, f);
      std::fclose(f);
    }
    // The last 128 bytes are kept for one more entry and the closing brackets. Beyond this limit
    // regions are still written to files; only their listing stops.
    if (t.s.size() < 65536 - 128) {
      JsonFields(t.s).add("%s{", any ? "," : "").hex("addr", addr, 8).u("size", size).hex("crc32", crc, 8)
          .str("file", file).raw("}");
      any = true;
    }
  }
  t.add("]}");
  reply_append(t.s.c_str());
}

// ---- background services ------------------------------------------------------------------------

void debug_cmd_autocompile_run(int id, const char*) {
  // Only the configured build command ever runs, and never a second one while one is active.
  const OverlayBackendOps* b = get_overlay_backend();
  // Stays 0 when there is no backend, it has no start function, or a build is already running.
  // Otherwise it holds what the start call returned.
  int started = 0;
  // A backend without an is_running function is treated as idle.
  if (b && b->start && !(b->is_running && b->is_running())) started = b->start();
  reply_json(JsonFields().raw("{").i("id", id).flag("ok", true).i("started", started)
      .str("backend", b && b->name ? b->name : "none").raw("}"));
}

void debug_cmd_autocompile_status(int id, const char*) {
  bool enabled = false;
  uint64_t triggers = 0, pressure = 0, futile = 0;
  uint32_t mult = 0;
  get_capture_write_stats(&enabled, &triggers, &pressure);
  get_capture_backoff(&mult, &futile);
  // Feeds the wedged flag, which needs capture enabled and more than 30000 ms since the last
  // sample: 30000 still gives 0, 30001 gives 1. With capture disabled the flag stays 0 however old
  // the sample is.
  const uint64_t since = get_capture_ms_since_sample();
  const CaptureJobStatus job = get_capture_job_status();
  const char* state = capture_writer_state_name();
  char compile[4096];
  // An empty object replaces a status that could not be produced, so the reply remains valid JSON.
  if (!autocompile_status_json(compile, sizeof compile)) std::snprintf(compile, sizeof compile, "{}");
  reply_json(JsonFields().raw("{").i("id", id).flag("ok", true).i("autocapture_enabled", enabled ? 1 : 0)
      .u64("triggers", triggers).u64("futile_skips", futile).u("backoff_mult", mult).u64("last_pressure", pressure)
      .u64("last_insns_pressure", get_capture_insns_pressure()).object("autocapture")
      .i("wedged", enabled && since > 30000 ? 1 : 0).str("gate", enabled ? "none" : "disabled")
      .u64("ms_since_sample", since).i("capture_active", enabled ? 1 : 0).str("write_state", state ? state : "")
      .i("write_job_pending", job.has_job_snapshot ? 1 : 0).u("write_job_attempts", job.job_attempts)
      .i("provider_pending", job.digest_pending ? 1 : 0).u("provider_attempts", job.provider_attempts).raw("}")
      .json("compile", compile).raw("}"));
}

void debug_cmd_game_options(int id, const char*) {
  char text[3072];
  persistent_options_json(text, sizeof text);
  // Forces an end inside the buffer even if the report fills all of it.
  text[sizeof text - 1] = 0;
  reply_json(JsonFields().raw("{").i("id", id).flag("ok", true).json("go", text).raw("}"));
}

void debug_cmd_mod_counters(int id, const char*) {
  const char* names[kNamedCounterSlots];
  uint64_t amounts[kNamedCounterSlots], frames[kNamedCounterSlots], overflow = 0;
  uint64_t n = read_named_counters(names, amounts, frames, kNamedCounterSlots, &overflow);
  // The arrays hold kNamedCounterSlots entries, so a larger returned count must not reach the
  // loop. Counters that found no slot are told apart by the overflow value.
  if (n > kNamedCounterSlots) n = kNamedCounterSlots;
  std::string text = "{\"id\":" + std::to_string(id) + ",\"ok\":true,\"frame\":" +
                     std::to_string(guest_frame_counter()) + ",\"counters\":[";
  char name[256];
  for (uint64_t i = 0; i < n; ++i) {
    json_escape_into(name, sizeof name, names[i]);
    // The frame inside an entry belongs to that counter, while the frame at the top of the reply
    // is the current guest frame.
    JsonFields(text).add("%s{", i ? "," : "").str("name", name).u64("bytes", amounts[i]).u64("frame", frames[i])
        .raw("}");
  }
  text += "],\"overflow\":" + std::to_string(overflow) + "}";
  reply_append_if_active(text.c_str());
}

void debug_cmd_host_launch_timings(int id, const char* line) {
  int32_t count = arg_int(line, "count", 256);
  if (count < 1) count = 1;
  // Matches the capacity of 256 stated in the reply; a count of 0 or less becomes 1.
  if (count > 256) count = 256;
  // Static to keep the array off the stack. The handler therefore must not run on two threads at
  // once.
  static TimingSpan spans[kTimingSpanRing];
  uint64_t total = 0, overwritten = 0;
  const uint32_t n = copy_mod_timing_spans(spans, uint32_t(count), &total, &overwritten);
  // The reply warns that nested durations overlap: a parent of 100 us with a child of 40 us spans
  // 100 us, not 140, so durations must not simply be summed. The parent field lets a client
  // rebuild the nesting.
  std::string text = "{\"id\":" + std::to_string(id) +
                     ",\"ok\":true,\"clock\":\"steady_us\",\"nested_durations_overlap\":true,\"capacity\":256,"
                     "\"total\":" + std::to_string(total) + ",\"overwritten\":" + std::to_string(overwritten) +
                     ",\"entries\":[";
  char package[160], feature[160];
  for (uint32_t i = 0; i < n; ++i) {
    const TimingSpan& t = spans[i];
    json_escape_into(package, sizeof package, t.package);
    json_escape_into(feature, sizeof feature, t.feature);
    JsonFields(text).add("%s{", i ? "," : "").u64("seq", t.sequence).u64("scope", t.scope_id).u64("parent", t.parent_id)
        .u64("start_us", t.start_us).u64("duration_us", t.duration_us).str("stage", mod_timing_stage_name(t.stage))
        .u("ok", t.ok).u("truncated", t.labels_truncated).str("package", package).str("feature", feature).raw("}");
  }
  text += "]}";
  reply_append_if_active(text.c_str());
}

void debug_cmd_resident_status(int id, const char*) {
  std::string list;
  // Tries six buffer sizes from 4096 bytes upward. The resulting list goes into the reply
  // unquoted, as the value of packs.
  if (!grow_report(list, 4096, 6, [](char* b, size_t n) { return resident_status_json(b, int(n)) != 0; }))
    return reply_error(id, "resident status too large");
  std::string text = "{\"id\":" + std::to_string(id) + ",\"ok\":true,\"packs\":" + list + "}";
  reply_append_if_active(text.c_str());
}

void debug_cmd_resident_events(int id, const char* line) {
  int32_t lo = arg_int(line, "frame_lo", 0);
  if (lo < 0) lo = 0;
  const int32_t hi = arg_int(line, "frame_hi", -1);
  const int32_t count = arg_int(line, "count", 4096);
  if (count <= 0) return reply_error(id, "count must be positive");
  // A negative or absent frame_hi becomes the largest 64-bit value, which leaves the range open at
  // the top. Frame_lo is raised to 0 beforehand, so its cast cannot turn a negative number into a
  // huge frame.
  const uint64_t upper = hi < 0 ? ~0ull : uint64_t(hi);
  std::string events;
  // The lambda captures the range and count by reference, which is fine because it runs only
  // inside this call. Each try asks for the same range with a larger buffer.
  if (!grow_report(events, 65536, 5, [&](char* b, size_t n) {
        return resident_events_json(b, int(n), uint64_t(lo), upper, uint32_t(count)) != 0;
      }))
    return reply_error(id, "resident events too large");
  // The events text is an object: its opening brace gives way to the reply's own.
  std::string text = "{\"id\":" + std::to_string(id) + ",\"ok\":true," + (events.empty() ? "}" : events.substr(1));
  reply_append_if_active(text.c_str());
}
