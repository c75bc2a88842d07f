// CD-ROM, disc and load-acceleration commands: the drive's registers and rings (event trace,
// command and sector histories, sector timing, load bursts), the CD-ROM DMA records, the disc
// tray and roster, the warm routes, the frame-paced read rate and the frame loop's turbo-loading
// switches. The drive owns all of it; these handlers read it and flip the few switches.
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "cdrom/cdrom.h"
#include "clock/dma.h"
#include "core/function_entry.h"
#include "debug/debug_internal.h"
#include "debug/request.h"
#include "debug/server.h"
#include "host/audio_out.h"
#include "host/fast_forward.h"
#include "host/introspection.h"
#include "savestate/disc_menu.h"

namespace {

const char* trace_kind_name(uint8_t k) {
  switch (k) {
    case 'A': return "xa_audio";
    case 'C': return "cmd";
    case 'D': return "dma";
    case 'F': return "fire_irq";
    case 'I': return "set_irq";
    case 'N': return "init";
    case 'O': return "overwrite";
    case 'P': return "int1_lost";
    case 'R': return "read";
    case 'S': return "sector";
    case 'W': return "write";
    case 'X': return "xa_unsupported";
    case 'a': return "xa_skip";
    case 'd': return "cdda_sector";
    case 'f': return "irq_masked";
    case 's': return "sector_skip";
    default: return "unknown";
  }
}

struct FrameFilter {
  int32_t lo, hi;
  bool pass(int64_t frame) const { return (lo < 0 || frame >= lo) && (hi < 0 || frame <= hi); }
};

FrameFilter frame_filter(const char* line, const char* lo_key = "frame_lo", const char* hi_key = "frame_hi") {
  return FrameFilter{arg_int(line, lo_key, -1), arg_int(line, hi_key, -1)};
}


// Record numbers of the drive's rings start at 1; the sequence a client sees is the number - 1.
template <typename Record>
const Record* drive_record(const Record* ring, uint32_t capacity, uint64_t seq) {
  const Record& r = ring[(seq + 1) % capacity];
  return r.number == seq + 1 ? &r : nullptr;
}

void append_hex_bytes(DebugText& t, const uint8_t* bytes, size_t n) {
  static const char digits[] = "0123456789abcdef";
  for (size_t i = 0; i < n; ++i) {
    t.s.push_back(digits[bytes[i] >> 4]);
    t.s.push_back(digits[bytes[i] & 15]);
  }
}

}  // namespace

void debug_cmd_cdrom_state(int id, const char*) {
  CdromSnapshot s;
  cdrom_fill_debug_state(&s);
  reply_printf(
      "{\"id\":%d,\"ok\":true,\"seq\":%llu,\"has_disc\":%d,\"index\":\"0x%02X\",\"stat\":\"0x%02X\",\"request\":\"0x%02X\","
      "\"irq_enable\":\"0x%02X\",\"irq_flag\":\"0x%02X\",\"mode\":\"0x%02X\",\"param_count\":%d,\"response_read\":%d,"
      "\"response_count\":%d,\"sector_available\":%d,\"sector_read_pos\":%d,\"sector_size\":%d,\"reading\":%d,"
      "\"read_msf\":[%d,%d,%d],\"read_cmd\":\"0x%02X\",\"read_delay\":%d,\"read_hold_cycles\":%llu,"
      "\"read_hold_events\":%llu,\"int1_pended\":%llu,\"int1_lost\":%llu,\"int1_pending_now\":%d,"
      "\"accel_consumer_waits\":%llu,\"accel_consumer_wait_cycles\":0,\"ring_starved\":0,\"ring_dropped\":%llu,"
      "\"filter_file\":%u,\"filter_channel\":%u,\"muted\":%u,\"seek_msf\":[%u,%u,%u],"
      "\"pending\":{\"cmd\":\"0x%02X\",\"active\":%d,\"delay\":%d,\"phase\":%d},"
      "\"last_sector\":{\"lba\":%d,\"size\":%d,\"frame\":%d,\"mode\":\"0x%02X\",\"have_raw\":%u},\"i_stat\":\"0x%08X\"}",
      id, (unsigned long long)s.trace_count, s.disc_present, s.index, s.stat, s.request, s.irq_enable, s.irq_flag,
      s.mode, s.param_count, s.response_read, s.response_count, s.fifo_has_unread, s.fifo_pos, s.fifo_size, s.reading,
      s.position_minute, s.position_second, s.position_frame, s.read_command, s.sector_countdown,
      (unsigned long long)s.throttle_cycles, (unsigned long long)s.throttle_count, (unsigned long long)s.held_count,
      (unsigned long long)s.held_dropped, s.held, (unsigned long long)s.consumer_waits_fifo,
      (unsigned long long)s.ring_overwrites, s.filter_file, s.filter_channel, s.mute, s.setloc_minute, s.setloc_second,
      s.setloc_frame, s.second_command, s.second_pending, s.second_due_cycles, s.second_armed, s.current_lba,
      s.last_length, s.last_frame, s.last_mode, s.last_raw_valid, s.i_stat);
}

