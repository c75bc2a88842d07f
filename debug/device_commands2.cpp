// Device commands, second half: the DMA trace and hold records, the MDEC, interrupt-entry and
// I_MASK rings, VBlank pacing, the idle-loop and vsync-poll shortcuts, the BIOS event table, the
// SPU and audio path, and the serial port with its pads and memory cards.
//
// The serial port records its byte transfers, acknowledge interrupts, card transactions and card
// hand-offs once the server started; the control-register writes, the card manager and the pc
// and chain traces are not recorded by this machine: their commands answer with empty lists and
// zero totals.
#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "cdrom/cdrom.h"
#include "clock/dma.h"
#include "clock/idle_skip.h"
#include "clock/mdec.h"
#include "clock/sched.h"
#include "clock/timers.h"
#include "clock/vsync_query.h"
#include "core/bus.h"
#include "core/cpu_context.h"
#include "core/function_entry.h"
#include "debug/debug_internal.h"
#include "debug/host_timing.h"
#include "debug/input_override.h"
#include "debug/json_fields.h"
#include "debug/request.h"
#include "debug/server.h"
#include "gpu/gpu.h"
#include "gpu/gpu_state.h"
#include "host/audio_out.h"
#include "host/fast_forward.h"
#include "spu_sio/memcard.h"
#include "spu_sio/pad.h"
#include "spu_sio/sio.h"
#include "spu_sio/spu.h"

namespace {

// Reports recorded and live device state as JSON, and lets a few commands clear a ring, switch a
// shortcut or write an audio dump. Ring commands that take a count typically fetch the ring with
// its running total, clamp the count, start that many records before the total and index by
// sequence modulo the ring size, so entries come out oldest first. A reply is either built in one
// text and sent at the end or streamed in pieces. A streamed reply must settle its errors before
// the first piece goes out.
const char* tf(bool b) { return b ? "true" : "false"; }

// An inclusive range of frames in which a negative bound means no limit on that side. With lo 100
// and hi -1, frame 100 and everything later pass; with both at -1 every frame does.
struct FrameWindow {
  int32_t lo, hi;
  bool pass(int64_t frame) const { return (lo < 0 || frame >= lo) && (hi < 0 || frame <= hi); }
};
// Missing keys become -1, so a request without frame_lo and frame_hi filters nothing.
FrameWindow frame_window(const char* line) { return {arg_int(line, "frame_lo", -1), arg_int(line, "frame_hi", -1)}; }

// The bare acknowledgement shared by the clear and reset commands, which have nothing to report
// beyond having run.
void ok_only(int id) { reply_json(JsonFields().raw("{").i("id", id).flag("ok", true).raw("}")); }

// The SPU and audio family names its errors "err"; both keys go out so that every client finds it.
void audio_error(int id, const char* text) {
  reply_json(JsonFields().raw("{").i("id", id).flag("ok", false).str("err", text).str("error", text).raw("}"));
}

}  // namespace

// ---- DMA, MDEC, timers, interrupts, pacing -----------------------------------------------------

void debug_cmd_dma_trace_dump(int id, const char* line) {
  // The count is held between 1 and the ring size, and it also sizes the reply text below, so it
  // has to be clamped before the allocation.
  const int count = clamp_count(arg_int(line, "count", 256), 1, int(kDmaTraceSize));
  const DmaTraceRecord* ring = nullptr;
  const uint64_t total = dma_trace_get(&ring);
  const uint64_t oldest = ring_oldest(total, kDmaTraceSize);
  auto t = debug_text_or_oom(id, size_t(count) * 512 + 256, size_t(count) * 512 - 256);
  // With no text buffer the command ends here and adds no reply of its own.
  if (!t) return;
  ring_reply_head(*t, id, total, oldest);
  const uint64_t from = ring_first(total, oldest, count);
  uint64_t emitted = 0;
  for (uint64_t seq = from; seq < total && !t->full(); ++seq) {
    const DmaTraceRecord& r = ring[seq % kDmaTraceSize];
    // A slot is reused every kDmaTraceSize records, so its stored number is checked against the
    // one wanted. A slot that holds another record is skipped instead of being shown under the
    // wrong sequence number.
    if (r.seq != seq) continue;
    const char* kind = r.kind == 'S' ? "start" : r.kind == 'W' ? "write" : r.kind == 'C' ? "complete" : "unknown";
    // The comma depends on how many records were written, not on the loop position, because
    // skipped records would otherwise leave a stray leading comma and break the JSON.
    JsonFields(t->s).add("%s{", emitted ? "," : "").u64("seq", seq).u("frame", r.frame).str("kind", kind).i("ch", r.ch)
        .u("words", r.words).hex("madr", r.madr, 8).hex("bcr", r.bcr, 8).hex("chcr", r.chcr, 8).hex("dpcr", r.dpcr, 8)
        .hex("dicr_before", r.dicr_before, 8).hex("dicr_after", r.dicr_after, 8)
        .hex("i_stat_before", r.i_stat_before, 8).hex("i_stat_after", r.i_stat_after, 8).hex("func", r.func, 8)
        .hex("pc", r.pc, 8).raw("}");
    ++emitted;
  }
  JsonFields(t->s).raw("]").u64("emitted", emitted).raw("}");
  reply_append_if_active(t->s.c_str());
}

void debug_cmd_dma_trace_clear(int id, const char*) {
  dma_trace_clear();
  ok_only(id);
}

void debug_cmd_dma_hold_stats(int id, const char*) {
  DmaHoldTotals h{};
  // Passing null for the ring asks for the totals alone; debug_cmd_dma_hold_ring uses the same
  // call to get both.
  dma_get_hold_stats(&h, nullptr);
  reply_json(JsonFields().raw("{").i("id", id).flag("ok", true).u("frame", guest_frame_counter()).u64("count", h.count)
      .u64("held_cycles", h.held_cycles).u64("host_us", h.host_us).u64("words", h.words).u64("steps", h.steps)
      .u64("exc_count", h.exc_count).u64("exc_held_cycles", h.exc_held_cycles).u64("exc_host_us", h.exc_host_us)
      .raw("}"));
}

void debug_cmd_dma_hold_ring(int id, const char* line) {
  const int count = clamp_count(arg_int(line, "count", 256), 1, int(kDmaHoldRingSize));
  const FrameWindow f = frame_window(line);
  DmaHoldTotals h{};
  const DmaHoldRecord* ring = nullptr;
  dma_get_hold_stats(&h, &ring);
  const uint64_t total = h.count;
  // Picks the newest n records before the frame window is applied. With a total of 1000 and a
  // count of 256 the loop covers 744 to 999, and a window outside those frames yields no entries
  // even if older records in the ring would match.
  uint64_t n = total < uint64_t(count) ? total : uint64_t(count);
  if (n > kDmaHoldRingSize) n = kDmaHoldRingSize;
  auto t = debug_text_or_oom(id, size_t(n) * 260 + 256, n ? size_t(n) * 260 - 4 : 0);
  if (!t) return;
  JsonFields(t->s).raw("{").i("id", id).flag("ok", true).u64("total", total).list("entries");
  uint64_t emitted = 0;
  // A null ring ends the loop at once, which gives a well-formed reply with an empty list. The
  // index is the running sequence modulo the ring size.
  for (uint64_t seq = total - n; ring && seq < total && !t->full(); ++seq) {
    const DmaHoldRecord& r = ring[seq % kDmaHoldRingSize];
    if (!f.pass(r.frame)) continue;
    JsonFields(t->s).add("%s{", emitted ? "," : "").u64("seq", r.seq).u64("cycle", r.cycle).u("frame", r.frame)
        .u("held_cycles", r.held_cycles).u("words", r.words).u("steps", r.steps).u("host_us", r.host_us)
        .hex("kick_pc", r.kick_pc, 8).hex("madr", r.madr, 8).u("in_exc", r.in_exc).u("still_active", r.still_active)
        .raw("}");
    ++emitted;
  }
  // "emitted" tells the client how many entries survived the frame window and the text limit,
  // while "total" counts every hold recorded.
  JsonFields(t->s).raw("]").u64("emitted", emitted).raw("}");
  reply_append_if_active(t->s.c_str());
}

