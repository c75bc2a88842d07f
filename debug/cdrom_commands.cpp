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
#include "debug/json_fields.h"
#include "debug/request.h"
#include "debug/server.h"
#include "host/audio_out.h"
#include "host/fast_forward.h"
#include "host/introspection.h"
#include "savestate/disc_menu.h"

namespace {

// Maps the one-letter tag in a trace record to the name shown to clients. Case matters: 'S' is a
// sector and 's' a skipped one, 'A' and 'a' likewise differ. A letter that is not listed comes out
// as "unknown", so the record is still printed.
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

// An inclusive range in which a negative bound means that side is open: lo 100 with hi -1 passes
// 100 and everything above it, and -1 on both sides passes everything. The argument is 64 bits
// wide, so an unsigned 32-bit frame counter is not turned negative before the comparison.
struct FrameFilter {
  int32_t lo, hi;
  bool pass(int64_t frame) const { return (lo < 0 || frame >= lo) && (hi < 0 || frame <= hi); }
};

// A key that is absent from the request becomes -1, which FrameFilter reads as an open side. The
// timing dump and the read log pass their own key names to filter on lba instead of frame.
FrameFilter frame_filter(const char* line, const char* lo_key = "frame_lo", const char* hi_key = "frame_hi") {
  return FrameFilter{arg_int(line, lo_key, -1), arg_int(line, hi_key, -1)};
}


// Record numbers of the drive's rings start at 1; the sequence a client sees is the number - 1.
template <typename Record>
const Record* drive_record(const Record* ring, uint32_t capacity, uint64_t seq) {
  // The slot follows the 1-based number, not the sequence: with a capacity of 8, sequence 8 is
  // number 9 and sits in slot 1.
  const Record& r = ring[(seq + 1) % capacity];
  // A slot holding another number was overwritten or never filled for this sequence. Callers must
  // take the null as "skip this one", not as the end of the ring.
  return r.number == seq + 1 ? &r : nullptr;
}

// Writes two lowercase digits per byte, high nibble first and without separators, so 0x0A becomes
// "0a". It does not look at the text's fill limit; callers have to budget two characters per byte
// beforehand.
void append_hex_bytes(DebugText& t, const uint8_t* bytes, size_t n) {
  static const char digits[] = "0123456789abcdef";
  for (size_t i = 0; i < n; ++i) {
    t.s.push_back(digits[bytes[i] >> 4]);
    t.s.push_back(digits[bytes[i] & 15]);
  }
}

}  // namespace

void debug_cmd_cdrom_state(int id, const char*) {
  // One snapshot supplies all the fields below, so the reply is built from a single fill and not
  // from separate reads of the drive.
  CdromSnapshot s;
  cdrom_fill_debug_state(&s);
  // "seq" is the running count of trace events, which lets a client relate this state to a trace
  // dump. accel_consumer_wait_cycles and ring_starved are constant zeros: the keys are present in
  // the reply but carry no measurement.
  reply_json(JsonFields().raw("{").i("id", id).flag("ok", true).u64("seq", s.trace_count).i("has_disc", s.disc_present)
      .hex("index", s.index, 2).hex("stat", s.stat, 2).hex("request", s.request, 2).hex("irq_enable", s.irq_enable, 2)
      .hex("irq_flag", s.irq_flag, 2).hex("mode", s.mode, 2).i("param_count", s.param_count)
      .i("response_read", s.response_read).i("response_count", s.response_count)
      .i("sector_available", s.fifo_has_unread).i("sector_read_pos", s.fifo_pos).i("sector_size", s.fifo_size)
      .i("reading", s.reading)
      .ints("read_msf", {int32_t(s.position_minute), int32_t(s.position_second), int32_t(s.position_frame)})
      .hex("read_cmd", s.read_command, 2).i("read_delay", s.sector_countdown).u64("read_hold_cycles", s.throttle_cycles)
      .u64("read_hold_events", s.throttle_count).u64("int1_pended", s.held_count).u64("int1_lost", s.held_dropped)
      .i("int1_pending_now", s.held).u64("accel_consumer_waits", s.consumer_waits_fifo)
      .i("accel_consumer_wait_cycles", 0).i("ring_starved", 0).u64("ring_dropped", s.ring_overwrites)
      .u("filter_file", s.filter_file).u("filter_channel", s.filter_channel).u("muted", s.mute)
      .uints("seek_msf", {uint32_t(s.setloc_minute), uint32_t(s.setloc_second), uint32_t(s.setloc_frame)})
      .object("pending").hex("cmd", s.second_command, 2).i("active", s.second_pending).i("delay", s.second_due_cycles)
      .i("phase", s.second_armed).raw("}").object("last_sector").i("lba", s.current_lba).i("size", s.last_length)
      .i("frame", s.last_frame).hex("mode", s.last_mode, 2).u("have_raw", s.last_raw_valid).raw("}")
      .hex("i_stat", s.i_stat, 8).raw("}"));
}

