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

void ok_only(int id) { reply_printf("{\"id\":%d,\"ok\":true}", id); }

// Keeps a larger buffer for a report operation that answers "did not fit" with 0 / false.
template <typename Fn>
bool grow_report(std::string& out, size_t first, int tries, Fn fill) {
  size_t size = first;
  for (int i = 0; i < tries; ++i, size *= 4) {
    try {
      out.assign(size, '\0');
    } catch (const std::bad_alloc&) {
      return false;
    }
    if (fill(out.data(), size)) {
      out.resize(std::strlen(out.c_str()));
      return true;
    }
  }
  return false;
}

}  // namespace

// ---- native-code switches -----------------------------------------------------------------------

void debug_cmd_overlay_native_on(int id, const char*) {
  set_native_exec_enabled(true);
  reply_printf("{\"id\":%d,\"ok\":true,\"native_exec\":1}", id);
}

void debug_cmd_overlay_native_off(int id, const char*) {
  set_native_exec_enabled(false);
  reply_printf("{\"id\":%d,\"ok\":true,\"native_exec\":0}", id);
}

void debug_cmd_overlay_native_block(int id, const char* line) {
  if (arg_int(line, "clear", 0) != 0) clear_native_block_list();
  uint32_t addr = 0;
  if (arg_hex(line, "addr", 32, &addr)) add_native_block_entry(addr);
  uint32_t list[64];
  const int count = get_native_block_list(list, 64);
  DebugText t(2048);
  t.add("{\"id\":%d,\"ok\":true,\"count\":%d,\"hits\":%llu,\"blocked\":[", id, count,
        (unsigned long long)get_native_block_hits());
  for (int i = 0; i < count && i < 64; ++i) t.add("%s\"0x%08X\"", i ? "," : "", list[i]);
  t.add("]}");
  reply_append(t.s.c_str());
}

void debug_cmd_overlay_diff_on(int id, const char*) {
  set_overlay_diff_mode(true);
  reply_printf("{\"id\":%d,\"ok\":true,\"diff_mode\":1}", id);
}

void debug_cmd_overlay_diff_off(int id, const char*) {
  set_overlay_diff_mode(false);
  reply_printf("{\"id\":%d,\"ok\":true,\"diff_mode\":0}", id);
}

void debug_cmd_overlay_irq_suppress_on(int id, const char*) {
  set_overlay_irq_suppress(true, 0);
  reply_printf("{\"id\":%d,\"ok\":true,\"irq_suppress\":1}", id);
}

void debug_cmd_overlay_irq_ratelimit(int id, const char* line) {
  int32_t n = arg_int(line, "n", 1);
  if (n < 1) n = 1;
  set_overlay_irq_suppress(true, uint32_t(n));
  reply_printf("{\"id\":%d,\"ok\":true,\"irq_suppress\":1,\"ratelimit\":%d}", id, int(n));
}

void debug_cmd_overlay_irq_suppress_off(int id, const char*) {
  uint64_t was = 0;
  get_overlay_irq_suppress(nullptr, nullptr, &was);
  set_overlay_irq_suppress(false, 0);
  reply_printf("{\"id\":%d,\"ok\":true,\"irq_suppress\":0,\"was_suppressed\":%llu}", id, (unsigned long long)was);
}

void debug_cmd_overlay_native_event_granularity(int id, const char* line) {
  char mode[32];
  if (!arg_str(line, "mode", mode, sizeof mode)) return reply_error(id, "missing mode (conservative|normal)");
  const bool conservative = std::strcmp(mode, "conservative") == 0;
  g_sched.conservative = conservative ? 1 : 0;
  reply_printf("{\"id\":%d,\"ok\":true,\"event_granularity\":\"%s\"}", id, conservative ? "conservative" : "normal");
}