void debug_cmd_mdec_state(int id, const char*) {
  MdecDebugState m{};
  // Fills one structure in a single call, so the values printed from m below come from one
  // reading. Only trace_total is asked for separately.
  mdec_fill_debug_state(&m);
  reply_json(JsonFields().raw("{").i("id", id).flag("ok", true).hex("command", m.command, 8)
      .u("expected_halfwords", m.expected_halfwords).u("input_count", m.input_count).u("output_size", m.output_size)
      .u("output_pos", m.output_pos).u("output_depth", m.output_depth).u("output_signed", m.output_signed)
      .u("output_bit15", m.output_bit15).u("busy", m.busy).u("input_full", m.input_full)
      .u("enable_dma_in", m.enable_dma_in).u("enable_dma_out", m.enable_dma_out).hex("last_status", m.last_status, 8)
      .u("decode_macroblocks", m.decode_macroblocks).u("decode_blocks", m.decode_blocks)
      .u("decode_stop_reason", m.decode_stop_reason).u("decode_input_pos", m.decode_input_pos)
      .u("decode_input_end", m.decode_input_end).u("dma_in_words", m.dma_in_words).u("dma_out_words", m.dma_out_words)
      .u("dma_read_underflows", m.dma_read_underflows).u64("trace_total", mdec_get_trace()).raw("}"));
}

void debug_cmd_mdec_trace(int id, const char* line) {
  // Indexed by the record's kind number, 0 to 11, so the order of the names must follow the
  // recorder's numbering. A kind above 11 prints as "unknown" instead of reading past the table.
  static const char* const kKinds[] = {"unknown",       "reset",        "ctrl_write",    "cmd_begin",
                                       "cmd_done",      "decode_done",  "dma_in_start",  "dma_in_end",
                                       "dma_out_start", "dma_out_end",  "output_drained", "read_underflow"};
  const uint64_t total = mdec_get_trace();
  // Without seq_lo and seq_hi the window is the newest 256 records; at a total of 1000 that is 744
  // up to, but not including, 1000. arg_auto replaces a bound only when the request gives one.
  uint64_t lo = total > 256 ? total - 256 : 0, hi = total;
  arg_auto(line, "seq_lo", &lo);
  arg_auto(line, "seq_hi", &hi);
  const int count = clamp_count(arg_int(line, "count", 256), 1, int(kMdecTraceSize));
  const uint64_t oldest = total > kMdecTraceSize ? total - kMdecTraceSize : 0;
  // Pulls the window back to what the ring still holds. The reply shows these adjusted bounds, so
  // a client paging through the trace can see that its older records are already gone.
  if (lo < oldest) lo = oldest;
  if (hi > total) hi = total;
  std::vector<MdecTraceRecord> copy;
  try {
    copy.resize(size_t(count));
  } catch (const std::bad_alloc&) {
    return reply_error(id, "oom");
  }
  // An empty or reversed window skips the read and leaves n at 0. Otherwise the records are copied
  // out first, and at most count of them, the size of the vector.
  const uint32_t n = lo < hi ? mdec_read_trace(lo, hi, copy.data(), uint32_t(count)) : 0;
  auto t = debug_text_or_oom(id, size_t(n) * 384 + 256, 0);
  if (!t) return;
  JsonFields(t->s).raw("{").i("id", id).flag("ok", true).u64("total", total).u64("oldest", oldest).u64("seq_lo", lo)
      .u64("seq_hi", hi).list("entries");
  // This loop has no full() test: it is bounded by n, and the text was sized from n at 384
  // characters a record. Adding fields to an entry means checking that figure again.
  for (uint32_t i = 0; i < n; ++i) {
    const MdecTraceRecord& r = copy[i];
    JsonFields(t->s).add("%s{", i ? "," : "").u64("seq", r.seq).u("frame", r.frame)
        .str("kind", r.kind <= 11 ? kKinds[r.kind] : "unknown").hex("value", r.value, 8).hex("command", r.command, 8)
        .u("input_count", r.input_count).u("expected_halfwords", r.expected_halfwords).u("output_size", r.output_size)
        .u("output_pos", r.output_pos).u("macroblocks", r.macroblocks).u("blocks", r.blocks)
        .u("stop_reason", r.stop_reason).u("underruns", r.underruns).raw("}");
  }
  JsonFields(t->s).raw("]").u("emitted", n).raw("}");
  reply_append_if_active(t->s.c_str());
}

// Empties the trace in the MDEC module; the decoder state that debug_cmd_mdec_state shows is read
// through a separate call.
void debug_cmd_mdec_trace_clear(int id, const char*) {
  mdec_clear_trace();
  ok_only(id);
}

void debug_cmd_fmv_state(int id, const char*) {
  int enabled = 0, hold = 0;
  uint32_t table = 0, movie = 0;
  const char* path = nullptr;
  // The defaults set above stand for anything the call leaves untouched. A null path is then shown
  // as the text "(null)", and the path is escaped because it may hold backslashes or quotes.
  fmv_skip_get_config(&enabled, &table, &movie, &hold, &path);
  char escaped[1024];
  json_escape_into(escaped, sizeof escaped, path ? path : "(null)");
  MdecDebugState m{};
  mdec_fill_debug_state(&m);
  // Gathers the skip settings, MDEC progress, CD delivery counts and pad 1 in one reply, so a
  // stuck movie can be traced to the stage that stopped moving by comparing two calls.
  reply_json(JsonFields().raw("{").i("id", id).flag("ok", true).str("config_path", escaped).i("auto_skip_fmv", enabled)
      .i("fmv_skip_no_xa_hold", hold).hex("fmv_skip_total_table", table, 8).hex("fmv_skip_movie_id", movie, 8)
      .u("mdec_decode_count", mdec_get_decode_count()).u("mdec_decode_macroblocks", m.decode_macroblocks)
      .u("mdec_dma_out_words", m.dma_out_words).i("xa_stream_active", cdrom_xa_stream_active() ? 1 : 0)
      .u64("cd_dataready_fires", cdrom_delivered_count()).u64("cd_irq_delivered", g_irq_delivery.stats.cdrom_deliveries)
      .hex("pad1", unsigned(pad_get_buttons0()), 4).raw("}"));
}

void debug_cmd_cycles_to_next_event(int id, const char*) {
  // The mask is read once and handed to every per-device query, so those answers rest on the same
  // set of enabled interrupts. The combined figure comes from the scheduler's own calculation and
  // can be compared with the parts.
  const uint32_t mask = g_irq.i_mask;
  reply_json(JsonFields().raw("{").i("id", id).flag("ok", true).hex("i_stat", g_irq.i_stat, 8).hex("i_mask", mask, 8)
      .u("cycles_to_next_event", sched_cycles_to_next_irq()).u("timers", timers_next_event(mask))
      .u("cdrom", cdrom_cycles_to_next_event(mask)).u("dma", dma_cycles_to_irq(mask)).u("sio", sio_next_event(mask))
      .raw("}"));
}

void debug_cmd_vblank_rate(int id, const char*) {
  const bool pal = sched_is_pal() != 0;
  // Three separate counters are shown side by side: raises paced by cycles, interrupts actually
  // delivered and raises from the GPU polling path. A gap between raised and delivered shows
  // VBlanks that did not reach the guest as interrupts of their own.
  reply_json(JsonFields().raw("{").i("id", id).flag("ok", true).u64("cycle_paced_raise", sched_vblank_raises())
      .u64("delivered", g_irq_delivery.stats.vblank_deliveries).u64("pollhack_raise", gpu_pollhack_raises())
      .i("doff_min", g_gpu.last_doff_min).i("doff_max", g_gpu.last_doff_max).u("doff_cnt", g_gpu.last_doff_count)
      .str("video_standard", pal ? "PAL" : "NTSC").u("vblank_cycles", g_video_timing.cycles_per_frame)
      .u("hblank_cycles", g_video_timing.cycles_per_line).u("lines_per_frame", g_video_timing.lines_per_frame)
      .u("video_standard_changes", sched_get_standard_changes()).raw("}"));
}

void debug_cmd_idle_skip(int id, const char* line) {
  // The default of -1 means "leave as it is", so calling without "enable" is a pure query. Values
  // other than 0 and 1 are ignored as well, and the reply shows the switch as it now stands.
  const int32_t enable = arg_int(line, "enable", -1);
  if (enable == 0 || enable == 1) idle_skip_set_enabled(enable);
  const IdleSkipStats& s = g_idle_skip_stats;
  reply_json(JsonFields().raw("{").i("id", id).flag("ok", true).i("enabled", int(g_idle_skip_switch))
      .u64("skips", s.skips).u64("cycles_skipped", s.cycles_skipped).hex("last_pc", s.last_pc, 8)
      .u("last_quantum", s.last_quantum).raw("}"));
}