void debug_cmd_cdrom_timing(int id, const char* line) {
  // The reset comes before the read, so a request with reset=1 gets the figures as they stand
  // after clearing. Any other value leaves them alone.
  if (arg_int(line, "reset", 0) == 1) cdrom_timing_reset();
  char text[2048];
  cdrom_timing_json(text, sizeof text);
  // The text is a run of fields without outer braces; the format adds the comma after "ok" and the
  // closing brace. It therefore has to contain at least one field for the reply to be valid JSON.
  reply_json(JsonFields().raw("{").i("id", id).flag("ok", true).add(",%s}", text));
}

// Sets the switch only for enable=0 or enable=1. With the key missing or any other value this is a
// plain query, and the status is read after the switch so it reflects the change.
void debug_cmd_warm_cd_route(int id, const char* line) {
  const int32_t enable = arg_int(line, "enable", -1);
  if (enable == 0 || enable == 1) cdrom_enable_warm_routes(enable);
  char text[1024];
  cdrom_warm_route_json(text, sizeof text);
  reply_json(JsonFields().raw("{").i("id", id).flag("ok", true).add(",%s}", text));
}

void debug_cmd_cd_overwrite(int id, const char*) {
  // A response waits for the flag to be acknowledged before it is posted (cdrom_drive.cpp), so no
  // interrupt ever replaces a pending one: the record is all zero.
  reply_json(JsonFields().raw("{").i("id", id).flag("ok", true).i("overwrites", 0).object("first").i("prev_int", 0)
      .i("new_int", 0).i("frame", 0).raw("}").object("last").i("prev_int", 0).i("new_int", 0).i("frame", 0).raw("}}"));
}

// A missing n becomes -1 and changes nothing, so the same command serves as query and switch. The
// reply reports the switch apart from whether a load is active now, since either can be true
// without the other.
void debug_cmd_turbo_loads(int id, const char* line) {
  const int32_t n = arg_int(line, "n", -1);
  if (n == 0 || n == 1) g_load_accel.enabled = n == 1;
  reply_json(JsonFields().raw("{").i("id", id).flag("ok", true).i("enabled", g_load_accel.enabled ? 1 : 0)
      .i("load_active", cdrom_loading_active() ? 1 : 0).i("game_started", guest_game_entered ? 1 : 0)
      .u64("turbo_frames", g_load_accel.engaged_frames).raw("}"));
}

void debug_cmd_turbo_audio_sink(int id, const char* line) {
  const int32_t n = arg_int(line, "n", -1);
  if (n == 0 || n == 1) g_turbo_audio_sink = n == 1;
  // "enabled" is the switch alone, while "active" also needs load acceleration to be engaged at
  // this moment. Enabled 1 with active 0 is thus the normal answer outside an accelerated load.
  reply_json(JsonFields().raw("{").i("id", id).flag("ok", true).i("enabled", g_turbo_audio_sink ? 1 : 0)
      .i("active", g_turbo_audio_sink && g_load_accel.engaged ? 1 : 0)
      .u64("discarded_spu_frames", g_audio_pump.discarded).raw("}"));
}