void debug_cmd_cdrom_timing(int id, const char* line) {
  if (arg_int(line, "reset", 0) == 1) cdrom_timing_reset();
  char text[2048];
  cdrom_timing_json(text, sizeof text);
  reply_printf("{\"id\":%d,\"ok\":true,%s}", id, text);
}

void debug_cmd_warm_cd_route(int id, const char* line) {
  const int32_t enable = arg_int(line, "enable", -1);
  if (enable == 0 || enable == 1) cdrom_enable_warm_routes(enable);
  char text[1024];
  cdrom_warm_route_json(text, sizeof text);
  reply_printf("{\"id\":%d,\"ok\":true,%s}", id, text);
}

void debug_cmd_cd_overwrite(int id, const char*) {
  // A response waits for the flag to be acknowledged before it is posted (cdrom_drive.cpp), so no
  // interrupt ever replaces a pending one: the record is all zero.
  reply_printf("{\"id\":%d,\"ok\":true,\"overwrites\":0,\"first\":{\"prev_int\":0,\"new_int\":0,\"frame\":0},"
               "\"last\":{\"prev_int\":0,\"new_int\":0,\"frame\":0}}",
               id);
}

void debug_cmd_turbo_loads(int id, const char* line) {
  const int32_t n = arg_int(line, "n", -1);
  if (n == 0 || n == 1) g_load_accel.enabled = n == 1;
  reply_printf("{\"id\":%d,\"ok\":true,\"enabled\":%d,\"load_active\":%d,\"game_started\":%d,\"turbo_frames\":%llu}", id,
               g_load_accel.enabled ? 1 : 0, cdrom_loading_active() ? 1 : 0, guest_game_entered ? 1 : 0,
               (unsigned long long)g_load_accel.engaged_frames);
}

void debug_cmd_turbo_audio_sink(int id, const char* line) {
  const int32_t n = arg_int(line, "n", -1);
  if (n == 0 || n == 1) g_turbo_audio_sink = n == 1;
  reply_printf("{\"id\":%d,\"ok\":true,\"enabled\":%d,\"active\":%d,\"discarded_spu_frames\":%llu}", id,
               g_turbo_audio_sink ? 1 : 0, g_turbo_audio_sink && g_load_accel.engaged ? 1 : 0,
               (unsigned long long)g_audio_pump.discarded);
}

void debug_cmd_cd_reinsert(int id, const char*) {
  const int result = request_disc_change(0, kDiscSourceDebugReinsert);
  reply_printf("{\"id\":%d,\"ok\":%s,\"has_disc\":%s}", id, result == 0 ? "true" : "false",
               cdrom_disc_present() ? "true" : "false");
}