void debug_cmd_vsync_query_hle(int id, const char* line) {
  const int32_t enable = arg_int(line, "enable", -1), horizon = arg_int(line, "horizon", -1),
                extra = arg_int(line, "extra", -1);
  // The three switches are set independently, each only by an explicit 0 or 1. They are applied
  // before the state is printed, so the reply already reflects the change.
  if (enable == 0 || enable == 1) vsync_query_set_enabled(enable);
  if (horizon == 0 || horizon == 1) vsync_query_set_horizon_enabled(horizon);
  if (extra == 0 || extra == 1) vsync_query_set_extra_horizon_enabled(extra);
  const VsyncQueryHle& v = g_vsync_query;
  reply_json(JsonFields().raw("{").i("id", id).flag("ok", true).u("enabled", v.enabled)
      .u("horizon_enabled", v.horizon_enabled).u("extra_horizon_enabled", v.extra_horizon_enabled)
      .u("horizon_any", v.horizon_any).u64("calls", v.calls).u64("handled", v.handled)
      .u64("fallback_mode", v.fallback_mode).u64("fallback_diagnostic", v.fallback_diagnostic)
      .u64("fallback_layout", v.fallback_layout).u("horizon_sites", v.horizon.count).u64("horizon_hits", v.horizon.hits)
      .u64("horizon_cycles", v.horizon.cycles).u("extra_horizon_sites", v.extra.count)
      .u64("extra_horizon_hits", v.extra.hits).u64("extra_horizon_cycles", v.extra.cycles).raw("}"));
}

void debug_cmd_imask_trace(int id, const char* line) {
  int32_t count = arg_int(line, "count", 64);
  // Only the lower end is clamped here; the upper end follows from min(count, kept) below, so a
  // huge count simply shows everything the ring holds.
  if (count < 1) count = 1;
  const bool only_b7c = arg_int(line, "only_b7c", 0) != 0;
  uint32_t next = 0;
  uint64_t total = 0;
  const ImaskTraceRecord* ring = imask_trace_ring(&next, &total);
  const uint64_t kept = ring_held(total, kImaskTraceSize);
  const uint64_t n = uint64_t(count) < kept ? uint64_t(count) : kept;
  // The reply is streamed piece by piece from here on. The "count" sent now is the number of
  // records looked at; with only_b7c set, fewer entries may follow, since the filter runs later.
  reply_json(JsonFields().raw("{").i("id", id).flag("ok", true).u("bit7_sets", imask_trace_enabled_count())
      .u("bit7_clears", imask_trace_disabled_count()).u64("total", total).u64("count", n).list("entries"));
  bool any = false;
  for (uint64_t i = total - n; ring && i < total; ++i) {
    const ImaskTraceRecord& r = ring[i % kImaskTraceSize];
    if (only_b7c && !r.bit7_cleared) continue;
    // The masks are cut to 11 bits, one for each interrupt source of I_MASK, and fit three hex
    // digits. Bit 7, which the b7s and b7c fields follow, is the controller and memory-card
    // interrupt.
    reply_json(JsonFields().add("%s{", any ? "," : "").hex("old", r.old_mask & 0x7FFu, 3)
        .hex("new", r.new_mask & 0x7FFu, 3).hex("func", r.function_pc, 8).hex("pc", r.store_pc, 8).u("w", r.width)
        .u("b7s", r.bit7_set).u("b7c", r.bit7_cleared).u("exc", r.in_handler).raw("}"));
    any = true;
  }
  reply_printf("]}");
}

void debug_cmd_irqctx_ring(int id, const char* line) {
  const FrameWindow f = frame_window(line);
  const int count = clamp_count(arg_int(line, "count", 128), 1, int(kIrqRingSize));
  uint64_t total = 0;
  const IrqEntryRecord* ring = sched_irq_ring(&total);
  // The newest n entries are chosen first and the frame window is applied to those. To look
  // further back in time the client has to raise count, up to the ring size, and not just move the
  // window.
  uint64_t n = total < uint64_t(count) ? total : uint64_t(count);
  if (n > kIrqRingSize) n = kIrqRingSize;
  auto t = debug_text_or_oom(id, size_t(n) * 480 + 512, size_t(n) * 480);
  if (!t) return;
  JsonFields(t->s).raw("{").i("id", id).flag("ok", true).u64("total", total).list("entries");
  uint64_t emitted = 0;
  for (uint64_t seq = total - n; ring && seq < total && !t->full(); ++seq) {
    const IrqEntryRecord& r = ring[seq % kIrqRingSize];
    if (!f.pass(r.frame)) continue;
    // Register pairs ending in _exit and _saved sit next to each other so that a client can
    // compare the value at the handler's exit with the one saved at entry, register by register.
    JsonFields(t->s).add("%s{", emitted ? "," : "").u64("seq", r.seq).u64("cycle", r.cycle).u("frame", r.frame)
        .u("vblank", r.vblank).hex("d44", r.d44, 8).u("cdrom_active", r.cdrom_active).i("dma_depth", r.dma_depth)
        .hex("sr", r.sr, 8).hex("istat", r.istat, 8).hex("imask", r.imask, 8).hex("take_pc", r.take_pc, 8)
        .hex("real_epc", r.real_epc, 8).hex("exit_pc", r.exit_pc, 8).u("exit_reason", r.exit_reason)
        .u("same_thread", r.same_thread).u("restored", r.restored).hex("v0_exit", r.v0_exit, 8)
        .hex("v0_saved", r.v0_saved, 8).hex("v1_exit", r.v1_exit, 8).hex("v1_saved", r.v1_saved, 8)
        .hex("ra_exit", r.ra_exit, 8).hex("ra_saved", r.ra_saved, 8).u("redirects", r.redirects)
        .hex("entry_sp", r.entry_sp, 8).u("pump_site", r.pump_site).u64("exit_cycle", r.exit_cycle).raw("}");
    ++emitted;
  }
  JsonFields(t->s).raw("]").u64("emitted", emitted).raw("}");
  reply_append_if_active(t->s.c_str());
}

// ---- BIOS event-callback table ------------------------------------------------------------------

namespace {

constexpr uint32_t kEvcbRing = 4096;
// The number of table entries one snapshot has room for. Both the capture and the printing stop at
// this bound, so they must change together with the array below.
constexpr uint32_t kEvcbMaxEntries = 32;

// One reading of the event table with the registers and flags around it. An entry has room for 7
// words, 28 bytes, which is the stride used when reading guest RAM; the first five are read and
// printed.
struct EvcbWalkSnapshot {
  uint64_t seq, fn_entry_seq;
  uint8_t exit_flag;
  uint32_t evcb_base, evcb_total_bytes, entry_count;
  uint32_t a0, a1, v0;
  uint32_t counter_7514, flag_755A, flag_75C0;
  uint32_t frame;
  uint32_t entries[kEvcbMaxEntries][7];
};

// Nothing takes walk snapshots yet; the ring exists once the server started.
struct EvcbWalkRing {
  std::unique_ptr<EvcbWalkSnapshot[]> slots;
  // total is the running number of snapshots, and the slot of a snapshot is its number modulo
  // kEvcbRing. The other counters split the walks by how they were seen.
  uint64_t total = 0, entry_count = 0, exit_count = 0, unwound_count = 0;
  int pending_active = 0;
};
EvcbWalkRing s_evcb;

// Streams one complete JSON object without a comma before or after it, so the caller places
// separators. It serves both the ring dump and the on-demand snapshot.
void print_evcb_snapshot(const EvcbWalkSnapshot& s) {
  reply_json(JsonFields().raw("{").u64("seq", s.seq).u64("fn_entry_seq", s.fn_entry_seq)
      .str("tag", s.exit_flag ? "exit" : "entry").hex("evcb_base", s.evcb_base, 8)
      .u("evcb_total_bytes", s.evcb_total_bytes).u("entry_count", s.entry_count).hex("a0", s.a0, 8).hex("a1", s.a1, 8)
      .hex("v0", s.v0, 8).u("counter_7514", s.counter_7514).hex("flag_755A", s.flag_755A, 8)
      .hex("flag_75C0", s.flag_75C0, 8).u("frame", s.frame).list("entries"));
  // Bounded twice: by the count the snapshot claims and by the array's size, so a larger claimed
  // count can't read past the entries.
  for (uint32_t i = 0; i < s.entry_count && i < kEvcbMaxEntries; ++i) {
    if (i) reply_printf(",");
    reply_json(JsonFields().raw("{").u("i", i).hex("class", s.entries[i][0], 8).hex("status", s.entries[i][1], 8)
        .hex("spec", s.entries[i][2], 8).hex("mode", s.entries[i][3], 8).hex("fhandler", s.entries[i][4], 8).raw("}"));
  }
  reply_printf("]}");
}

// Builds a little-endian word from four byte reads, starting at the highest address. Bytes 78 56
// 34 12 in memory give 0x12345678. Since it goes through the context's read8, the address needs no
// alignment and no direct RAM pointer.
uint32_t read_word8(CpuContext* ctx, uint32_t addr) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | (ctx->read8(addr + uint32_t(i)) & 0xFFu);
  return v;
}

}  // namespace