void debug_cmd_cd_reinsert(int id, const char*) {
  // Index 0 goes out here with the reinsert source. debug_cmd_disc_select treats 0 as "list only"
  // and does not send it, so this handler is the one that makes that request. A result of 0 is
  // reported as ok.
  const int result = request_disc_change(0, kDiscSourceDebugReinsert);
  reply_json(JsonFields().raw("{").i("id", id).json("ok", result == 0 ? "true" : "false")
      .json("has_disc", cdrom_disc_present() ? "true" : "false").raw("}"));
}

// Lists the roster and, when n is not 0, first asks for that disc. Roster entries count from 1. A
// refused request is not answered with an error: the full listing still goes out, with "ok" false.
void debug_cmd_disc_select(int id, const char* line) {
  const int32_t count = cdrom_get_roster_count();
  if (count <= 0) return reply_error(id, "no multi-disc roster registered");
  const int32_t n = arg_int(line, "n", 0);
  bool ok = true;
  // n is not range-checked here, not even for negative values; request_disc_change decides and its
  // result becomes "ok". The mounted disc is read further down, after the request.
  if (n != 0) ok = request_disc_change(n, kDiscSourceDebugSelect) == 0;
  DebugText t(32768);
  JsonFields(t.s).raw("{").i("id", id).json("ok", ok ? "true" : "false").i("count", count)
      .i("selected", cdrom_get_mounted_disc()).list("discs");
  // The size test ends the list once the text reaches 32768 characters, so "discs" can hold fewer
  // entries than "count" says. The closing fields are appended regardless and keep the JSON well
  // formed.
  for (int32_t i = 1; i <= count && t.s.size() < 32768; ++i) {
    char path[2048];
    // Paths can contain backslashes or quotes, which would break the surrounding JSON string if
    // written raw.
    json_escape_into(path, sizeof path, cdrom_get_roster_path(i));
    t.add("%s\"%s\"", i > 1 ? "," : "", path);
  }
  const bool disc = cdrom_disc_present();
  // Without a disc the sector and track counts are given as 0 and the mounted disc is not queried.
  JsonFields(t.s).raw("]").json("has_disc", disc ? "true" : "false").i("sectors", disc ? cdrom_mounted_leadout() : 0)
      .i("tracks", disc ? cdrom_mounted_track_count() : 0).raw("}");
  reply_append(t.s.c_str());
}

void debug_cmd_disc_tray_log(int id, const char*) {
  // The size must agree with the 32 passed to ring_oldest and with the modulus in the loop;
  // changing one alone would read the wrong slots.
  DiscTrayRecord log[32];
  const uint64_t total = get_disc_tray_log(log);
  DebugText t(12288);
  JsonFields(t.s).raw("{").i("id", id).flag("ok", true).u64("total", total).list("events");
  const uint64_t first = ring_oldest(total, 32);
  for (uint64_t n = first; n < total; ++n) {
    // Events are numbered from 0 and stored by number modulo 32, so event 40 is in slot 8. No
    // entry is skipped in this loop, which is why comparing n with first is enough to place the
    // commas.
    const DiscTrayRecord& r = log[n % 32];
    JsonFields(t.s).add("%s{", n > first ? "," : "").u64("seq", r.sequence).u64("cycle", r.cycle)
        .str("origin", disc_change_source_name(int(r.source))).i("requested", r.requested).i("from", r.before)
        .i("to", r.after).str("result", disc_change_reason_name(r.result)).i("rewind_dropped", r.dropped).raw("}");
  }
  t.add("]}");
  reply_append(t.s.c_str());
}

void debug_cmd_cdrom_trace_clear(int id, const char*) {
  cdrom_trace_clear();
  reply_json(JsonFields().raw("{").i("id", id).flag("ok", true).raw("}"));
}
void debug_cmd_cdrom_command_history_clear(int id, const char*) {
  cdrom_command_history_clear();
  reply_json(JsonFields().raw("{").i("id", id).flag("ok", true).raw("}"));
}
void debug_cmd_cdrom_sector_history_clear(int id, const char*) {
  cdrom_sector_history_clear();
  reply_json(JsonFields().raw("{").i("id", id).flag("ok", true).raw("}"));
}