void debug_cmd_overlay_cps_probe(int id, const char* line) {
  uint32_t addr = 0;
  if (arg_hex(line, "addr", 32, &addr)) arm_native_probe(addr);
  const NativeProbe p = get_native_probe();
  reply_printf("{\"id\":%d,\"ok\":true,\"probe_pc\":\"0x%08X\",\"count\":%llu,\"chosen_addr\":\"0x%08X\",\"ci\":%d,"
               "\"chosen_nranges\":%d,\"cands_in_range\":%u,\"crc_matched\":%d,\"outcome\":%d}",
               id, p.address, (unsigned long long)p.hits, p.entry_address, p.entry, p.range_count, p.containing, p.valid,
               p.outcome);
}

void debug_cmd_overlay_rescan(int id, const char*) {
  if (native_exec_active() && !netplay_replaying()) {
    scan_shard_cache();
    build_manifest_candidates();
    preload_resident_shards();
    invalidate_native_generations();
  }
  ok_only(id);
}

// ---- reports and dumps ----------------------------------------------------------------------------

void debug_cmd_overlay_capture_dump(int id, const char*) {
  write_capture_snapshot_at_shutdown();
  reply_printf("{\"id\":%d,\"ok\":true,\"capture_entries\":%u}", id, get_capture_count());
}

void debug_cmd_overlay_fp_dump(int id, const char* line) {
  char name[512] = "overlay_fp.json";
  arg_str(line, "path", name, sizeof name);
  if (!debug_plain_file_name(name)) return reply_error(id, kDebugBadPathError);
  DebugOutFile f;
  long entries = -1;
  if (debug_out_open(name, &f)) {
    entries = write_native_fp_log_to(f.f);
    if (!debug_out_commit(&f, entries >= 0)) entries = -1;
  }
  char escaped[600];
  json_escape_into(escaped, sizeof escaped, name);
  reply_printf("{\"id\":%d,\"ok\":true,\"file\":\"%s\",\"entries\":%ld}", id, escaped, entries);
}

void debug_cmd_overlay_shadow_detail(int id, const char*) {
  char text[4096];
  overlay_shadow_detail_json(text, sizeof text);
  reply_printf("{\"id\":%d,\"ok\":true,\"detail\":%s}", id, text);
}

void debug_cmd_overlay_shadow_dump(int id, const char*) {
  std::string text;
  try {
    text.assign(262144, '\0');
  } catch (const std::bad_alloc&) {
    return reply_error(id, "oom");
  }
  overlay_shadow_dump_json(text.data(), text.size());
  text.resize(std::strlen(text.c_str()));
  reply_printf("{\"id\":%d,\"ok\":true,\"shadow\":%s}", id, text.c_str());
}

void debug_cmd_overlay_native_ring(int id, const char*) {
  std::string text;
  try {
    text.assign(size_t(2) << 20, '\0');
  } catch (const std::bad_alloc&) {
    return reply_error(id, "oom");
  }
  native_ring_json(text.data(), text.size());
  text.resize(std::strlen(text.c_str()));
  reply_printf("{\"id\":%d,\"ok\":true,\"ring\":%s}", id, text.c_str());
}

void debug_cmd_overlay_candidates(int id, const char* line) {
  uint32_t pc = 0;
  const bool by_pc = arg_hex(line, "pc", 32, &pc);
  const bool lazy = by_pc && arg_int(line, "lazy", 0) != 0;
  std::string text;
  try {
    text.assign(size_t(1) << 20, '\0');
  } catch (const std::bad_alloc&) {
    return reply_error(id, "oom");
  }
  if (lazy) native_candidates_json(pc, text.data(), text.size());
  else if (by_pc) native_entries_for_json(pc, text.data(), text.size());
  else native_entries_json(text.data(), text.size());
  text.resize(std::strlen(text.c_str()));
  reply_printf("{\"id\":%d,\"ok\":true,\"candidates\":%s}", id, text.c_str());
}