void debug_cmd_disc_select(int id, const char* line) {
  const int32_t count = cdrom_get_roster_count();
  if (count <= 0) return reply_error(id, "no multi-disc roster registered");
  const int32_t n = arg_int(line, "n", 0);
  bool ok = true;
  if (n != 0) ok = request_disc_change(n, kDiscSourceDebugSelect) == 0;
  DebugText t(32768);
  t.add("{\"id\":%d,\"ok\":%s,\"count\":%d,\"selected\":%d,\"discs\":[", id, ok ? "true" : "false", count,
        cdrom_get_mounted_disc());
  for (int32_t i = 1; i <= count && t.s.size() < 32768; ++i) {
    char path[2048];
    json_escape_into(path, sizeof path, cdrom_get_roster_path(i));
    t.add("%s\"%s\"", i > 1 ? "," : "", path);
  }
  const bool disc = cdrom_disc_present();
  t.add("],\"has_disc\":%s,\"sectors\":%d,\"tracks\":%d}", disc ? "true" : "false", disc ? cdrom_mounted_leadout() : 0,
        disc ? cdrom_mounted_track_count() : 0);
  reply_append(t.s.c_str());
}

void debug_cmd_disc_tray_log(int id, const char*) {
  DiscTrayRecord log[32];
  const uint64_t total = get_disc_tray_log(log);
  DebugText t(12288);
  t.add("{\"id\":%d,\"ok\":true,\"total\":%llu,\"events\":[", id, (unsigned long long)total);
  const uint64_t first = ring_oldest(total, 32);
  for (uint64_t n = first; n < total; ++n) {
    const DiscTrayRecord& r = log[n % 32];
    t.add("%s{\"seq\":%llu,\"cycle\":%llu,\"origin\":\"%s\",\"requested\":%d,\"from\":%d,\"to\":%d,\"result\":\"%s\","
          "\"rewind_dropped\":%d}",
          n > first ? "," : "", (unsigned long long)r.sequence, (unsigned long long)r.cycle,
          disc_change_source_name(int(r.source)), r.requested, r.before, r.after, disc_change_reason_name(r.result),
          r.dropped);
  }
  t.add("]}");
  reply_append(t.s.c_str());
}

void debug_cmd_cdrom_trace_clear(int id, const char*) {
  cdrom_trace_clear();
  reply_printf("{\"id\":%d,\"ok\":true}", id);
}
void debug_cmd_cdrom_command_history_clear(int id, const char*) {
  cdrom_command_history_clear();
  reply_printf("{\"id\":%d,\"ok\":true}", id);
}
void debug_cmd_cdrom_sector_history_clear(int id, const char*) {
  cdrom_sector_history_clear();
  reply_printf("{\"id\":%d,\"ok\":true}", id);
}

void debug_cmd_cdrom_trace_dump(int id, const char* line) {
  const int count = clamp_count(arg_int(line, "count", 256), 1, int(kCdTraceRecords));
  const FrameFilter f = frame_filter(line);
  const CdromTraceRecord* ring = nullptr;
  const uint64_t total = cdrom_trace_ring(&ring);
  const uint64_t oldest = ring_oldest(total, kCdTraceRecords);
  auto t = debug_text_or_oom(id, size_t(count) * 640 + 256, size_t(count) * 640 - 384);
  if (!t) return;
  ring_reply_head(*t, id, total, oldest);
  const uint64_t from = ring_first(total, oldest, count);
  uint64_t emitted = 0;
  for (uint64_t seq = from; seq < total && !t->full(); ++seq) {
    const CdromTraceRecord* r = drive_record(ring, kCdTraceRecords, seq);
    if (!r || !f.pass(r->frame)) continue;
    t->add("%s{\"seq\":%llu,\"kind\":\"%s\",\"addr\":%d,\"val\":%d,\"w\":%u,\"func\":\"0x%08X\",\"pc\":\"0x%08X\","
           "\"frame\":%u,\"i_stat\":\"0x%08X\",\"index\":%u,\"stat\":\"0x%02X\",\"request\":\"0x%02X\","
           "\"irq_enable\":\"0x%02X\",\"irq_flag\":\"0x%02X\",\"mode\":\"0x%02X\",\"param\":%u,\"resp_read\":%u,"
           "\"resp_count\":%u,\"sector_avail\":%u,\"sector_pos\":%d,\"sector_size\":%d,\"pending_cmd\":\"0x%02X\","
           "\"pending\":%u,\"pending_delay\":%d,\"reading\":%u,\"read_cmd\":\"0x%02X\",\"read_delay\":%d}",
           emitted ? "," : "", (unsigned long long)seq, trace_kind_name(r->kind), r->a, r->b, r->extra, r->function,
           r->pc, r->frame, r->i_stat, r->index, r->stat, r->request, r->irq_enable, r->irq_flag, r->mode,
           r->param_count, r->response_read, r->response_count, r->fifo_unread, r->fifo_pos, r->fifo_size,
           r->second_command, r->second_pending, r->second_cycles, r->reading, r->read_command, r->sector_countdown);
    ++emitted;
  }
  t->add("],\"emitted\":%llu}", (unsigned long long)emitted);
  reply_append_if_active(t->s.c_str());
}