// Dumps trace events in ascending sequence. Here count bounds the records looked at, through
// ring_first, and the frame filter is applied afterwards, so a narrow filter can return far fewer
// than count. The command history instead counts matches.
void debug_cmd_cdrom_trace_dump(int id, const char* line) {
  const int count = clamp_count(arg_int(line, "count", 256), 1, int(kCdTraceRecords));
  const FrameFilter f = frame_filter(line);
  const CdromTraceRecord* ring = nullptr;
  const uint64_t total = cdrom_trace_ring(&ring);
  const uint64_t oldest = ring_oldest(total, kCdTraceRecords);
  // The two sizes lie 640 apart, one record's budget: for count 1 they are 896 and 256. The clamp
  // to at least 1 matters, because a count of 0 would make the unsigned subtraction of 384 wrap to
  // a huge number.
  auto t = debug_text_or_oom(id, size_t(count) * 640 + 256, size_t(count) * 640 - 384);
  if (!t) return;
  ring_reply_head(*t, id, total, oldest);
  const uint64_t from = ring_first(total, oldest, count);
  uint64_t emitted = 0;
  for (uint64_t seq = from; seq < total && !t->full(); ++seq) {
    const CdromTraceRecord* r = drive_record(ring, kCdTraceRecords, seq);
    if (!r || !f.pass(r->frame)) continue;
    // The comma depends on what has been written, not on the sequence, since records before this
    // one may have been skipped.
    JsonFields(t->s).add("%s{", emitted ? "," : "").u64("seq", seq).str("kind", trace_kind_name(r->kind))
        .i("addr", r->a).i("val", r->b).u("w", r->extra).hex("func", r->function, 8).hex("pc", r->pc, 8)
        .u("frame", r->frame).hex("i_stat", r->i_stat, 8).u("index", r->index).hex("stat", r->stat, 2)
        .hex("request", r->request, 2).hex("irq_enable", r->irq_enable, 2).hex("irq_flag", r->irq_flag, 2)
        .hex("mode", r->mode, 2).u("param", r->param_count).u("resp_read", r->response_read)
        .u("resp_count", r->response_count).u("sector_avail", r->fifo_unread).i("sector_pos", r->fifo_pos)
        .i("sector_size", r->fifo_size).hex("pending_cmd", r->second_command, 2).u("pending", r->second_pending)
        .i("pending_delay", r->second_cycles).u("reading", r->reading).hex("read_cmd", r->read_command, 2)
        .i("read_delay", r->sector_countdown).raw("}");
    ++emitted;
  }
  JsonFields(t->s).raw("]").u64("emitted", emitted).raw("}");
  reply_append_if_active(t->s.c_str());
}