void evcb_ring_start() {
  // The ring is allocated on the first start only and kept afterwards. A failed allocation leaves
  // slots null, which debug_cmd_evcb_walk_dump turns into an error reply, while the stats command
  // works without the ring.
  if (!s_evcb.slots) s_evcb.slots.reset(new (std::nothrow) EvcbWalkSnapshot[kEvcbRing]());
  // Zeroing the totals is enough to empty the ring on a later start: old slots keep their
  // contents, but the dump reads only as many as total allows.
  s_evcb.total = s_evcb.entry_count = s_evcb.exit_count = s_evcb.unwound_count = 0;
  s_evcb.pending_active = 0;
}

void debug_cmd_evcb_walk_stats(int id, const char*) {
  reply_json(JsonFields().raw("{").i("id", id).flag("ok", true).u64("total", s_evcb.total)
      .u64("entry_count", s_evcb.entry_count).u64("exit_count", s_evcb.exit_count)
      .u64("unwound_count", s_evcb.unwound_count).i("pending_active", s_evcb.pending_active).i("ring_cap", 4096)
      .i("max_entries", 32).raw("}"));
}

void debug_cmd_evcb_walk_dump(int id, const char* line) {
  if (!s_evcb.slots) return reply_error(id, "evcb ring not allocated");
  const int count = clamp_count(arg_int(line, "count", 8), 1, int(kEvcbRing));
  uint64_t shown = s_evcb.total < uint64_t(count) ? s_evcb.total : uint64_t(count);
  if (shown > kEvcbRing) shown = kEvcbRing;
  reply_json(JsonFields().raw("{").i("id", id).flag("ok", true).u64("total", s_evcb.total)
      .u64("entry_count", s_evcb.entry_count).u64("exit_count", s_evcb.exit_count).u64("shown", shown)
      .list("snapshots"));
  for (uint64_t i = 0; i < shown; ++i) {
    if (i) reply_printf(",");
    // Walks from the oldest shown snapshot to the newest. With a total of 5000 and 8 shown, the
    // first number is 4992, which lies in slot 896 of 4096.
    print_evcb_snapshot(s_evcb.slots[(s_evcb.total - shown + i) % kEvcbRing]);
  }
  reply_printf("]}");
}

void debug_cmd_evcb_snapshot(int id, const char*) {
  CpuContext* ctx = current_cpu_context();
  // The guest's byte reader is needed for the words below, so a missing context or reader is
  // refused before any reply text has gone out.
  if (!ctx || !ctx->read8) return reply_error(id, "no cpu ptr");
  EvcbWalkSnapshot s{};
  // All ones marks a snapshot taken on demand, so a client can tell it from a ring entry, whose
  // numbers count up from the start.
  s.seq = s.fn_entry_seq = ~0ull;
  // The words at 0x120 and 0x124 hold the event table's address and its size in bytes. They are
  // read afresh on each call, so a table moved by the guest is followed.
  s.evcb_base = read_word8(ctx, 0x120);
  s.evcb_total_bytes = read_word8(ctx, 0x124);
  s.counter_7514 = read_word8(ctx, 0x7514);
  s.flag_755A = ctx->read8(0x755A) & 0xFFu;
  s.flag_75C0 = read_word8(ctx, 0x75C0);
  s.a0 = ctx->gpr[4];
  s.v0 = ctx->gpr[2];
  s.frame = guest_frame_counter();
  // Divides the size by 28 bytes per entry and stops at 32. For 448 bytes that gives 16 entries;
  // 923 bytes still give 32, and from 924 on the quotient would be 33, hence the limit.
  s.entry_count = s.evcb_total_bytes > 923 ? kEvcbMaxEntries : s.evcb_total_bytes / 4 / 7;
  if (s.evcb_total_bytes >= 28 && g_mem.ram) {
    // Entries are read straight from RAM and never past its end.
    const uint32_t ram_size = g_mem.ram_mask + 1;
    // Masking strips the segment bits, so a cached, uncached or physical address leads to the same
    // RAM offset. With 2 MB of RAM, 0x8000E028 and 0xA000E028 both become 0xE028.
    const uint32_t base = s.evcb_base & g_mem.ram_mask & 0x7FFFFFu;
    uint32_t got = 0;
    for (uint32_t i = 0; i < s.entry_count; ++i) {
      const uint32_t off = base + 28 * i;
      // The whole 28-byte entry must fit, not just its first byte. The walk stops at the first one
      // that doesn't, and entry_count is then cut to the number really read, so no blank entries
      // are printed.
      if (off + 28 > ram_size) break;
      for (int w = 0; w < 5; ++w) {
        uint32_t v = 0;
        // Copied rather than read through a word pointer, because the table's address comes from
        // the guest and might not be aligned.
        std::memcpy(&v, g_mem.ram + off + 4 * uint32_t(w), 4);
        s.entries[i][w] = v;
      }
      ++got;
    }
    s.entry_count = got;
  }
  // Opens the outer object around the snapshot, which print_evcb_snapshot streams as its value;
  // the closing brace follows separately.
  reply_printf("{\"id\":%d,\"ok\":true,\"snapshot\":", id);
  print_evcb_snapshot(s);
  reply_printf("}");
}

// ---- SPU and audio ------------------------------------------------------------------------------

void debug_cmd_spu_status(int id, const char*) {
  // The reply draws on two sources: d holds register-like state and s the running counters. Both
  // start zeroed, so a field the SPU doesn't fill reads 0.
  SpuDebugStatus d{};
  SpuStats s{};
  spu_get_debug_status(&d);
  spu_get_stats(&s);
  reply_json(JsonFields().raw("{").i("id", id).flag("ok", true).hex("ctrl", unsigned(d.ctrl), 4)
      .hex("active_mask", s.active_mask, 6).i("main_l", s.main_l).i("main_r", s.main_r).i("cd_l", s.cd_l)
      .i("cd_r", s.cd_r).u("key_on_count", s.key_on_count).u64("render_frames", s.render_frames)
      .u64("nonzero_frames", s.nonzero_frames).u("last_peak", s.last_peak).u("peak", s.peak).u("cd_frames", s.cd_frames)
      .u64("cd_push_frames", s.cd_push_frames).u64("cd_overflow_frames", s.cd_overflow_frames)
      .u64("cd_underflow_frames", s.cd_underflow_frames).hex("pmon", d.pmon, 6).hex("non", d.non, 6)
      .hex("eon", d.eon, 6).hex("endx", d.endx, 6).u("irq_flag", d.irq_flag).hex("irq_addr", d.irq_addr, 5)
      .u("reverb_on", d.reverb_on).hex("reverb_mbase", d.reverb_mbase, 5).hex("reverb_cur", d.reverb_cur, 5)
      .hex("capture_pos", d.capture_pos, 3).hex("noise_lfsr", unsigned(d.noise_lfsr), 4)
      .hex("sweep_l_mask", d.sweep_l_mask, 6).hex("sweep_r_mask", d.sweep_r_mask, 6).u("sweep_main", d.sweep_main)
      .raw("}"));
}