void debug_cmd_cdrom_command_history(int id, const char* line) {
  const int count = clamp_count(arg_int(line, "count", 128), 1, int(kCdCommandRecords));
  const FrameFilter f = frame_filter(line);
  const CdromCommandRecord* ring = nullptr;
  const uint64_t total = cdrom_command_history(&ring);
  const uint64_t oldest = ring_oldest(total, kCdCommandRecords);
  auto t = debug_text_or_oom(id, size_t(count) * 800 + 256, size_t(count) * 800 - 544);
  if (!t) return;
  ring_reply_head(*t, id, total, oldest);
  uint64_t emitted = 0;
  for (uint64_t seq = total; seq > oldest && emitted < uint64_t(count) && !t->full(); --seq) {
    const CdromCommandRecord* r = drive_record(ring, kCdCommandRecords, seq - 1);
    if (!r || !f.pass(r->frame)) continue;
    t->add("%s{\"seq\":%llu,\"cycle\":%llu,\"frame\":%u,\"kind\":\"%s\",\"cmd\":\"0x%02X\",\"param_count\":%u,\"params\":[",
           emitted ? "," : "", (unsigned long long)(seq - 1), (unsigned long long)r->cycle, r->frame,
           r->kind == 'C' ? "exec" : r->kind == 'Q' ? "queued" : "unknown", r->opcode, r->param_count);
    for (unsigned i = 0; i < r->param_count && i < 16; ++i) t->add("%s\"0x%02X\"", i ? "," : "", r->params[i]);
    t->add("],\"stat\":\"0x%02X\",\"request\":\"0x%02X\",\"irq_enable\":\"0x%02X\",\"irq_flag\":\"0x%02X\","
           "\"mode\":\"0x%02X\",\"seek_msf\":[%u,%u,%u],\"read_msf\":[%u,%u,%u],\"read_cmd\":\"0x%02X\",\"reading\":%u,"
           "\"pending_cmd\":\"0x%02X\",\"pending\":%u,\"queued_cmd\":\"0x%02X\",\"queued\":%u,\"func\":\"0x%08X\","
           "\"pc\":\"0x%08X\",\"i_stat\":\"0x%08X\",\"response\":[",
           r->stat, r->request, r->irq_enable, r->irq_flag, r->mode, r->setloc_minute, r->setloc_second,
           r->setloc_frame, r->position_minute, r->position_second, r->position_frame, r->read_command, r->reading,
           r->second_command, r->second_pending, r->queued_command, r->queued, r->function, r->pc, r->i_stat);
    for (unsigned i = 0; i < r->response_count && i < 16; ++i) t->add("%s\"0x%02X\"", i ? "," : "", r->response[i]);
    t->add("]}");
    ++emitted;
  }
  t->add("],\"emitted\":%llu}", (unsigned long long)emitted);
  reply_append_if_active(t->s.c_str());
}