void debug_cmd_overlay_loader_status(int id, const char*) {
  const NativeExecStats s = native_exec_stats_snapshot();
  char msg[600];
  json_escape_into(msg, sizeof msg, overlay_last_message());
  DebugText t(4096);
  char dir[1100], game[160];
  json_escape_into(dir, sizeof dir, shard_cache().root.c_str());
  json_escape_into(game, sizeof game, shard_cache().game.c_str());
  const std::vector<uint32_t>& checked = requested_regions();
  t.add("{\"id\":%d,\"ok\":true,\"active\":%d,\"registered\":%d,\"regions_checked\":%zu,\"last_crc\":\"0x%08X\","
        "\"file_found\":0,\"cache_dir\":\"%s\",\"game_id\":\"%s\",\"last_msg\":\"%s\",",
        id, native_exec_active() ? 1 : 0, overlay_valid_entry_count(), checked.size(), s.last_crc, dir, game, msg);
  if (!checked.empty()) {
    t.add("\"checked\":[");
    for (size_t i = 0; i < checked.size(); ++i) t.add("%s\"0x%08X\"", i ? "," : "", checked[i]);
    t.add("],");
  }
  t.add("\"regions\":%u,\"loads\":%u,"
        "\"invalidations\":%llu,\"revalidations\":%llu,\"unregistered_funcs\":0,\"dispatch_native\":%llu,"
        "\"dispatch_interp_fallback\":%llu,\"stale_blocked\":%llu,\"last_write_pc\":\"0x%08X\","
        "\"last_write_addr\":\"0x%08X\",\"last_write_size\":%u,",
        loaded_library_count(), loaded_library_count(), (unsigned long long)s.live_to_stale, (unsigned long long)s.stale_to_live,
        (unsigned long long)s.dispatch_native, (unsigned long long)s.dispatch_interp_fallback,
        (unsigned long long)s.refused, s.last_write_pc, s.last_write_addr, s.last_write_size);
  t.add("\"r0_valid\":%d,\"r0_writes_since_invalid\":%llu,\"r0_fn_lo\":%u,\"r0_fn_hi\":%u,"
        "\"r0_crc_live\":\"0x%08X\",\"reval_attempts\":%llu,\"reval_crc_miss\":%llu,\"last_reval_crc\":\"0x%08X\","
        "\"gen_fastpath\":%llu,\"range_links\":0,\"range_index_overflow\":0,\"lazy_manifests\":0,"
        "\"lazy_manifest_overflow\":0,\"candidate_overflow\":%llu,\"pair_aliases\":%llu,\"segment_alias_interp\":%llu,"
        "\"segment_native\":%llu,",
        overlay_valid_entry_count(), (unsigned long long)s.blacklisted_selfmod, loaded_native_entry_count(),
        loaded_library_count(), s.last_crc, (unsigned long long)s.full_checks, (unsigned long long)s.failed_checks,
        s.last_crc, (unsigned long long)s.gen_fastpath, (unsigned long long)dropped_candidate_count(),
        (unsigned long long)duplicate_bundle_count(), (unsigned long long)s.segment_alias_interp,
        (unsigned long long)s.segment_native);
  const IrqDeliveryStats& d = g_irq_delivery.stats;
  const IrqCheckCounters c = get_overlay_irq_check_counters();
  t.add("\"irq_need_defer\":%llu,\"irq_need_delivery\":%llu,\"irq_skip_none\":%llu,\"irq_skip_sr\":%llu,"
        "\"irq_skip_cooldown\":%llu,\"irq_skip_nested\":%llu,\"ci_skip_unit\":%llu,\"ci_skip_supp\":%llu,"
        "\"ci_skip_none\":%llu,\"ci_skip_sr\":%llu,\"ci_skip_deliv\":%llu,\"ci_enter\":%llu,\"call_unit_depth\":%d,"
        "\"image_warm_loaded\":0,\"image_warm_pending\":0}",
        (unsigned long long)d.q_deferred, (unsigned long long)d.q_yes, (unsigned long long)d.q_nothing,
        (unsigned long long)d.masked, (unsigned long long)d.q_holdoff, (unsigned long long)d.nested_active,
        (unsigned long long)c.skip_unit, (unsigned long long)c.skip_supp, (unsigned long long)c.skip_none,
        (unsigned long long)c.skip_sr, (unsigned long long)c.skip_deliv, (unsigned long long)c.enter,
        int(get_call_unit_depth()));
  reply_append(t.s.c_str());
}