// Lists commands newest first. Count limits the records written, not those examined, so with a
// frame filter the search goes on back through the retained history until enough match, the text
// is full or the oldest is reached.
void debug_cmd_cdrom_command_history(int id, const char* line) {
  const int count = clamp_count(arg_int(line, "count", 128), 1, int(kCdCommandRecords));
  const FrameFilter f = frame_filter(line);
  const CdromCommandRecord* ring = nullptr;
  const uint64_t total = cdrom_command_history(&ring);
  const uint64_t oldest = ring_oldest(total, kCdCommandRecords);
  // Same scheme as the trace dump with 800 per record: count 1 gives 1056 and 256, and again a
  // count of 0 would wrap.
  auto t = debug_text_or_oom(id, size_t(count) * 800 + 256, size_t(count) * 800 - 544);
  if (!t) return;
  ring_reply_head(*t, id, total, oldest);
  uint64_t emitted = 0;
  // seq stays one above the record being visited, so the unsigned counter can reach sequence 0
  // without wrapping. With total 5 and oldest 0 it visits 4, 3, 2, 1, 0.
  for (uint64_t seq = total; seq > oldest && emitted < uint64_t(count) && !t->full(); --seq) {
    const CdromCommandRecord* r = drive_record(ring, kCdCommandRecords, seq - 1);
    if (!r || !f.pass(r->frame)) continue;
    JsonFields(t->s).add("%s{", emitted ? "," : "").u64("seq", (unsigned long long)(seq - 1)).u64("cycle", r->cycle)
        .u("frame", r->frame).str("kind", r->kind == 'C' ? "exec" : r->kind == 'Q' ? "queued" : "unknown")
        .hex("cmd", r->opcode, 2).u("param_count", r->param_count).list("params");
    // At most 16 parameters are listed, while "param_count" is given as recorded; the response
    // bytes below have the same cap.
    for (unsigned i = 0; i < r->param_count && i < 16; ++i) t->add("%s\"0x%02X\"", i ? "," : "", r->params[i]);
    JsonFields(t->s).raw("]").hex("stat", r->stat, 2).hex("request", r->request, 2).hex("irq_enable", r->irq_enable, 2)
        .hex("irq_flag", r->irq_flag, 2).hex("mode", r->mode, 2)
        .uints("seek_msf", {uint32_t(r->setloc_minute), uint32_t(r->setloc_second), uint32_t(r->setloc_frame)})
        .uints("read_msf", {uint32_t(r->position_minute), uint32_t(r->position_second), uint32_t(r->position_frame)})
        .hex("read_cmd", r->read_command, 2).u("reading", r->reading).hex("pending_cmd", r->second_command, 2)
        .u("pending", r->second_pending).hex("queued_cmd", r->queued_command, 2).u("queued", r->queued)
        .hex("func", r->function, 8).hex("pc", r->pc, 8).hex("i_stat", r->i_stat, 8).list("response");
    for (unsigned i = 0; i < r->response_count && i < 16; ++i) t->add("%s\"0x%02X\"", i ? "," : "", r->response[i]);
    t->add("]}");
    ++emitted;
  }
  JsonFields(t->s).raw("]").u64("emitted", emitted).raw("}");
  reply_append_if_active(t->s.c_str());
}

void debug_cmd_cdrom_sector_history(int id, const char* line) {
  const int count = clamp_count(arg_int(line, "count", 64), 1, int(kCdSectorRecords));
  uint32_t want = 0;
  // The lba is parsed as hexadecimal, unlike the decimal-style count. Whether it was given is kept
  // apart from its value, so lba 0 remains a usable filter.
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
    // Eight one-byte fields are packed into a 64-bit word, lowest byte first, and shifting gives
    // the same order on any host. They are, in order: mode, have_raw, raw_mode, xa_file,
    // xa_channel, xa_submode, xa_coding and data_delivered. Low bytes 0x0120 give mode 0x20 and
    // have_raw 1.
    for (int i = 0; i < 8; ++i) b[i] = uint8_t(packing >> (8 * i));
    // The preview is cut to 128 bytes, 256 hex digits, which has to fit in the 760 characters
    // budgeted per record. "bytes_len" reports this cut length, so it matches the hex that
    // follows.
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
  JsonFields(t->s).raw("]").u64("emitted", emitted).raw("}");
  reply_append_if_active(t->s.c_str());
}

// Sends the reply in pieces: a head that leaves the array open, one piece per record, then the
// closing brackets. An early return between head and tail would leave the client with broken JSON.
void debug_cmd_cdrom_timing_dump(int id, const char* line) {
  const int tail = clamp_count(arg_int(line, "tail", 1024), 1, 4096);
  const FrameFilter lba = frame_filter(line, "lba_lo", "lba_hi");
  const uint64_t total = cdrom_timing_count();
  reply_json(JsonFields().raw("{").i("id", id).flag("ok", true).u64("total", total).list("entries"));
  // The tail is taken before the lba filter, so the filter sees only the newest records. With
  // total 5000 and tail 1024, first is 3976 and the loop covers numbers 3977 to 5000, shown as
  // sequences 3976 to 4999.
  const uint64_t first = total > uint64_t(tail) ? total - uint64_t(tail) : 0;
  bool any = false;
  for (uint64_t n = first + 1; n <= total; ++n) {
    CdromTimingRecord r;
    if (!cdrom_timing_record(n, &r) || !lba.pass(r.lba)) continue;
    // The low six bits of flags are separate markers, bit 0 for "data" up to bit 5 for
    // "intc_seen". A value of 0x13 sets data, dma and irq_armed and leaves pended, lost and
    // intc_seen at 0.
    reply_json(JsonFields().add("%s{", any ? "," : "").u64("seq", (unsigned long long)(n - 1)).i("lba", r.lba)
        .i("frame", r.frame).u64("due", r.scheduled).u64("buffer", r.read).u64("irq_arm", r.delivered)
        .u64("intc", r.raised).i("data", r.flags & 1).i("dma", (r.flags >> 1) & 1).i("pended", (r.flags >> 2) & 1)
        .i("lost", (r.flags >> 3) & 1).i("irq_armed", (r.flags >> 4) & 1).i("intc_seen", (r.flags >> 5) & 1).raw("}"));
    any = true;
  }
  reply_printf("]}");
}