void debug_cmd_cdrom_sector_history(int id, const char* line) {
  const int count = clamp_count(arg_int(line, "count", 64), 1, int(kCdSectorRecords));
  uint32_t want = 0;
  const bool by_lba = arg_hex(line, "lba", 32, &want);
  const CdromSectorRecord* ring = nullptr;
  const uint64_t total = cdrom_sector_history(&ring);
  const uint64_t oldest = ring_oldest(total, kCdSectorRecords);
  auto t = debug_text_or_oom(id, size_t(count) * 760 + 256, size_t(count) * 760 - 504);
  if (!t) return;
  ring_reply_head(*t, id, total, oldest);
  uint64_t emitted = 0;
  for (uint64_t seq = total; seq > oldest && emitted < uint64_t(count) && !t->full(); --seq) {
    const CdromSectorRecord* r = drive_record(ring, kCdSectorRecords, seq - 1);
    if (!r || (by_lba && uint32_t(r->lba) != want)) continue;
    uint8_t b[8];
    const uint64_t packing = r->packing;
    for (int i = 0; i < 8; ++i) b[i] = uint8_t(packing >> (8 * i));
    const uint16_t kept = r->preview_length > 128 ? 128 : r->preview_length;
    t->add("%s{\"seq\":%llu,\"lba\":%d,\"size\":%d,\"frame\":%d,\"mode\":\"0x%02X\",\"have_raw\":%u,\"raw_mode\":%u,"
           "\"xa_file\":%u,\"xa_channel\":%u,\"xa_submode\":\"0x%02X\",\"xa_coding\":\"0x%02X\",\"data_delivered\":%u,"
           "\"xa_audio_delivered\":%u,\"skip_reason\":0,\"bytes_len\":%u,\"hex\":\"",
           emitted ? "," : "", (unsigned long long)(seq - 1), r->lba, r->length, r->frame, b[0], b[1], b[2], b[3], b[4],
           b[5], b[6], b[7], r->consumed_by_xa, unsigned(kept));
    append_hex_bytes(*t, r->preview, kept);
    t->add("\"}");
    ++emitted;
  }
  t->add("],\"emitted\":%llu}", (unsigned long long)emitted);
  reply_append_if_active(t->s.c_str());
}

void debug_cmd_cdrom_timing_dump(int id, const char* line) {
  const int tail = clamp_count(arg_int(line, "tail", 1024), 1, 4096);
  const FrameFilter lba = frame_filter(line, "lba_lo", "lba_hi");
  const uint64_t total = cdrom_timing_count();
  reply_printf("{\"id\":%d,\"ok\":true,\"total\":%llu,\"entries\":[", id, (unsigned long long)total);
  const uint64_t first = total > uint64_t(tail) ? total - uint64_t(tail) : 0;
  bool any = false;
  for (uint64_t n = first + 1; n <= total; ++n) {
    CdromTimingRecord r;
    if (!cdrom_timing_record(n, &r) || !lba.pass(r.lba)) continue;
    reply_printf("%s{\"seq\":%llu,\"lba\":%d,\"frame\":%d,\"due\":%llu,\"buffer\":%llu,\"irq_arm\":%llu,\"intc\":%llu,"
                 "\"data\":%d,\"dma\":%d,\"pended\":%d,\"lost\":%d,\"irq_armed\":%d,\"intc_seen\":%d}",
                 any ? "," : "", (unsigned long long)(n - 1), r.lba, r.frame, (unsigned long long)r.scheduled,
                 (unsigned long long)r.read, (unsigned long long)r.delivered, (unsigned long long)r.raised,
                 r.flags & 1, (r.flags >> 1) & 1, (r.flags >> 2) & 1, (r.flags >> 3) & 1, (r.flags >> 4) & 1,
                 (r.flags >> 5) & 1);
    any = true;
  }
  reply_printf("]}");
}