void debug_cmd_spu_voices(int id, const char*) {
  SpuDebugStatus d{};
  spu_get_debug_status(&d);
  DebugText t(16384);
  JsonFields(t.s).raw("{").i("id", id).flag("ok", true).hex("ctrl", unsigned(d.ctrl), 4)
      .hex("main_l", unsigned(d.main_vol_l), 4).hex("main_r", unsigned(d.main_vol_r), 4).hex("kon", d.kon, 6)
      .hex("koff", d.koff, 6).hex("pmon", d.pmon, 6).hex("non", d.non, 6).hex("eon", d.eon, 6).hex("endx", d.endx, 6)
      .hex("active_mask", d.active_mask, 6).list("voices");
  // The SPU has 24 voices, and each is fetched on its own, so the loop can stop early without
  // having read the rest.
  for (uint32_t v = 0; v < 24; ++v) {
    SpuVoiceDebug x{};
    spu_get_voice_debug(v, &x);
    // Remembers where this voice's text begins, so that an entry which makes the reply too long
    // can be taken out again whole, its comma included.
    const size_t before = t.s.size();
    // The start and loop registers count in units of 8 bytes, so 0x0200 is printed as 0x01000. The
    // cur_addr and repeat_addr fields are printed unscaled, and the four can then be compared
    // directly.
    JsonFields(t.s).add("%s{", v ? "," : "").u("v", v).i("active", x.active).hex("vol_l", unsigned(x.vol_l), 4)
        .hex("vol_r", unsigned(x.vol_r), 4).hex("pitch", unsigned(x.pitch), 4).hex("start", uint32_t(x.start) * 8, 5)
        .hex("loop", uint32_t(x.loop) * 8, 5).hex("adsr_lo", unsigned(x.adsr_lo), 4)
        .hex("adsr_hi", unsigned(x.adsr_hi), 4).hex("cur_addr", x.cur_addr, 5).hex("repeat_addr", x.repeat_addr, 5)
        .hex("flags", x.flags, 2).u("sample_idx", x.sample_idx).u("phase", unsigned(x.phase))
        .hex("env", unsigned(uint16_t(x.env)), 4).u("env_phase", x.env_phase).i("vol_cur_l", x.vol_cur_l)
        .i("vol_cur_r", x.vol_cur_r).raw("}");
    // Keeps 8 characters free for the closing brackets. Dropping the last voice leaves valid JSON
    // with fewer voices, where a plain cut would leave half an object.
    if (t.s.size() > 16384 - 8) {
      t.s.resize(before);
      break;
    }
  }
  t.add("]}");
  reply_append(t.s.c_str());
}

void debug_cmd_spu_events(int id, const char* line) {
  static const char* const kKinds[] = {"?", "KEYON", "KEYOFF", "END_STOP", "END_LOOP", "IRQ"};
  const int count = clamp_count(arg_int(line, "count", 256), 1, 4096);
  std::vector<SpuEvent> copy;
  try {
    // The vector is sized to the clamped count before the copy, since spu_copy_events writes into
    // it. Running out of memory here is answered as an error under both keys by audio_error.
    copy.resize(size_t(count));
  } catch (const std::bad_alloc&) {
    return audio_error(id, "alloc");
  }
  const uint32_t n = spu_copy_events(copy.data(), uint32_t(count));
  // One record more than n is reserved, which leaves room for the head of the reply even when
  // there are no events.
  DebugText t((size_t(n) + 1) * 256);
  JsonFields(t.s).raw("{").i("id", id).flag("ok", true).u64("total", spu_event_count()).u("count", n).list("events");
  for (uint32_t i = 0; i < n; ++i) {
    const SpuEvent& e = copy[i];
    // Kinds above 5 print as "?" rather than indexing past the names. The packed ADSR word is
    // split into its two registers: 0x5FC080FF appears as adsr_lo 80FF and adsr_hi 5FC0.
    JsonFields(t.s).add("%s{", i ? "," : "").u64("seq", e.seq).u("frame", e.frame)
        .str("kind", e.kind <= 5 ? kKinds[e.kind] : "?").u("v", e.v).hex("pitch", unsigned(e.pitch), 4)
        .hex("addr", e.addr, 5).hex("adsr_lo", e.adsr & 0xFFFFu, 4).hex("adsr_hi", e.adsr >> 16, 4)
        .hex("vol_l", unsigned(e.vol_l), 4).hex("vol_r", unsigned(e.vol_r), 4).raw("}");
  }
  t.add("]}");
  reply_append(t.s.c_str());
}

void debug_cmd_spu_events_reset(int id, const char*) {
  spu_clear_events();
  ok_only(id);
}

void debug_cmd_audio_events(int id, const char* line) {
  static const char* const kKinds[] = {"?",      "REG",     "RENDER", "SKIP",    "UNDERRUN", "MUTE",
                                       "UNMUTE", "CD_PUSH", "DMA",    "XA_ZERO", "SINK_DROP"};
  // Up to 8192 events can be asked for here, twice the limit of debug_cmd_spu_events, and an entry
  // is budgeted at 192 characters instead of 256.
  const int count = clamp_count(arg_int(line, "count", 256), 1, 8192);
  std::vector<AudioEvent> copy;
  try {
    copy.resize(size_t(count));
  } catch (const std::bad_alloc&) {
    return audio_error(id, "alloc");
  }
  const uint32_t n = audio_copy_events(copy.data(), uint32_t(count));
  DebugText t(size_t(n) * 192 + 256);
  JsonFields(t.s).raw("{").i("id", id).flag("ok", true).u64("total", audio_event_count()).u("count", n).list("events");
  for (uint32_t i = 0; i < n; ++i) {
    // "smp" places the event on the time line of the first tap's frame count, which lets a client
    // line events up with a recorded dump. Kinds above 10 print as "?".
    const AudioEvent& e = copy[i];
    JsonFields(t.s).add("%s{", i ? "," : "").u64("seq", e.seq).u64("smp", e.tap0_frames).u("frame", e.frame)
        .str("kind", e.kind <= 10 ? kKinds[e.kind] : "?").hex("a", uint32_t(e.value), 0).hex("b", e.extra, 0).raw("}");
  }
  t.add("]}");
  reply_append(t.s.c_str());
}

void debug_cmd_audio_stats(int id, const char*) {
  AudioStats a{};
  audio_get_stats(&a);
  static const char* const kNames[3] = {"spu_out", "cd_in", "host"};
  DebugText t(2048);
  JsonFields(t.s).raw("{").i("id", id).flag("ok", true).list("taps");
  // The names match the tap numbers 0 to 2 by position. Each tap's rate is asked for separately
  // because it isn't part of the statistics structure.
  for (uint32_t i = 0; i < 3; ++i)
    JsonFields(t.s).add("%s{", i ? "," : "").str("name", kNames[i]).u64("frames", a.tap[i].frames)
        .u64("nonzero", a.tap[i].nonzero).u64("audible", a.tap[i].audible).i("peak", a.tap[i].peak)
        .u("rate", audio_tap_rate(i)).raw("}");
  // The resampler counts as in use only if legacy mode is off and it has been set up. Before that
  // its figures would describe nothing, so the old push path is reported.
  const bool legacy = audio_legacy_mode() != 0 || !g_audio_pump.resampler_ready;
  double fill = 0, target = 0, correction = 0, host_rate = 0;
  // In push mode the underruns come from the pump's own counter, and overflow, fill, target,
  // correction and host rate stay zero. Zeros there mean "not applicable", not a starved buffer;
  // "mode" tells the two cases apart.
  unsigned long long underruns = g_audio_pump.legacy_underruns, overflow = 0;
  if (!legacy) {
    AudioResamplerStats rs{};
    audio_resampler_stats(&g_audio_resampler, &rs);
    fill = audio_resampler_fill_ms(&g_audio_resampler);
    target = g_audio_resampler.cfg.target_fill_ms;
    correction = g_audio_resampler.correction;
    host_rate = g_audio_resampler.cfg.output_rate;
    underruns = rs.underruns;
    overflow = rs.overflows;
  }
  // "underruns" appears twice with different sources: at the top level from the audio statistics,
  // and inside "out" from whichever output path is in use.
  JsonFields(t.s).raw("]").u64("pump_calls", a.pump_calls).u64("pump_skips", a.pump_skips).u64("underruns", a.underruns)
      .u("queue_hiwater", a.queue_hiwater).u("queue_lowater", a.queue_lowater).u64("mutes", a.mutes)
      .u64("unmutes", a.unmutes).u64("events_total", a.event_total).object("out")
      .i("active", g_audio_pump.device ? 1 : 0).str("mode", legacy ? "legacy-push" : "bridge-pull")
      .fixed("host_rate", host_rate, 1).fixed("fill_ms", fill, 1).fixed("target_ms", target, 1)
      .u64("underruns", underruns).u64("overflow_drops", overflow).fixed("correction", correction, 5).raw("}")
      .object("spu_out").u("queued", spu_output_available()).u64("drops", spu_output_drops()).raw("}}");
  reply_append(t.s.c_str());
}