void debug_cmd_overlay_dump(int id, const char* line) {
  uint64_t lo = 0x98000;
  arg_auto(line, "lo", &lo);
  char dir[512] = "overlays";
  arg_str(line, "dir", dir, sizeof dir);
  // One plain folder name inside the debug output folder; nothing else is created.
  if (!debug_plain_file_name(dir)) return reply_error(id, kDebugBadPathError);
  const std::filesystem::path folder = std::filesystem::path(debug_output_dir()) / dir;
  const uint32_t pages = g_mem.ram ? ram_dirty_bitmap_words() * 32 : 0;
  const uint32_t ram_pages = (g_mem.ram_mask + 1) >> 12;
  DebugText t(65536);
  t.add("{\"id\":%d,\"ok\":true,\"regions\":[", id);
  bool any = false, made = false;
  uint32_t page = uint32_t(lo >> 12);
  while (page < pages) {
    if (!(ram_dirty_bitmap_word(page / 32) >> (page % 32) & 1u)) {
      ++page;
      continue;
    }
    const uint32_t first = page;
    while (page < pages && (ram_dirty_bitmap_word(page / 32) >> (page % 32) & 1u)) ++page;
    // Never past the end of RAM, whatever the bitmap says.
    const uint32_t end = page < ram_pages ? page : ram_pages;
    if (first >= end) continue;
    const uint32_t addr = first << 12, size = (end - first) << 12;
    const uint32_t crc = crc32_buffer(g_mem.ram + addr, size);
    char file[16];
    std::snprintf(file, sizeof file, "%08X.bin", crc);
    if (!made) {
      std::error_code ec;
      std::filesystem::create_directories(folder, ec);
      made = true;
    }
    if (FILE* f = std::fopen((folder / file).c_str(), "wb")) {
      std::fwrite(g_mem.ram + addr, 1, size, f);
      std::fclose(f);
    }
    if (t.s.size() < 65536 - 128) {
      t.add("%s{\"addr\":\"0x%08X\",\"size\":%u,\"crc32\":\"0x%08X\",\"file\":\"%s\"}", any ? "," : "", addr, size, crc,
            file);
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
  int started = 0;
  if (b && b->start && !(b->is_running && b->is_running())) started = b->start();
  reply_printf("{\"id\":%d,\"ok\":true,\"started\":%d,\"backend\":\"%s\"}", id, started, b && b->name ? b->name : "none");
}

void debug_cmd_autocompile_status(int id, const char*) {
  bool enabled = false;
  uint64_t triggers = 0, pressure = 0, futile = 0;
  uint32_t mult = 0;
  get_capture_write_stats(&enabled, &triggers, &pressure);
  get_capture_backoff(&mult, &futile);
  const uint64_t since = get_capture_ms_since_sample();
  const CaptureJobStatus job = get_capture_job_status();
  const char* state = capture_writer_state_name();
  char compile[4096];
  if (!autocompile_status_json(compile, sizeof compile)) std::snprintf(compile, sizeof compile, "{}");
  reply_printf("{\"id\":%d,\"ok\":true,\"autocapture_enabled\":%d,\"triggers\":%llu,\"futile_skips\":%llu,"
               "\"backoff_mult\":%u,\"last_pressure\":%llu,\"last_insns_pressure\":%llu,\"autocapture\":{\"wedged\":%d,"
               "\"gate\":\"%s\",\"ms_since_sample\":%llu,\"capture_active\":%d,\"write_state\":\"%s\","
               "\"write_job_pending\":%d,\"write_job_attempts\":%u,\"provider_pending\":%d,\"provider_attempts\":%u},"
               "\"compile\":%s}",
               id, enabled ? 1 : 0, (unsigned long long)triggers, (unsigned long long)futile, mult,
               (unsigned long long)pressure, (unsigned long long)get_capture_insns_pressure(),
               enabled && since > 30000 ? 1 : 0, enabled ? "none" : "disabled", (unsigned long long)since,
               enabled ? 1 : 0, state ? state : "", job.has_job_snapshot ? 1 : 0, job.job_attempts,
               job.digest_pending ? 1 : 0, job.provider_attempts, compile);
}

void debug_cmd_game_options(int id, const char*) {
  char text[3072];
  persistent_options_json(text, sizeof text);
  text[sizeof text - 1] = 0;
  reply_printf("{\"id\":%d,\"ok\":true,\"go\":%s}", id, text);
}

void debug_cmd_mod_counters(int id, const char*) {
  const char* names[kNamedCounterSlots];
  uint64_t amounts[kNamedCounterSlots], frames[kNamedCounterSlots], overflow = 0;
  uint64_t n = read_named_counters(names, amounts, frames, kNamedCounterSlots, &overflow);
  if (n > kNamedCounterSlots) n = kNamedCounterSlots;
  std::string text = "{\"id\":" + std::to_string(id) + ",\"ok\":true,\"frame\":" +
                     std::to_string(guest_frame_counter()) + ",\"counters\":[";
  char name[256], item[400];
  for (uint64_t i = 0; i < n; ++i) {
    json_escape_into(name, sizeof name, names[i]);
    std::snprintf(item, sizeof item, "%s{\"name\":\"%s\",\"bytes\":%llu,\"frame\":%llu}", i ? "," : "", name,
                  (unsigned long long)amounts[i], (unsigned long long)frames[i]);
    text += item;
  }
  text += "],\"overflow\":" + std::to_string(overflow) + "}";
  reply_append_if_active(text.c_str());
}

void debug_cmd_host_launch_timings(int id, const char* line) {
  int32_t count = arg_int(line, "count", 256);
  if (count < 1) count = 1;
  if (count > 256) count = 256;
  static TimingSpan spans[kTimingSpanRing];
  uint64_t total = 0, overwritten = 0;
  const uint32_t n = copy_mod_timing_spans(spans, uint32_t(count), &total, &overwritten);
  std::string text = "{\"id\":" + std::to_string(id) +
                     ",\"ok\":true,\"clock\":\"steady_us\",\"nested_durations_overlap\":true,\"capacity\":256,"
                     "\"total\":" + std::to_string(total) + ",\"overwritten\":" + std::to_string(overwritten) +
                     ",\"entries\":[";
  char package[160], feature[160], item[640];
  for (uint32_t i = 0; i < n; ++i) {
    const TimingSpan& t = spans[i];
    json_escape_into(package, sizeof package, t.package);
    json_escape_into(feature, sizeof feature, t.feature);
    std::snprintf(item, sizeof item,
                  "%s{\"seq\":%llu,\"scope\":%llu,\"parent\":%llu,\"start_us\":%llu,\"duration_us\":%llu,"
                  "\"stage\":\"%s\",\"ok\":%u,\"truncated\":%u,\"package\":\"%s\",\"feature\":\"%s\"}",
                  i ? "," : "", (unsigned long long)t.sequence, (unsigned long long)t.scope_id,
                  (unsigned long long)t.parent_id, (unsigned long long)t.start_us, (unsigned long long)t.duration_us,
                  mod_timing_stage_name(t.stage), t.ok, t.labels_truncated, package, feature);
    text += item;
  }
  text += "]}";
  reply_append_if_active(text.c_str());
}

void debug_cmd_resident_status(int id, const char*) {
  std::string list;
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
  const uint64_t upper = hi < 0 ? ~0ull : uint64_t(hi);
  std::string events;
  if (!grow_report(events, 65536, 5, [&](char* b, size_t n) {
        return resident_events_json(b, int(n), uint64_t(lo), upper, uint32_t(count)) != 0;
      }))
    return reply_error(id, "resident events too large");
  // The events text is an object: its opening brace gives way to the reply's own.
  std::string text = "{\"id\":" + std::to_string(id) + ",\"ok\":true," + (events.empty() ? "}" : events.substr(1));
  reply_append_if_active(text.c_str());
}