void debug_cmd_cdrom_bursts(int id, const char* line) {
  const int count = clamp_count(arg_int(line, "count", 32), 1, 128);
  CdromLoadBurst bursts[128];
  const int32_t n = cdrom_get_load_bursts(bursts, count);
  reply_printf("{\"id\":%d,\"ok\":true,\"total\":%u,\"instant_max_per_frame\":%d,\"bursts\":[", id,
               cdrom_load_burst_count(), int(cdrom_get_instant_rate()));
  for (int32_t i = 0; i < n; ++i) {
    const CdromLoadBurst& b = bursts[i];
    reply_printf("%s{\"start_frame\":%d,\"end_frame\":%d,\"frames\":%d,\"ms\":%lld,\"sectors\":%d,\"rate\":%d,"
                 "\"divisor\":%d}",
                 i ? "," : "", b.first_frame, b.last_frame, b.last_frame - b.first_frame + 1,
                 (long long)(b.last_ms - b.first_ms), b.sectors, b.rate, b.divisor);
  }
  reply_printf("]}");
}

void debug_cmd_cdrom_sector_dump(int id, const char* line) {
  int32_t offset = arg_int(line, "offset", 0);
  if (offset < 0) offset = 0;
  const int len = clamp_count(arg_int(line, "len", 128), 1, 2340);
  uint8_t info[28];
  uint8_t bytes[2340];
  const uint32_t copied = cdrom_sector_dump(offset, uint32_t(len), bytes, info);
  int32_t w[6];
  std::memcpy(w, info, sizeof w);
  uint16_t mode;
  std::memcpy(&mode, info + 24, 2);
  auto t = debug_text_or_oom(id, size_t(len) * 2 + 512, 0);
  if (!t) return;
  t->add("{\"id\":%d,\"ok\":true,\"current\":{\"available\":%d,\"read_pos\":%d,\"size\":%d},"
         "\"last\":{\"lba\":%d,\"size\":%d,\"frame\":%d,\"mode\":\"0x%02X\",\"have_raw\":%u},\"offset\":%d,\"len\":%u,"
         "\"hex\":\"",
         id, w[0], w[1], w[2], w[3], w[4], w[5], mode & 0xFFu, unsigned(mode >> 8), int(offset), copied);
  append_hex_bytes(*t, bytes, copied);
  t->add("\"}");
  reply_append_if_active(t->s.c_str());
}

void debug_cmd_cd_read_log(int id, const char* line) {
  const int32_t tail = arg_int(line, "tail", 256);
  const FrameFilter lba = frame_filter(line, "lba_lo", "lba_hi");
  const int32_t max_entries = arg_int(line, "max_entries", 65536);
  const uint64_t total = dma_load_record_count();
  uint64_t count = total < 65536 ? total : 65536;
  if (tail >= 0 && uint64_t(tail) < count) count = uint64_t(tail);
  reply_printf("{\"id\":%d,\"ok\":true,\"total\":%llu,\"count\":%llu,\"entries\":[", id, (unsigned long long)total,
               (unsigned long long)count);
  int32_t printed = 0;
  for (uint64_t seq = total - count; seq < total && printed < max_entries; ++seq) {
    int32_t id_lba = -1;
    uint32_t dest = 0, size = 0;
    dma_get_load_record(uint32_t(seq), &id_lba, &dest, &size);
    if (id_lba < 0 || !lba.pass(id_lba)) continue;
    reply_printf("%s{\"lba\":%d,\"dest\":\"0x%08X\",\"size\":%u}", printed ? "," : "", id_lba, dest, size);
    ++printed;
  }
  reply_printf("]}");
}