void debug_cmd_audio_wav(int id, const char* line) {
  char name[512];
  if (!arg_str(line, "path", name, sizeof name)) return audio_error(id, "missing path");
  // The dump goes only into the debug output folder, under a plain file name.
  if (!debug_plain_file_name(name)) return audio_error(id, kDebugBadPathError);
  const int32_t tap = arg_int(line, "tap", 0);
  uint64_t start = ~0ull, count = 0;
  arg_auto(line, "start", &start);
  arg_auto(line, "count", &count);
  // The folder is put in front only after the name has passed debug_plain_file_name. Keep that
  // order: joining an unchecked name could lead out of the output folder.
  std::string path = std::string(debug_output_dir()) + "/" + name;
  // Taps 0 to 3 are accepted. One outside that range becomes -1 without calling the dump, and so
  // shares the error reply of a dump that failed; the cast to unsigned is reached only by a valid
  // number.
  const int frames = tap < 0 || tap > 3 ? -1 : audio_tap_dump_wav(uint32_t(tap), path.c_str());
  if (frames < 0) return audio_error(id, "dump failed (bad tap/path or empty ring)");
  reply_json(JsonFields().raw("{").i("id", id).flag("ok", true).i("tap", int(tap)).i("frames", frames)
      .u("rate", audio_tap_rate(uint32_t(tap))).u64("tap_total", (unsigned long long)audio_tap_frames(uint32_t(tap)))
      .raw("}"));
}

// ---- serial port, pads and memory cards -----------------------------------------------------------

void debug_cmd_sio_state(int id, const char*) {
  // Mixes counters of the port (probes, aborts, writes) with those of the card (acknowledges,
  // commands, reads). Read together, they show how far a card access got: probes without acks
  // point to a card that isn't answering.
  const Sio0Port& s = g_sio;
  reply_json(JsonFields().raw("{").i("id", id).flag("ok", true).hex("sio_stat", unsigned(s.stat), 4)
      .hex("sio_ctrl", unsigned(s.ctrl), 4).hex("sio_rx", unsigned(s.rx_data), 2)
      .hex("pad_buttons", unsigned(pad_get_buttons0()), 4).u("mc_probes", s.mc_probes).u("mc_acks", g_card.acks)
      .u("mc_cmds", g_card.cmds).u("mc_reads", g_card.reads).u("mc_read_done", g_card.read_done)
      .hex("mc_last_caller", s.mc_last_caller, 8).u("mc_aborts", s.mc_aborts).u("mc_abort_state", s.mc_abort_last_state)
      .hex("mc_abort_ctrl", s.mc_abort_last_ctrl & 0xFFFFu, 4).i("mc_max_state", card_get_max_state())
      .u("tx_writes", s.tx_writes).u("tx_gated", s.tx_gated).hex("last_ctrl_on_tx", unsigned(s.last_ctrl_on_tx), 4)
      .raw("}"));
}

void debug_cmd_pace_state(int id, const char*) {
  SioTimingStats s{};
  sio_timing_stats(&s);
  // A nonzero byte time means that the port works through bytes by cycles and the model reads
  // "cycle_paced"; zero means that it advances on register accesses. The shift and acknowledge
  // fields are to be read with that in mind.
  reply_json(JsonFields().raw("{").i("id", id).flag("ok", true)
      .str("sio_model", s.sio_quantum_cycles ? "cycle_paced" : "access_legacy")
      .u64("sio_quantum_cycles", s.sio_quantum_cycles).u("timing_active", unsigned(g_sio.timing_active))
      .u64("shift_active", s.shift_active).u64("shift_remaining", s.shift_remaining).u64("tx_buffered", s.tx_buffered)
      .u64("ack_active", s.ack_active).u64("ack_remaining", s.ack_remaining)
      .str("bus_owner", sio_bus_owner_name(s.bus_owner)).u64("bus_byte_index", s.bus_byte_index)
      .u64("tx_writes_buffered", s.tx_writes_buffered).u64("tx_writes_dropped_busy", s.tx_writes_dropped_busy)
      .u64("tx_writes_dropped_cross_device", s.tx_writes_dropped_cross_device)
      .u64("tx_buffer_promoted", s.tx_buffer_promoted)
      .u64("tx_buffer_promoted_during_card", s.tx_buffer_promoted_during_card)
      .u64("pad_byte_processed_in_card_data", s.pad_byte_processed_in_card_data)
      .u64("cross_device_pad_during_card", s.cross_device_pad_during_card).raw("}"));
}

void debug_cmd_sio_burst_stats(int id, const char*) {
  // The counters arrive as a plain array, so their meaning rests on the order used here: calls,
  // iterations, maximum, three stop reasons, fires, last run and last reason.
  uint64_t b[10] = {};
  sio_burst_stats(b);
  // Translates the last stop code; 1, 2 and 3 match the three break counters in b[3] to b[5]. Any
  // other value, such as 0 from the zeroed array, reads "n/a".
  const char* reason = b[8] == 1 ? "idle" : b[8] == 2 ? "mode_clear" : b[8] == 3 ? "capped" : "n/a";
  reply_json(JsonFields().raw("{").i("id", id).flag("ok", true).u64("calls", b[0]).u64("iters_total", b[1])
      .u64("iter_max", b[2]).u64("break_idle", b[3]).u64("break_mode_clear", b[4]).u64("break_capped", b[5])
      .u64("fires_in_burst", b[6]).u64("last_iters", b[7]).str("last_break_reason", reason).raw("}"));
}

void debug_cmd_sio_arm_audit(int id, const char*) {
  // The port keeps no per-device audit of its acknowledge arming: every field reads zero.
  const char* dev = "{\"tx_total\":0,\"armed\":0,\"no_ack\":0,\"no_ackirqen\":0,\"ctrl_last\":\"0x0000\","
                    "\"stat_pre_last\":\"0x0000\",\"stat_post_last\":\"0x0000\"}";
  reply_json(JsonFields().raw("{").i("id", id).flag("ok", true).i("countdown_after_last_card", 0).object("by_device")
      .json("card", dev).json("pad", dev).json("none", dev).raw("}}"));
}

void debug_cmd_pad_status(int id, const char*) {
  DebugText t(2048);
  JsonFields(t.s).raw("{").i("id", id).flag("ok", true).hex("pad", unsigned(pad_get_buttons0()), 4);
  // Both ports are printed in the same shape under "slot0" and "slot1". The separate "pad" key
  // above repeats port 1's buttons on their own.
  for (uint32_t p = 0; p < 2; ++p) {
    uint8_t sticks[4], negcon[3];
    pad_get_axes(p, sticks);
    pad_get_negcon(p, negcon);
    const int mode = pad_get_mode(p);
    // The button word is cut to 16 bits for its four hex digits. "analog" is derived from the
    // mode: 0 is false and any other mode true, with the number itself given as "type".
    JsonFields(t.s).add(",\"slot%u\":{", p).hex("buttons", unsigned(pad_get_buttons(p) & 0xFFFF), 4)
        .json("connected", tf(pad_is_connected(p))).json("analog", tf(mode != 0)).i("type", mode)
        .uints("sticks", {uint32_t(sticks[0]), uint32_t(sticks[1]), uint32_t(sticks[2]), uint32_t(sticks[3])})
        .uints("negcon", {uint32_t(negcon[0]), uint32_t(negcon[1]), uint32_t(negcon[2])})
        .json("mode_locked", tf(pad_get_mode_locked(p))).raw("}");
  }
  // Two layers of injected input are shown apart from the pad's own state: the timed override with
  // its remaining frames, and the host layer. This tells a client whether the buttons above come
  // from a player or from a request.
  const DebugInputOverride& d = g_debug_input;
  JsonFields(t.s).i("override", d.port1_buttons).i("override_frames", d.port1_frames).i("override_pad_type", d.pad_type)
      .i("override_p2", d.port2_buttons).i("override_p2_frames", d.port2_frames)
      .uints("override_axes", {uint32_t(d.sticks[0]), uint32_t(d.sticks[1]), uint32_t(d.sticks[2]),
          uint32_t(d.sticks[3])})
      .json("override_axes_valid", tf(d.analog_on)).json("host_layer", tf(d.host_on))
      .hex("host_buttons", unsigned(d.host_buttons & 0xFFFF), 4)
      .uints("host_axes", {uint32_t(d.host_sticks[0]), uint32_t(d.host_sticks[1]), uint32_t(d.host_sticks[2]),
          uint32_t(d.host_sticks[3])})
      .u("host_lt", d.host_lt).u("host_rt", d.host_rt).raw("}");
  reply_append(t.s.c_str());
}