void debug_cmd_cdrom_bursts(int id, const char* line) {
  // The upper limit equals the size of the array below; raising it without enlarging the array
  // would let the fill run past the end.
  const int count = clamp_count(arg_int(line, "count", 32), 1, 128);
  CdromLoadBurst bursts[128];
  const int32_t n = cdrom_get_load_bursts(bursts, count);
  reply_json(JsonFields().raw("{").i("id", id).flag("ok", true).u("total", cdrom_load_burst_count())
      .i("instant_max_per_frame", int(cdrom_get_instant_rate())).list("bursts"));
  for (int32_t i = 0; i < n; ++i) {
    const CdromLoadBurst& b = bursts[i];
    // Both end frames belong to the burst, hence the + 1: frames 100 to 104 count as 5, and a
    // burst within one frame as 1. "ms" is the plain difference of the two times.
    reply_json(JsonFields().add("%s{", i ? "," : "").i("start_frame", b.first_frame).i("end_frame", b.last_frame)
        .i("frames", b.last_frame - b.first_frame + 1).i64("ms", (long long)(b.last_ms - b.first_ms))
        .i("sectors", b.sectors).i("rate", b.rate).i("divisor", b.divisor).raw("}"));
  }
  reply_printf("]}");
}

void debug_cmd_cdrom_sector_dump(int id, const char* line) {
  int32_t offset = arg_int(line, "offset", 0);
  if (offset < 0) offset = 0;
  // 2340 is also the size of the byte buffer, so the requested length cannot exceed it. A negative
  // offset has already been raised to 0.
  const int len = clamp_count(arg_int(line, "len", 128), 1, 2340);
  uint8_t info[28];
  uint8_t bytes[2340];
  const uint32_t copied = cdrom_sector_dump(offset, uint32_t(len), bytes, info);
  int32_t w[6];
  // The info block starts with six 32-bit integers, with a 16-bit word at byte 24; its last two
  // bytes are not used here. Copying with memcpy avoids alignment and aliasing trouble on a byte
  // array.
  std::memcpy(w, info, sizeof w);
  uint16_t mode;
  std::memcpy(&mode, info + 24, 2);
  auto t = debug_text_or_oom(id, size_t(len) * 2 + 512, 0);
  if (!t) return;
  // The first three integers describe the current sector and the next three the last one. The
  // 16-bit word splits into mode in the low byte and have_raw in the high byte: 0x0120 prints as
  // mode 0x20 and have_raw 1. "len" is what was copied, which may differ from what was asked for.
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
  // A negative tail means no tail limit, leaving up to 65536 records. With total 70000 and the
  // default tail of 256, the loop runs over sequences 69744 to 69999.
  if (tail >= 0 && uint64_t(tail) < count) count = uint64_t(tail);
  // This count is the size of the window, fixed before the lba filter and max_entries apply, so
  // the entries that follow may be fewer.
  reply_json(JsonFields().raw("{").i("id", id).flag("ok", true).u64("total", total).u64("count", count)
      .list("entries"));
  int32_t printed = 0;
  // The walk goes from older to newer, so when max_entries cuts it short the newest records are
  // the ones left out. A max_entries of 0 or less yields an empty list.
  for (uint64_t seq = total - count; seq < total && printed < max_entries; ++seq) {
    int32_t id_lba = -1;
    uint32_t dest = 0, size = 0;
    dma_get_load_record(uint32_t(seq), &id_lba, &dest, &size);
    // The lba is preset to -1 before the lookup, so a record that leaves it untouched, or carries
    // a negative lba, is dropped.
    if (id_lba < 0 || !lba.pass(id_lba)) continue;
    reply_json(JsonFields().add("%s{", printed ? "," : "").i("lba", id_lba).hex("dest", dest, 8).u("size", size)
        .raw("}"));
    ++printed;
  }
  reply_printf("]}");
}