void debug_cmd_dma_cdrom_history(int id, const char* line) {
  const int count = clamp_count(arg_int(line, "count", 256), 1, int(kCdromHistorySize));
  const FrameFilter f = frame_filter(line);
  const bool newest = arg_int(line, "newest", 0) != 0;
  const CdromDmaHistoryRecord* ring = nullptr;
  const uint64_t total = dma_cdrom_history_get(&ring);
  const uint64_t oldest = ring_oldest(total, kCdromHistorySize);
  auto t = debug_text_or_oom(id, size_t(count) * 1152 + 256, size_t(count) * 1152 - 896);
  if (!t) return;
  ring_reply_head(*t, id, total, oldest);
  uint64_t from = oldest;
  if (newest && total > uint64_t(count) && total - uint64_t(count) > from) from = total - uint64_t(count);
  uint64_t emitted = 0;
  for (uint64_t seq = from; seq < total && emitted < uint64_t(count) && !t->full(); ++seq) {
    const CdromDmaHistoryRecord& r = ring[seq % kCdromHistorySize];
    if (r.seq != seq || !f.pass(r.frame_start)) continue;
    t->add("%s{\"seq\":%llu,\"frame_start\":%u,\"frame_end\":%u,\"start_addr\":\"0x%08X\",\"final_addr\":\"0x%08X\","
           "\"requested_words\":%u,\"moved_words\":%u,\"bcr\":\"0x%08X\",\"chcr\":\"0x%08X\",\"dpcr\":\"0x%08X\","
           "\"dicr_start\":\"0x%08X\",\"dicr_end\":\"0x%08X\",\"i_stat_start\":\"0x%08X\",\"i_stat_end\":\"0x%08X\","
           "\"func\":\"0x%08X\",\"pc\":\"0x%08X\",\"lba\":%d,\"sector_size\":%d,\"sector_read_pos_start\":%d,"
           "\"sector_read_pos_end\":%d,\"mode\":\"0x%02X\",\"sector_available_start\":%u,\"sector_available_end\":%u,"
           "\"completed\":%u,\"first_words\":[",
           emitted ? "," : "", (unsigned long long)seq, r.frame_start, r.frame_end, r.start_addr, r.final_addr,
           r.requested_words, r.moved_words, r.bcr, r.chcr, r.dpcr, r.dicr_start, r.dicr_end, r.i_stat_start,
           r.i_stat_end, r.func, r.pc, r.lba, r.sector_size, r.sector_read_pos_start, r.sector_read_pos_end, r.mode,
           r.sector_available_start, r.sector_available_end, r.completed);
    for (unsigned i = 0; i < r.first_count && i < 16; ++i) t->add("%s\"0x%08X\"", i ? "," : "", r.first_words[i]);
    t->add("],\"last_words\":[");
    for (unsigned i = 0; i < r.last_count && i < 16; ++i) t->add("%s\"0x%08X\"", i ? "," : "", r.last_words[i]);
    t->add("]}");
    ++emitted;
  }
  t->add("],\"emitted\":%llu}", (unsigned long long)emitted);
  reply_append_if_active(t->s.c_str());
}

void debug_cmd_load_transitions(int id, const char* line) {
  const int count = clamp_count(arg_int(line, "count", 128), 1, int(kLoadTransitionRing));
  const uint64_t total = load_transition_total();
  reply_printf("{\"id\":%d,\"ok\":true,\"total\":%llu,\"edges\":[", id, (unsigned long long)total);
  const uint64_t first = total > uint64_t(count) ? total - uint64_t(count) : 0;
  bool any = false;
  for (uint64_t seq = first; seq < total; ++seq) {
    LoadTransitionRecord r;
    if (!load_transition_get(seq, &r)) continue;
    reply_printf("%s{\"seq\":%llu,\"frame\":%u,\"host_ms\":%u,\"read\":%u,\"load\":%u,\"turbo\":%u,\"load_run\":%u}",
                 any ? "," : "", (unsigned long long)seq, r.frame, r.host_ms, r.read, r.load, r.turbo, r.load_run);
    any = true;
  }
  reply_printf("]}");
}