void debug_cmd_mc_status(int id, const char*) {
  DebugText t(3072);
  JsonFields(t.s).raw("{").i("id", id).flag("ok", true);
  for (int slot = 0; slot < 2; ++slot) {
    const char* path = nullptr;
    uint16_t magic = 0;
    int present = 0, dirty = 0;
    // Starts from null and zeros, so a slot for which nothing is filled in prints an empty path,
    // absent and unmodified.
    card_get_info(slot, &path, &magic, &present, &dirty);
    char escaped[1100];
    json_escape_into(escaped, sizeof escaped, path ? path : "");
    // The magic's low byte is the first byte on the card. A value of 0x434D therefore prints as
    // "MC" with magic_hex "4d43".
    const uint8_t b0 = uint8_t(magic & 0xFF), b1 = uint8_t(magic >> 8);
    // Anything outside printable ASCII is shown as "?", so a blank or foreign card can't put
    // control characters in the reply; magic_hex still gives the exact bytes.
    const char c0 = b0 >= 32 && b0 <= 126 ? char(b0) : '?', c1 = b1 >= 32 && b1 <= 126 ? char(b1) : '?';
    char chars[8];
    int k = 0;
    for (char c : {c0, c1}) {
      // Quotes and backslashes are printable and need escaping. In the worst case both characters
      // take two places, which with the terminator makes 5 of the 8 bytes.
      if (c == '"' || c == '\\') chars[k++] = '\\';
      chars[k++] = c;
    }
    chars[k] = 0;
    JsonFields(t.s).add(",\"slot%d\":{", slot).json("present", tf(present)).json("dirty", tf(dirty))
        .str("path", escaped).str("magic", chars).field("magic_hex", "\"%02x%02x\"", b0, b1)
        .i("flush_result", card_last_save_result(slot)).raw("}");
  }
  t.add("}");
  reply_append(t.s.c_str());
}

namespace {

// Streams one record. The caller says whether it is the first one written, which decides the
// leading comma, so filtered loops must pass their emitted count and not their index.
void print_sio_byte(const SioByteRecord& r, bool first) {
  reply_json(JsonFields().add("%s{", first ? "" : ",").u("seq", r.seq).hex("tx", r.tx, 2).hex("rx", r.rx, 2)
      .u("mc_pre", r.mc_pre).u("mc_post", r.mc_post).u("dev_pre", r.dev_pre).u("dev_post", r.dev_post)
      .hex("ctrl", unsigned(r.ctrl), 4).hex("func", r.func, 8).u("abort", r.abort).u("irq_cd", r.irq_cd)
      .u("in_exc", r.in_exc).u("ctr", r.ctr).hex("sr", r.sr, 8).u("slot0", r.slot0).u("slot1", r.slot1).raw("}"));
}

const char* irq_source_name(uint8_t src) { return src == 1 ? "card" : src == 2 ? "pad" : "unknown"; }

// Works like print_sio_byte for an acknowledge interrupt. Its byte_seq links it to the byte record
// with that sequence number, which debug_cmd_sio_irq_window uses to find it.
void print_sio_irq(const SioIrqRecord& r, bool first) {
  reply_json(JsonFields().add("%s{", first ? "" : ",").u("seq", r.seq).str("src", irq_source_name(r.src))
      .u("slot", r.slot).u("delay", r.delay).u("byte_seq", r.byte_seq).u("mc_state", r.mc_state)
      .u("active_device", r.active_device).hex("ctrl", unsigned(r.ctrl & 0xFFFF), 4).hex("func", r.func, 8)
      .u("counter_7514", r.counter_7514).hex("i_stat_before", r.i_stat_before, 8).hex("i_stat_after", r.i_stat_after, 8)
      .raw("}"));
}

// The newest byte record's sequence number (the ring's slot is the sequence modulo its size).
uint32_t newest_byte_seq(const SioByteRecord* ring, uint32_t next) {
  // next is the slot to be written next, so the newest record lies one before it. Adding the ring
  // size first keeps the unsigned sum from wrapping when next is 0, which then gives the last
  // slot.
  return ring[(next + kSioTraceRing - 1) % kSioTraceRing].seq;
}

}  // namespace

void debug_cmd_sio_trace(int id, const char* line) {
  const uint64_t count = uint64_t(clamp_count(arg_int(line, "count", 64), 1, int(kSioTraceRing)));
  const SioByteRecord* ring = nullptr;
  uint32_t next = 0;
  const uint64_t total = sio_get_trace_ring(&ring, &next);
  // A missing ring counts as holding nothing, which leads to a normal reply with an empty list
  // rather than an error.
  const uint64_t kept = ring ? std::min<uint64_t>(total, kSioTraceRing) : 0;
  const uint64_t n = std::min(count, kept);
  reply_json(JsonFields().raw("{").i("id", id).flag("ok", true).u64("total", total).u64("count", n).list("entries"));
  if (n) {
    // Asked only when there is at least one record, since an empty ring has no newest one.
    const uint32_t last = newest_byte_seq(ring, next);
    // Counts k down from n to 1 so the oldest comes first. With the newest at 100 and n at 3, it
    // prints 98, 99 and 100, and k == n marks the first entry.
    for (uint64_t k = n; k > 0; --k) print_sio_byte(ring[(last - uint32_t(k - 1)) % kSioTraceRing], k == n);
  }
  reply_printf("]}");
}

void debug_cmd_sio_trace_window(int id, const char* line) {
  // The key itself is looked for, because a default of 0 couldn't be told from a request for
  // record 0.
  if (!request_find_key(line, "seq")) return reply_error(id, "missing seq");
  const int64_t seq = arg_int(line, "seq", 0);
  // Negative margins are treated as 0, so the window contains at least the wanted number before it
  // is cut to the ring.
  const int64_t before = std::max<int32_t>(0, arg_int(line, "before", 8));
  const int64_t after = std::max<int32_t>(0, arg_int(line, "after", 16));
  const SioByteRecord* ring = nullptr;
  uint32_t next = 0;
  const uint64_t total = sio_get_trace_ring(&ring, &next);
  if (!ring || total == 0) {
    reply_json(JsonFields().raw("{").i("id", id).flag("ok", true).i("total", 0).i("oldest", 0).i64("seq", seq)
        .json("entries", "[]").i("emitted", 0).raw("}"));
    return;
  }
  const int64_t newest = newest_byte_seq(ring, next);
  // The oldest number still held is the newest plus one, less the records kept, and not below 0.
  // With the newest at 5000, seq 4990 and the default margins, the window runs from 4982 to 5000,
  // cut short at the upper end.
  const int64_t oldest = std::max<int64_t>(0, newest + 1 - int64_t(std::min<uint64_t>(total, kSioTraceRing)));
  const int64_t lo = std::max(oldest, seq - before), hi = std::min(newest, seq + after);
  reply_json(JsonFields().raw("{").i("id", id).flag("ok", true).u64("total", total).i64("oldest", oldest)
      .i64("seq", seq).list("entries"));
  uint64_t emitted = 0;
  for (int64_t s = lo; s <= hi; ++s) {
    const SioByteRecord& r = ring[uint64_t(s) % kSioTraceRing];
    // Confirms that the slot still holds the number looked for; "emitted" can therefore be smaller
    // than the window suggests.
    if (r.seq != uint32_t(s)) continue;
    print_sio_byte(r, emitted == 0);
    ++emitted;
  }
  reply_json(JsonFields().raw("]").u64("emitted", emitted).raw("}"));
}

void debug_cmd_sio_irq_dump(int id, const char* line) {
  const uint64_t count = uint64_t(clamp_count(arg_int(line, "count", 64), 1, int(kSioTraceRing)));
  const int src = arg_int(line, "src", -1);
  const SioIrqRecord* ring = nullptr;
  const uint64_t total = sio_get_irq_ring(&ring, nullptr);
  // Chooses the newest n interrupts before the src filter is applied, so asking for 64 card
  // interrupts may show fewer. A negative src lets all sources through.
  const uint64_t n = ring ? std::min({count, total, uint64_t(kSioTraceRing)}) : 0;
  reply_json(JsonFields().raw("{").i("id", id).flag("ok", true).u64("total", total).u64("shown", n).i("src_filter", src)
      .list("entries"));
  uint64_t emitted = 0;
  for (uint64_t i = total - n; i < total; ++i) {
    const SioIrqRecord& r = ring[i % kSioTraceRing];
    if (src >= 0 && r.src != src) continue;
    print_sio_irq(r, emitted == 0);
    ++emitted;
  }
  reply_json(JsonFields().raw("]").u64("emitted", emitted).raw("}"));
}