// Lists CD-ROM DMA transfers in ascending order. By default it starts at the oldest retained
// record and stops after count matches; with newest set it starts count records before the end, so
// the frame filter then sees only that last stretch.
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
  // The start moves only forward, never to before the oldest retained record, and the first
  // comparison keeps the unsigned subtraction from wrapping. With total 1000, count 256 and oldest
  // below 744, it starts at 744.
  if (newest && total > uint64_t(count) && total - uint64_t(count) > from) from = total - uint64_t(count);
  uint64_t emitted = 0;
  for (uint64_t seq = from; seq < total && emitted < uint64_t(count) && !t->full(); ++seq) {
    const CdromDmaHistoryRecord& r = ring[seq % kCdromHistorySize];
    // This ring is numbered from 0 and indexed by the sequence itself, without the + 1 used for
    // the drive's rings, so drive_record does not fit here. A slot with another sequence is passed
    // over.
    if (r.seq != seq || !f.pass(r.frame_start)) continue;
    JsonFields(t->s).add("%s{", emitted ? "," : "").u64("seq", seq).u("frame_start", r.frame_start)
        .u("frame_end", r.frame_end).hex("start_addr", r.start_addr, 8).hex("final_addr", r.final_addr, 8)
        .u("requested_words", r.requested_words).u("moved_words", r.moved_words).hex("bcr", r.bcr, 8)
        .hex("chcr", r.chcr, 8).hex("dpcr", r.dpcr, 8).hex("dicr_start", r.dicr_start, 8).hex("dicr_end", r.dicr_end, 8)
        .hex("i_stat_start", r.i_stat_start, 8).hex("i_stat_end", r.i_stat_end, 8).hex("func", r.func, 8)
        .hex("pc", r.pc, 8).i("lba", r.lba).i("sector_size", r.sector_size)
        .i("sector_read_pos_start", r.sector_read_pos_start).i("sector_read_pos_end", r.sector_read_pos_end)
        .hex("mode", r.mode, 2).u("sector_available_start", r.sector_available_start)
        .u("sector_available_end", r.sector_available_end).u("completed", r.completed).list("first_words");
    for (unsigned i = 0; i < r.first_count && i < 16; ++i) t->add("%s\"0x%08X\"", i ? "," : "", r.first_words[i]);
    JsonFields(t->s).raw("]").list("last_words");
    for (unsigned i = 0; i < r.last_count && i < 16; ++i) t->add("%s\"0x%08X\"", i ? "," : "", r.last_words[i]);
    t->add("]}");
    ++emitted;
  }
  JsonFields(t->s).raw("]").u64("emitted", emitted).raw("}");
  reply_append_if_active(t->s.c_str());
}

void debug_cmd_load_transitions(int id, const char* line) {
  const int count = clamp_count(arg_int(line, "count", 128), 1, int(kLoadTransitionRing));
  const uint64_t total = load_transition_total();
  reply_json(JsonFields().raw("{").i("id", id).flag("ok", true).u64("total", total).list("edges"));
  // With total 300 and count 128 this covers sequences 172 to 299. A sequence for which
  // load_transition_get returns false is left out, so the client should go by "seq" and not by
  // position in the list.
  const uint64_t first = total > uint64_t(count) ? total - uint64_t(count) : 0;
  bool any = false;
  for (uint64_t seq = first; seq < total; ++seq) {
    LoadTransitionRecord r;
    if (!load_transition_get(seq, &r)) continue;
    reply_json(JsonFields().add("%s{", any ? "," : "").u64("seq", seq).u("frame", r.frame).u("host_ms", r.host_ms)
        .u("read", r.read).u("load", r.load).u("turbo", r.turbo).u("load_run", r.load_run).raw("}"));
    any = true;
  }
  reply_printf("]}");
}