void debug_cmd_sio_irq_window(int id, const char* line) {
  if (!request_find_key(line, "byte_seq")) return reply_error(id, "missing byte_seq");
  const int64_t byte_seq = arg_int(line, "byte_seq", 0);
  const int64_t before = std::max<int32_t>(0, arg_int(line, "before", 8));
  const int64_t after = std::max<int32_t>(0, arg_int(line, "after", 16));
  const int src = arg_int(line, "src", -1);
  const SioIrqRecord* ring = nullptr;
  const uint64_t total = sio_get_irq_ring(&ring, nullptr);
  const uint64_t kept = ring ? std::min<uint64_t>(total, kSioTraceRing) : 0;
  // The window is in byte numbers, not interrupt numbers. For byte 5 with the default margins it
  // spans 0 to 21, since the lower end stops at zero.
  const int64_t lo = before >= byte_seq ? 0 : byte_seq - before, hi = byte_seq + after;
  reply_json(JsonFields().raw("{").i("id", id).flag("ok", true).u64("total", total).u64("available", kept)
      .i64("byte_seq", byte_seq).i("src_filter", src).list("entries"));
  uint64_t emitted = 0;
  // Looks through the whole kept ring instead of jumping to a slot, because an interrupt's
  // position in the ring says nothing about the byte it belongs to.
  for (uint64_t i = total - kept; i < total; ++i) {
    const SioIrqRecord& r = ring[i % kSioTraceRing];
    if (int64_t(r.byte_seq) < lo || int64_t(r.byte_seq) > hi || (src >= 0 && r.src != src)) continue;
    print_sio_irq(r, emitted == 0);
    ++emitted;
  }
  reply_json(JsonFields().raw("]").u64("emitted", emitted).raw("}"));
}

void debug_cmd_sio_ctrl_reg_trace(int id, const char*) {
  reply_json(JsonFields().raw("{").i("id", id).flag("ok", true).i("total", 0).i("available", 0).json("entries", "[]")
      .raw("}"));
}

void debug_cmd_sio_ctrl_reg_window(int id, const char* line) {
  // The required key is checked although the list is empty, so a client's malformed request gets
  // the same error as from the other window commands.
  if (!request_find_key(line, "byte_seq")) return reply_error(id, "missing byte_seq");
  reply_json(JsonFields().raw("{").i("id", id).flag("ok", true).i("total", 0).i("available", 0)
      .i("byte_seq", int(arg_int(line, "byte_seq", 0))).json("entries", "[]").i("emitted", 0).raw("}"));
}

// Shares the empty window reply, and with it the requirement for byte_seq; the two trace commands
// below share the argument-free one.
void debug_cmd_sio_pc_window(int id, const char* line) { debug_cmd_sio_ctrl_reg_window(id, line); }
void debug_cmd_sio_pc_trace(int id, const char* line) { debug_cmd_sio_ctrl_reg_trace(id, line); }
void debug_cmd_chain_trace(int id, const char* line) { debug_cmd_sio_ctrl_reg_trace(id, line); }
// There are no records to drop, so this and the card manager's clear just acknowledge.
void debug_cmd_sio_ctrl_reg_clear(int id, const char*) { ok_only(id); }
void debug_cmd_card_mgr_clear(int id, const char*) { ok_only(id); }

void debug_cmd_card_handoff(int id, const char* line) {
  int32_t count = arg_int(line, "count", 64);
  // Zero is allowed here, unlike in the other ring commands: it returns the armed flag and the
  // total with no entries. A negative count is treated the same way.
  if (count < 0) count = 0;
  uint64_t total = 0;
  const CardHandoffRecord* ring = card_handoff_log(&total);
  const uint64_t kept = total < kCardHandoffRing ? total : kCardHandoffRing;
  const uint64_t n = uint64_t(count) < kept ? uint64_t(count) : kept;
  DebugText t(8192 + n * 192);
  JsonFields(t.s).raw("{").i("id", id).flag("ok", true).i("armed", card_handoff_armed()).u64("total", total)
      .u64("count", n).list("entries");
  for (uint64_t i = total - n; i < total; ++i) {
    const CardHandoffRecord& r = ring[i % kCardHandoffRing];
    // Nothing in this loop is skipped, so the position alone decides the comma: total - n is the
    // first entry.
    JsonFields(t.s).add("%s{", i > total - n ? "," : "").str("kind", card_handoff_kind_name(r.kind))
        .hex("byte", r.byte, 2).hex("imask", unsigned(r.imask), 3).hex("pc", r.pc, 8).hex("func", r.func, 8)
        .hex("ctrl", unsigned(r.ctrl), 4).hex("stat", unsigned(r.stat), 4).i("card_state", int(r.card_state))
        .u64("cyc", r.cyc).raw("}");
  }
  t.add("]}");
  reply_append(t.s.c_str());
}

namespace {

// Prints a closed transaction or the one still running. A running one has no final end reason, so
// it is shown as open whatever its record holds; "live" carries the same distinction.
void print_card_txn(const CardTxnRecord& r, bool live, bool first) {
  DebugText t(4096);
  JsonFields(t.s).add("%s{", first ? "" : ",").u("txn_seq", r.txn_seq).u("slot", r.slot).hex("cmd", r.cmd, 2)
      .hex("sector", unsigned(uint16_t(r.sector)), 4).u("bytes", r.bytes).u("acks", r.acks)
      .u("start_byte_seq", r.start_byte_seq).u("end_byte_seq", r.end_byte_seq).hex("start_func", r.start_func, 8)
      .hex("end_func", r.end_func, 8).str("end_reason", card_txn_reason_name(live ? uint8_t(kTxnOpen) : r.end_reason))
      .u("terminal_state", r.terminal_state).json("live", live ? "true" : "false").list("tx");
  // At most 256 bytes are listed per direction while "bytes" keeps the full count, so a longer
  // transfer shows up as a list shorter than its count. Two full lists take about 3584 of the 4096
  // characters, at 7 per byte.
  const unsigned n = r.bytes < 256 ? r.bytes : 256;
  for (unsigned i = 0; i < n; ++i) t.add("%s\"0x%02X\"", i ? "," : "", r.tx[i]);
  JsonFields(t.s).raw("]").list("rx");
  for (unsigned i = 0; i < n; ++i) t.add("%s\"0x%02X\"", i ? "," : "", r.rx[i]);
  t.add("]}");
  // Passed as an argument to "%s", so a percent sign in the text would not be taken as a format.
  reply_printf("%s", t.s.c_str());
}

}  // namespace

void debug_cmd_card_txn_dump(int id, const char* line) {
  const uint64_t count = uint64_t(clamp_count(arg_int(line, "count", 16), 1, int(kCardTxnRing)));
  const int slot = arg_int(line, "slot", -1);
  const CardTxnRecord* ring = nullptr;
  int open = 0;
  const uint64_t closed = card_txn_ring(&ring, nullptr, &open);
  // The running transaction is fetched separately because it isn't among the closed ones that the
  // total counts.
  const CardTxnRecord* live = card_txn_open_record();
  const uint64_t n = ring ? std::min({count, closed, uint64_t(kCardTxnRing)}) : 0;
  // The selected closed records: the newest n, then those of the slot asked for.
  std::vector<const CardTxnRecord*> picked;
  // The matching records are gathered before anything is sent, because "count" comes ahead of the
  // list in the reply. The vector holds pointers into the ring, not copies.
  for (uint64_t i = closed - n; i < closed; ++i)
    if (slot < 0 || ring[i % kCardTxnRing].slot == slot) picked.push_back(&ring[i % kCardTxnRing]);
  const bool show_live = live && (slot < 0 || live->slot == slot);
  reply_json(JsonFields().raw("{").i("id", id).flag("ok", true).u64("total_closed", closed)
      .json("open", open ? "true" : "false").i("slot_filter", slot).u64("count", picked.size()).list("entries"));
  uint64_t emitted = 0;
  for (const CardTxnRecord* r : picked) print_card_txn(*r, false, emitted++ == 0);
  // The running transaction goes last, as the newest. It is included in "emitted" but not in
  // "count", so the two differ by one when it is shown.
  if (show_live) print_card_txn(*live, true, emitted++ == 0);
  reply_json(JsonFields().raw("]").u64("emitted", emitted).raw("}"));
}

void debug_cmd_card_mgr_trace(int id, const char*) {
  reply_json(JsonFields().raw("{").i("id", id).flag("ok", true).i("total", 0).i("oldest", 0).json("entries", "[]")
      .raw("}"));
}

void debug_cmd_card_trace_dump(int id, const char* line) {
  // The clamped count and the presence of an address filter are echoed back, so a client can see
  // how its request was understood even though the list is empty.
  int32_t count = arg_int(line, "count", 200);
  if (count > 65536) count = 65536;
  if (count < 0) count = 0;
  const bool filtered = request_find_key(line, "addr_lo") || request_find_key(line, "addr_hi");
  reply_json(JsonFields().raw("{").i("id", id).flag("ok", true).i("total", 0).i("count", int(count))
      .i("filtered", filtered ? 1 : 0).json("entries", "[]").raw("}"));
}
