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

const char* tf(bool b) { return b ? "true" : "false"; }

struct FrameWindow {
  int32_t lo, hi;
  bool pass(int64_t frame) const { return (lo < 0 || frame >= lo) && (hi < 0 || frame <= hi); }
};
FrameWindow frame_window(const char* line) { return {arg_int(line, "frame_lo", -1), arg_int(line, "frame_hi", -1)}; }

void ok_only(int id) { reply_printf("{\"id\":%d,\"ok\":true}", id); }

// The SPU and audio family names its errors "err"; both keys go out so that every client finds it.
void audio_error(int id, const char* text) {
  reply_printf("{\"id\":%d,\"ok\":false,\"err\":\"%s\",\"error\":\"%s\"}", id, text, text);
}

}  // namespace

// ---- DMA, MDEC, timers, interrupts, pacing -----------------------------------------------------

void debug_cmd_dma_trace_dump(int id, const char* line) {
  const int count = clamp_count(arg_int(line, "count", 256), 1, int(kDmaTraceSize));
  const DmaTraceRecord* ring = nullptr;
  const uint64_t total = dma_trace_get(&ring);
  const uint64_t oldest = ring_oldest(total, kDmaTraceSize);
  auto t = debug_text_or_oom(id, size_t(count) * 512 + 256, size_t(count) * 512 - 256);
  if (!t) return;
  ring_reply_head(*t, id, total, oldest);
  const uint64_t from = ring_first(total, oldest, count);
  uint64_t emitted = 0;
  for (uint64_t seq = from; seq < total && !t->full(); ++seq) {
    const DmaTraceRecord& r = ring[seq % kDmaTraceSize];
    if (r.seq != seq) continue;
    const char* kind = r.kind == 'S' ? "start" : r.kind == 'W' ? "write" : r.kind == 'C' ? "complete" : "unknown";
    t->add("%s{\"seq\":%llu,\"frame\":%u,\"kind\":\"%s\",\"ch\":%d,\"words\":%u,\"madr\":\"0x%08X\",\"bcr\":\"0x%08X\","
           "\"chcr\":\"0x%08X\",\"dpcr\":\"0x%08X\",\"dicr_before\":\"0x%08X\",\"dicr_after\":\"0x%08X\","
           "\"i_stat_before\":\"0x%08X\",\"i_stat_after\":\"0x%08X\",\"func\":\"0x%08X\",\"pc\":\"0x%08X\"}",
           emitted ? "," : "", (unsigned long long)seq, r.frame, kind, r.ch, r.words, r.madr, r.bcr, r.chcr, r.dpcr,
           r.dicr_before, r.dicr_after, r.i_stat_before, r.i_stat_after, r.func, r.pc);
    ++emitted;
  }
  t->add("],\"emitted\":%llu}", (unsigned long long)emitted);
  reply_append_if_active(t->s.c_str());
}

void debug_cmd_dma_trace_clear(int id, const char*) {
  dma_trace_clear();
  ok_only(id);
}

void debug_cmd_dma_hold_stats(int id, const char*) {
  DmaHoldTotals h{};
  dma_get_hold_stats(&h, nullptr);
  reply_printf("{\"id\":%d,\"ok\":true,\"frame\":%u,\"count\":%llu,\"held_cycles\":%llu,\"host_us\":%llu,\"words\":%llu,"
               "\"steps\":%llu,\"exc_count\":%llu,\"exc_held_cycles\":%llu,\"exc_host_us\":%llu}",
               id, guest_frame_counter(), (unsigned long long)h.count, (unsigned long long)h.held_cycles,
               (unsigned long long)h.host_us, (unsigned long long)h.words, (unsigned long long)h.steps,
               (unsigned long long)h.exc_count, (unsigned long long)h.exc_held_cycles,
               (unsigned long long)h.exc_host_us);
}

void debug_cmd_dma_hold_ring(int id, const char* line) {
  const int count = clamp_count(arg_int(line, "count", 256), 1, int(kDmaHoldRingSize));
  const FrameWindow f = frame_window(line);
  DmaHoldTotals h{};
  const DmaHoldRecord* ring = nullptr;
  dma_get_hold_stats(&h, &ring);
  const uint64_t total = h.count;
  uint64_t n = total < uint64_t(count) ? total : uint64_t(count);
  if (n > kDmaHoldRingSize) n = kDmaHoldRingSize;
  auto t = debug_text_or_oom(id, size_t(n) * 260 + 256, n ? size_t(n) * 260 - 4 : 0);
  if (!t) return;
  t->add("{\"id\":%d,\"ok\":true,\"total\":%llu,\"entries\":[", id, (unsigned long long)total);
  uint64_t emitted = 0;
  for (uint64_t seq = total - n; ring && seq < total && !t->full(); ++seq) {
    const DmaHoldRecord& r = ring[seq % kDmaHoldRingSize];
    if (!f.pass(r.frame)) continue;
    t->add("%s{\"seq\":%llu,\"cycle\":%llu,\"frame\":%u,\"held_cycles\":%u,\"words\":%u,\"steps\":%u,\"host_us\":%u,"
           "\"kick_pc\":\"0x%08X\",\"madr\":\"0x%08X\",\"in_exc\":%u,\"still_active\":%u}",
           emitted ? "," : "", (unsigned long long)r.seq, (unsigned long long)r.cycle, r.frame, r.held_cycles, r.words,
           r.steps, r.host_us, r.kick_pc, r.madr, r.in_exc, r.still_active);
    ++emitted;
  }
  t->add("],\"emitted\":%llu}", (unsigned long long)emitted);
  reply_append_if_active(t->s.c_str());
}

void debug_cmd_mdec_state(int id, const char*) {
  MdecDebugState m{};
  mdec_fill_debug_state(&m);
  reply_printf("{\"id\":%d,\"ok\":true,\"command\":\"0x%08X\",\"expected_halfwords\":%u,\"input_count\":%u,"
               "\"output_size\":%u,\"output_pos\":%u,\"output_depth\":%u,\"output_signed\":%u,\"output_bit15\":%u,"
               "\"busy\":%u,\"input_full\":%u,\"enable_dma_in\":%u,\"enable_dma_out\":%u,\"last_status\":\"0x%08X\","
               "\"decode_macroblocks\":%u,\"decode_blocks\":%u,\"decode_stop_reason\":%u,\"decode_input_pos\":%u,"
               "\"decode_input_end\":%u,\"dma_in_words\":%u,\"dma_out_words\":%u,\"dma_read_underflows\":%u,"
               "\"trace_total\":%llu}",
               id, m.command, m.expected_halfwords, m.input_count, m.output_size, m.output_pos, m.output_depth,
               m.output_signed, m.output_bit15, m.busy, m.input_full, m.enable_dma_in, m.enable_dma_out,
               m.last_status, m.decode_macroblocks, m.decode_blocks, m.decode_stop_reason, m.decode_input_pos,
               m.decode_input_end, m.dma_in_words, m.dma_out_words, m.dma_read_underflows,
               (unsigned long long)mdec_get_trace());
}

void debug_cmd_mdec_trace(int id, const char* line) {
  static const char* const kKinds[] = {"unknown",       "reset",        "ctrl_write",    "cmd_begin",
                                       "cmd_done",      "decode_done",  "dma_in_start",  "dma_in_end",
                                       "dma_out_start", "dma_out_end",  "output_drained", "read_underflow"};
  const uint64_t total = mdec_get_trace();
  uint64_t lo = total > 256 ? total - 256 : 0, hi = total;
  arg_auto(line, "seq_lo", &lo);
  arg_auto(line, "seq_hi", &hi);
  const int count = clamp_count(arg_int(line, "count", 256), 1, int(kMdecTraceSize));
  const uint64_t oldest = total > kMdecTraceSize ? total - kMdecTraceSize : 0;
  if (lo < oldest) lo = oldest;
  if (hi > total) hi = total;
  std::vector<MdecTraceRecord> copy;
  try {
    copy.resize(size_t(count));
  } catch (const std::bad_alloc&) {
    return reply_error(id, "oom");
  }
  const uint32_t n = lo < hi ? mdec_read_trace(lo, hi, copy.data(), uint32_t(count)) : 0;
  auto t = debug_text_or_oom(id, size_t(n) * 384 + 256, 0);
  if (!t) return;
  t->add("{\"id\":%d,\"ok\":true,\"total\":%llu,\"oldest\":%llu,\"seq_lo\":%llu,\"seq_hi\":%llu,\"entries\":[", id,
         (unsigned long long)total, (unsigned long long)oldest, (unsigned long long)lo, (unsigned long long)hi);
  for (uint32_t i = 0; i < n; ++i) {
    const MdecTraceRecord& r = copy[i];
    t->add("%s{\"seq\":%llu,\"frame\":%u,\"kind\":\"%s\",\"value\":\"0x%08X\",\"command\":\"0x%08X\",\"input_count\":%u,"
           "\"expected_halfwords\":%u,\"output_size\":%u,\"output_pos\":%u,\"macroblocks\":%u,\"blocks\":%u,"
           "\"stop_reason\":%u,\"underruns\":%u}",
           i ? "," : "", (unsigned long long)r.seq, r.frame, r.kind <= 11 ? kKinds[r.kind] : "unknown", r.value,
           r.command, r.input_count, r.expected_halfwords, r.output_size, r.output_pos, r.macroblocks, r.blocks,
           r.stop_reason, r.underruns);
  }
  t->add("],\"emitted\":%u}", n);
  reply_append_if_active(t->s.c_str());
}

void debug_cmd_mdec_trace_clear(int id, const char*) {
  mdec_clear_trace();
  ok_only(id);
}

void debug_cmd_fmv_state(int id, const char*) {
  int enabled = 0, hold = 0;
  uint32_t table = 0, movie = 0;
  const char* path = nullptr;
  fmv_skip_get_config(&enabled, &table, &movie, &hold, &path);
  char escaped[1024];
  json_escape_into(escaped, sizeof escaped, path ? path : "(null)");
  MdecDebugState m{};
  mdec_fill_debug_state(&m);
  reply_printf("{\"id\":%d,\"ok\":true,\"config_path\":\"%s\",\"auto_skip_fmv\":%d,\"fmv_skip_no_xa_hold\":%d,"
               "\"fmv_skip_total_table\":\"0x%08X\",\"fmv_skip_movie_id\":\"0x%08X\",\"mdec_decode_count\":%u,"
               "\"mdec_decode_macroblocks\":%u,\"mdec_dma_out_words\":%u,\"xa_stream_active\":%d,"
               "\"cd_dataready_fires\":%llu,\"cd_irq_delivered\":%llu,\"pad1\":\"0x%04X\"}",
               id, escaped, enabled, hold, table, movie, mdec_get_decode_count(), m.decode_macroblocks,
               m.dma_out_words, cdrom_xa_stream_active() ? 1 : 0, (unsigned long long)cdrom_delivered_count(),
               (unsigned long long)g_irq_delivery.stats.cdrom_deliveries, unsigned(pad_get_buttons0()));
}

void debug_cmd_cycles_to_next_event(int id, const char*) {
  const uint32_t mask = g_irq.i_mask;
  reply_printf("{\"id\":%d,\"ok\":true,\"i_stat\":\"0x%08X\",\"i_mask\":\"0x%08X\",\"cycles_to_next_event\":%u,"
               "\"timers\":%u,\"cdrom\":%u,\"dma\":%u,\"sio\":%u}",
               id, g_irq.i_stat, mask, sched_cycles_to_next_irq(), timers_next_event(mask),
               cdrom_cycles_to_next_event(mask), dma_cycles_to_irq(mask), sio_next_event(mask));
}

void debug_cmd_vblank_rate(int id, const char*) {
  const bool pal = sched_is_pal() != 0;
  reply_printf("{\"id\":%d,\"ok\":true,\"cycle_paced_raise\":%llu,\"delivered\":%llu,\"pollhack_raise\":%llu,"
               "\"doff_min\":%d,\"doff_max\":%d,\"doff_cnt\":%u,\"video_standard\":\"%s\",\"vblank_cycles\":%u,"
               "\"hblank_cycles\":%u,\"lines_per_frame\":%u,\"video_standard_changes\":%u}",
               id, (unsigned long long)sched_vblank_raises(),
               (unsigned long long)g_irq_delivery.stats.vblank_deliveries, (unsigned long long)gpu_pollhack_raises(),
               g_gpu.last_doff_min, g_gpu.last_doff_max,
               g_gpu.last_doff_count, pal ? "PAL" : "NTSC", g_video_timing.cycles_per_frame,
               g_video_timing.cycles_per_line, g_video_timing.lines_per_frame, sched_get_standard_changes());
}

void debug_cmd_idle_skip(int id, const char* line) {
  const int32_t enable = arg_int(line, "enable", -1);
  if (enable == 0 || enable == 1) idle_skip_set_enabled(enable);
  const IdleSkipStats& s = g_idle_skip_stats;
  reply_printf("{\"id\":%d,\"ok\":true,\"enabled\":%d,\"skips\":%llu,\"cycles_skipped\":%llu,\"last_pc\":\"0x%08X\","
               "\"last_quantum\":%u}",
               id, int(g_idle_skip_switch), (unsigned long long)s.skips, (unsigned long long)s.cycles_skipped,
               s.last_pc, s.last_quantum);
}

void debug_cmd_vsync_query_hle(int id, const char* line) {
  const int32_t enable = arg_int(line, "enable", -1), horizon = arg_int(line, "horizon", -1),
                extra = arg_int(line, "extra", -1);
  if (enable == 0 || enable == 1) vsync_query_set_enabled(enable);
  if (horizon == 0 || horizon == 1) vsync_query_set_horizon_enabled(horizon);
  if (extra == 0 || extra == 1) vsync_query_set_extra_horizon_enabled(extra);
  const VsyncQueryHle& v = g_vsync_query;
  char text[512];
  std::snprintf(text, sizeof text,
                "\"enabled\":%u,\"horizon_enabled\":%u,\"extra_horizon_enabled\":%u,\"horizon_any\":%u,\"calls\":%llu,"
                "\"handled\":%llu,\"fallback_mode\":%llu,\"fallback_diagnostic\":%llu,\"fallback_layout\":%llu,"
                "\"horizon_sites\":%u,\"horizon_hits\":%llu,\"horizon_cycles\":%llu,\"extra_horizon_sites\":%u,"
                "\"extra_horizon_hits\":%llu,\"extra_horizon_cycles\":%llu",
                v.enabled, v.horizon_enabled, v.extra_horizon_enabled, v.horizon_any, (unsigned long long)v.calls,
                (unsigned long long)v.handled, (unsigned long long)v.fallback_mode,
                (unsigned long long)v.fallback_diagnostic, (unsigned long long)v.fallback_layout, v.horizon.count,
                (unsigned long long)v.horizon.hits, (unsigned long long)v.horizon.cycles, v.extra.count,
                (unsigned long long)v.extra.hits, (unsigned long long)v.extra.cycles);
  reply_printf("{\"id\":%d,\"ok\":true,%s}", id, text);
}

void debug_cmd_imask_trace(int id, const char* line) {
  int32_t count = arg_int(line, "count", 64);
  if (count < 1) count = 1;
  const bool only_b7c = arg_int(line, "only_b7c", 0) != 0;
  uint32_t next = 0;
  uint64_t total = 0;
  const ImaskTraceRecord* ring = imask_trace_ring(&next, &total);
  const uint64_t kept = ring_held(total, kImaskTraceSize);
  const uint64_t n = uint64_t(count) < kept ? uint64_t(count) : kept;
  reply_printf("{\"id\":%d,\"ok\":true,\"bit7_sets\":%u,\"bit7_clears\":%u,\"total\":%llu,\"count\":%llu,\"entries\":[",
               id, imask_trace_enabled_count(), imask_trace_disabled_count(), (unsigned long long)total,
               (unsigned long long)n);
  bool any = false;
  for (uint64_t i = total - n; ring && i < total; ++i) {
    const ImaskTraceRecord& r = ring[i % kImaskTraceSize];
    if (only_b7c && !r.bit7_cleared) continue;
    reply_printf("%s{\"old\":\"0x%03X\",\"new\":\"0x%03X\",\"func\":\"0x%08X\",\"pc\":\"0x%08X\",\"w\":%u,\"b7s\":%u,"
                 "\"b7c\":%u,\"exc\":%u}",
                 any ? "," : "", r.old_mask & 0x7FFu, r.new_mask & 0x7FFu, r.function_pc, r.store_pc, r.width,
                 r.bit7_set, r.bit7_cleared, r.in_handler);
    any = true;
  }
  reply_printf("]}");
}

void debug_cmd_irqctx_ring(int id, const char* line) {
  const FrameWindow f = frame_window(line);
  const int count = clamp_count(arg_int(line, "count", 128), 1, int(kIrqRingSize));
  uint64_t total = 0;
  const IrqEntryRecord* ring = sched_irq_ring(&total);
  uint64_t n = total < uint64_t(count) ? total : uint64_t(count);
  if (n > kIrqRingSize) n = kIrqRingSize;
  auto t = debug_text_or_oom(id, size_t(n) * 480 + 512, size_t(n) * 480);
  if (!t) return;
  t->add("{\"id\":%d,\"ok\":true,\"total\":%llu,\"entries\":[", id, (unsigned long long)total);
  uint64_t emitted = 0;
  for (uint64_t seq = total - n; ring && seq < total && !t->full(); ++seq) {
    const IrqEntryRecord& r = ring[seq % kIrqRingSize];
    if (!f.pass(r.frame)) continue;
    t->add("%s{\"seq\":%llu,\"cycle\":%llu,\"frame\":%u,\"vblank\":%u,\"d44\":\"0x%08X\",\"cdrom_active\":%u,"
           "\"dma_depth\":%d,\"sr\":\"0x%08X\",\"istat\":\"0x%08X\",\"imask\":\"0x%08X\",\"take_pc\":\"0x%08X\","
           "\"real_epc\":\"0x%08X\",\"exit_pc\":\"0x%08X\",\"exit_reason\":%u,\"same_thread\":%u,\"restored\":%u,"
           "\"v0_exit\":\"0x%08X\",\"v0_saved\":\"0x%08X\",\"v1_exit\":\"0x%08X\",\"v1_saved\":\"0x%08X\","
           "\"ra_exit\":\"0x%08X\",\"ra_saved\":\"0x%08X\",\"redirects\":%u,\"entry_sp\":\"0x%08X\",\"pump_site\":%u,"
           "\"exit_cycle\":%llu}",
           emitted ? "," : "", (unsigned long long)r.seq, (unsigned long long)r.cycle, r.frame, r.vblank, r.d44,
           r.cdrom_active, r.dma_depth, r.sr, r.istat, r.imask, r.take_pc, r.real_epc, r.exit_pc, r.exit_reason,
           r.same_thread, r.restored, r.v0_exit, r.v0_saved, r.v1_exit, r.v1_saved, r.ra_exit, r.ra_saved,
           r.redirects, r.entry_sp, r.pump_site, (unsigned long long)r.exit_cycle);
    ++emitted;
  }
  t->add("],\"emitted\":%llu}", (unsigned long long)emitted);
  reply_append_if_active(t->s.c_str());
}

// ---- BIOS event-callback table ------------------------------------------------------------------

namespace {

constexpr uint32_t kEvcbRing = 4096;
constexpr uint32_t kEvcbMaxEntries = 32;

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
  uint64_t total = 0, entry_count = 0, exit_count = 0, unwound_count = 0;
  int pending_active = 0;
};
EvcbWalkRing s_evcb;

void print_evcb_snapshot(const EvcbWalkSnapshot& s) {
  reply_printf("{\"seq\":%llu,\"fn_entry_seq\":%llu,\"tag\":\"%s\",\"evcb_base\":\"0x%08X\",\"evcb_total_bytes\":%u,"
               "\"entry_count\":%u,\"a0\":\"0x%08X\",\"a1\":\"0x%08X\",\"v0\":\"0x%08X\",\"counter_7514\":%u,"
               "\"flag_755A\":\"0x%08X\",\"flag_75C0\":\"0x%08X\",\"frame\":%u,\"entries\":[",
               (unsigned long long)s.seq, (unsigned long long)s.fn_entry_seq, s.exit_flag ? "exit" : "entry",
               s.evcb_base, s.evcb_total_bytes, s.entry_count, s.a0, s.a1, s.v0, s.counter_7514, s.flag_755A,
               s.flag_75C0, s.frame);
  for (uint32_t i = 0; i < s.entry_count && i < kEvcbMaxEntries; ++i) {
    if (i) reply_printf(",");
    reply_printf("{\"i\":%u,\"class\":\"0x%08X\",\"status\":\"0x%08X\",\"spec\":\"0x%08X\",\"mode\":\"0x%08X\","
                 "\"fhandler\":\"0x%08X\"}",
                 i, s.entries[i][0], s.entries[i][1], s.entries[i][2], s.entries[i][3], s.entries[i][4]);
  }
  reply_printf("]}");
}

uint32_t read_word8(CpuContext* ctx, uint32_t addr) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | (ctx->read8(addr + uint32_t(i)) & 0xFFu);
  return v;
}

}  // namespace

void evcb_ring_start() {
  if (!s_evcb.slots) s_evcb.slots.reset(new (std::nothrow) EvcbWalkSnapshot[kEvcbRing]());
  s_evcb.total = s_evcb.entry_count = s_evcb.exit_count = s_evcb.unwound_count = 0;
  s_evcb.pending_active = 0;
}

void debug_cmd_evcb_walk_stats(int id, const char*) {
  reply_printf("{\"id\":%d,\"ok\":true,\"total\":%llu,\"entry_count\":%llu,\"exit_count\":%llu,\"unwound_count\":%llu,"
               "\"pending_active\":%d,\"ring_cap\":4096,\"max_entries\":32}",
               id, (unsigned long long)s_evcb.total, (unsigned long long)s_evcb.entry_count,
               (unsigned long long)s_evcb.exit_count, (unsigned long long)s_evcb.unwound_count, s_evcb.pending_active);
}

void debug_cmd_evcb_walk_dump(int id, const char* line) {
  if (!s_evcb.slots) return reply_error(id, "evcb ring not allocated");
  const int count = clamp_count(arg_int(line, "count", 8), 1, int(kEvcbRing));
  uint64_t shown = s_evcb.total < uint64_t(count) ? s_evcb.total : uint64_t(count);
  if (shown > kEvcbRing) shown = kEvcbRing;
  reply_printf("{\"id\":%d,\"ok\":true,\"total\":%llu,\"entry_count\":%llu,\"exit_count\":%llu,\"shown\":%llu,"
               "\"snapshots\":[",
               id, (unsigned long long)s_evcb.total, (unsigned long long)s_evcb.entry_count,
               (unsigned long long)s_evcb.exit_count, (unsigned long long)shown);
  for (uint64_t i = 0; i < shown; ++i) {
    if (i) reply_printf(",");
    print_evcb_snapshot(s_evcb.slots[(s_evcb.total - shown + i) % kEvcbRing]);
  }
  reply_printf("]}");
}

void debug_cmd_evcb_snapshot(int id, const char*) {
  CpuContext* ctx = current_cpu_context();
  if (!ctx || !ctx->read8) return reply_error(id, "no cpu ptr");
  EvcbWalkSnapshot s{};
  s.seq = s.fn_entry_seq = ~0ull;
  s.evcb_base = read_word8(ctx, 0x120);
  s.evcb_total_bytes = read_word8(ctx, 0x124);
  s.counter_7514 = read_word8(ctx, 0x7514);
  s.flag_755A = ctx->read8(0x755A) & 0xFFu;
  s.flag_75C0 = read_word8(ctx, 0x75C0);
  s.a0 = ctx->gpr[4];
  s.v0 = ctx->gpr[2];
  s.frame = guest_frame_counter();
  s.entry_count = s.evcb_total_bytes > 923 ? kEvcbMaxEntries : s.evcb_total_bytes / 4 / 7;
  if (s.evcb_total_bytes >= 28 && g_mem.ram) {
    // Entries are read straight from RAM and never past its end.
    const uint32_t ram_size = g_mem.ram_mask + 1;
    const uint32_t base = s.evcb_base & g_mem.ram_mask & 0x7FFFFFu;
    uint32_t got = 0;
    for (uint32_t i = 0; i < s.entry_count; ++i) {
      const uint32_t off = base + 28 * i;
      if (off + 28 > ram_size) break;
      for (int w = 0; w < 5; ++w) {
        uint32_t v = 0;
        std::memcpy(&v, g_mem.ram + off + 4 * uint32_t(w), 4);
        s.entries[i][w] = v;
      }
      ++got;
    }
    s.entry_count = got;
  }
  reply_printf("{\"id\":%d,\"ok\":true,\"snapshot\":", id);
  print_evcb_snapshot(s);
  reply_printf("}");
}

// ---- SPU and audio ------------------------------------------------------------------------------

void debug_cmd_spu_status(int id, const char*) {
  SpuDebugStatus d{};
  SpuStats s{};
  spu_get_debug_status(&d);
  spu_get_stats(&s);
  reply_printf("{\"id\":%d,\"ok\":true,\"ctrl\":\"0x%04X\",\"active_mask\":\"0x%06X\",\"main_l\":%d,\"main_r\":%d,"
               "\"cd_l\":%d,\"cd_r\":%d,\"key_on_count\":%u,\"render_frames\":%llu,\"nonzero_frames\":%llu,"
               "\"last_peak\":%u,\"peak\":%u,\"cd_frames\":%u,\"cd_push_frames\":%llu,\"cd_overflow_frames\":%llu,"
               "\"cd_underflow_frames\":%llu,\"pmon\":\"0x%06X\",\"non\":\"0x%06X\",\"eon\":\"0x%06X\","
               "\"endx\":\"0x%06X\",\"irq_flag\":%u,\"irq_addr\":\"0x%05X\",\"reverb_on\":%u,"
               "\"reverb_mbase\":\"0x%05X\",\"reverb_cur\":\"0x%05X\",\"capture_pos\":\"0x%03X\","
               "\"noise_lfsr\":\"0x%04X\",\"sweep_l_mask\":\"0x%06X\",\"sweep_r_mask\":\"0x%06X\",\"sweep_main\":%u}",
               id, unsigned(d.ctrl), s.active_mask, s.main_l, s.main_r, s.cd_l, s.cd_r, s.key_on_count,
               (unsigned long long)s.render_frames, (unsigned long long)s.nonzero_frames, s.last_peak, s.peak,
               s.cd_frames, (unsigned long long)s.cd_push_frames, (unsigned long long)s.cd_overflow_frames,
               (unsigned long long)s.cd_underflow_frames, d.pmon, d.non, d.eon, d.endx, d.irq_flag, d.irq_addr,
               d.reverb_on, d.reverb_mbase, d.reverb_cur, d.capture_pos, unsigned(d.noise_lfsr), d.sweep_l_mask,
               d.sweep_r_mask, d.sweep_main);
}

void debug_cmd_spu_voices(int id, const char*) {
  SpuDebugStatus d{};
  spu_get_debug_status(&d);
  DebugText t(16384);
  t.add("{\"id\":%d,\"ok\":true,\"ctrl\":\"0x%04X\",\"main_l\":\"0x%04X\",\"main_r\":\"0x%04X\",\"kon\":\"0x%06X\","
        "\"koff\":\"0x%06X\",\"pmon\":\"0x%06X\",\"non\":\"0x%06X\",\"eon\":\"0x%06X\",\"endx\":\"0x%06X\","
        "\"active_mask\":\"0x%06X\",\"voices\":[",
        id, unsigned(d.ctrl), unsigned(d.main_vol_l), unsigned(d.main_vol_r), d.kon, d.koff, d.pmon, d.non, d.eon,
        d.endx, d.active_mask);
  for (uint32_t v = 0; v < 24; ++v) {
    SpuVoiceDebug x{};
    spu_get_voice_debug(v, &x);
    const size_t before = t.s.size();
    t.add("%s{\"v\":%u,\"active\":%d,\"vol_l\":\"0x%04X\",\"vol_r\":\"0x%04X\",\"pitch\":\"0x%04X\",\"start\":\"0x%05X\","
          "\"loop\":\"0x%05X\",\"adsr_lo\":\"0x%04X\",\"adsr_hi\":\"0x%04X\",\"cur_addr\":\"0x%05X\","
          "\"repeat_addr\":\"0x%05X\",\"flags\":\"0x%02X\",\"sample_idx\":%u,\"phase\":%u,\"env\":\"0x%04X\","
          "\"env_phase\":%u,\"vol_cur_l\":%d,\"vol_cur_r\":%d}",
          v ? "," : "", v, x.active, unsigned(x.vol_l), unsigned(x.vol_r), unsigned(x.pitch), uint32_t(x.start) * 8,
          uint32_t(x.loop) * 8, unsigned(x.adsr_lo), unsigned(x.adsr_hi), x.cur_addr, x.repeat_addr, x.flags,
          x.sample_idx, unsigned(x.phase), unsigned(uint16_t(x.env)), x.env_phase, x.vol_cur_l, x.vol_cur_r);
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
    copy.resize(size_t(count));
  } catch (const std::bad_alloc&) {
    return audio_error(id, "alloc");
  }
  const uint32_t n = spu_copy_events(copy.data(), uint32_t(count));
  DebugText t((size_t(n) + 1) * 256);
  t.add("{\"id\":%d,\"ok\":true,\"total\":%llu,\"count\":%u,\"events\":[", id, (unsigned long long)spu_event_count(), n);
  for (uint32_t i = 0; i < n; ++i) {
    const SpuEvent& e = copy[i];
    t.add("%s{\"seq\":%llu,\"frame\":%u,\"kind\":\"%s\",\"v\":%u,\"pitch\":\"0x%04X\",\"addr\":\"0x%05X\","
          "\"adsr_lo\":\"0x%04X\",\"adsr_hi\":\"0x%04X\",\"vol_l\":\"0x%04X\",\"vol_r\":\"0x%04X\"}",
          i ? "," : "", (unsigned long long)e.seq, e.frame, e.kind <= 5 ? kKinds[e.kind] : "?", e.v, unsigned(e.pitch),
          e.addr, e.adsr & 0xFFFFu, e.adsr >> 16, unsigned(e.vol_l), unsigned(e.vol_r));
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
  const int count = clamp_count(arg_int(line, "count", 256), 1, 8192);
  std::vector<AudioEvent> copy;
  try {
    copy.resize(size_t(count));
  } catch (const std::bad_alloc&) {
    return audio_error(id, "alloc");
  }
  const uint32_t n = audio_copy_events(copy.data(), uint32_t(count));
  DebugText t(size_t(n) * 192 + 256);
  t.add("{\"id\":%d,\"ok\":true,\"total\":%llu,\"count\":%u,\"events\":[", id, (unsigned long long)audio_event_count(),
        n);
  for (uint32_t i = 0; i < n; ++i) {
    const AudioEvent& e = copy[i];
    t.add("%s{\"seq\":%llu,\"smp\":%llu,\"frame\":%u,\"kind\":\"%s\",\"a\":\"0x%X\",\"b\":\"0x%X\"}", i ? "," : "",
          (unsigned long long)e.seq, (unsigned long long)e.tap0_frames, e.frame, e.kind <= 10 ? kKinds[e.kind] : "?",
          uint32_t(e.value), e.extra);
  }
  t.add("]}");
  reply_append(t.s.c_str());
}

void debug_cmd_audio_stats(int id, const char*) {
  AudioStats a{};
  audio_get_stats(&a);
  static const char* const kNames[3] = {"spu_out", "cd_in", "host"};
  DebugText t(2048);
  t.add("{\"id\":%d,\"ok\":true,\"taps\":[", id);
  for (uint32_t i = 0; i < 3; ++i)
    t.add("%s{\"name\":\"%s\",\"frames\":%llu,\"nonzero\":%llu,\"audible\":%llu,\"peak\":%d,\"rate\":%u}", i ? "," : "",
          kNames[i], (unsigned long long)a.tap[i].frames, (unsigned long long)a.tap[i].nonzero,
          (unsigned long long)a.tap[i].audible, a.tap[i].peak, audio_tap_rate(i));
  const bool legacy = audio_legacy_mode() != 0 || !g_audio_pump.resampler_ready;
  double fill = 0, target = 0, correction = 0, host_rate = 0;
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
  t.add("],\"pump_calls\":%llu,\"pump_skips\":%llu,\"underruns\":%llu,\"queue_hiwater\":%u,\"queue_lowater\":%u,"
        "\"mutes\":%llu,\"unmutes\":%llu,\"events_total\":%llu,\"out\":{\"active\":%d,\"mode\":\"%s\",\"host_rate\":%.1f,"
        "\"fill_ms\":%.1f,\"target_ms\":%.1f,\"underruns\":%llu,\"overflow_drops\":%llu,\"correction\":%.5f},"
        "\"spu_out\":{\"queued\":%u,\"drops\":%llu}}",
        (unsigned long long)a.pump_calls, (unsigned long long)a.pump_skips, (unsigned long long)a.underruns,
        a.queue_hiwater, a.queue_lowater, (unsigned long long)a.mutes, (unsigned long long)a.unmutes,
        (unsigned long long)a.event_total, g_audio_pump.device ? 1 : 0, legacy ? "legacy-push" : "bridge-pull",
        host_rate, fill, target, underruns, overflow, correction, spu_output_available(),
        (unsigned long long)spu_output_drops());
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
  std::string path = std::string(debug_output_dir()) + "/" + name;
  const int frames = tap < 0 || tap > 3 ? -1 : audio_tap_dump_wav(uint32_t(tap), path.c_str());
  if (frames < 0) return audio_error(id, "dump failed (bad tap/path or empty ring)");
  reply_printf("{\"id\":%d,\"ok\":true,\"tap\":%d,\"frames\":%d,\"rate\":%u,\"tap_total\":%llu}", id, int(tap), frames,
               audio_tap_rate(uint32_t(tap)), (unsigned long long)audio_tap_frames(uint32_t(tap)));
}

// ---- serial port, pads and memory cards -----------------------------------------------------------

void debug_cmd_sio_state(int id, const char*) {
  const Sio0Port& s = g_sio;
  reply_printf("{\"id\":%d,\"ok\":true,\"sio_stat\":\"0x%04X\",\"sio_ctrl\":\"0x%04X\",\"sio_rx\":\"0x%02X\","
               "\"pad_buttons\":\"0x%04X\",\"mc_probes\":%u,\"mc_acks\":%u,\"mc_cmds\":%u,\"mc_reads\":%u,"
               "\"mc_read_done\":%u,\"mc_last_caller\":\"0x%08X\",\"mc_aborts\":%u,\"mc_abort_state\":%u,"
               "\"mc_abort_ctrl\":\"0x%04X\",\"mc_max_state\":%d,\"tx_writes\":%u,\"tx_gated\":%u,"
               "\"last_ctrl_on_tx\":\"0x%04X\"}",
               id, unsigned(s.stat), unsigned(s.ctrl), unsigned(s.rx_data), unsigned(pad_get_buttons0()), s.mc_probes,
               g_card.acks, g_card.cmds, g_card.reads, g_card.read_done, s.mc_last_caller, s.mc_aborts,
               s.mc_abort_last_state, s.mc_abort_last_ctrl & 0xFFFFu, card_get_max_state(), s.tx_writes, s.tx_gated,
               unsigned(s.last_ctrl_on_tx));
}

void debug_cmd_pace_state(int id, const char*) {
  SioTimingStats s{};
  sio_timing_stats(&s);
  reply_printf("{\"id\":%d,\"ok\":true,\"sio_model\":\"%s\",\"sio_quantum_cycles\":%llu,\"timing_active\":%u,"
               "\"shift_active\":%llu,\"shift_remaining\":%llu,\"tx_buffered\":%llu,\"ack_active\":%llu,"
               "\"ack_remaining\":%llu,\"bus_owner\":\"%s\",\"bus_byte_index\":%llu,\"tx_writes_buffered\":%llu,"
               "\"tx_writes_dropped_busy\":%llu,\"tx_writes_dropped_cross_device\":%llu,\"tx_buffer_promoted\":%llu,"
               "\"tx_buffer_promoted_during_card\":%llu,\"pad_byte_processed_in_card_data\":%llu,"
               "\"cross_device_pad_during_card\":%llu}",
               id, s.sio_quantum_cycles ? "cycle_paced" : "access_legacy", (unsigned long long)s.sio_quantum_cycles,
               unsigned(g_sio.timing_active), (unsigned long long)s.shift_active, (unsigned long long)s.shift_remaining,
               (unsigned long long)s.tx_buffered, (unsigned long long)s.ack_active,
               (unsigned long long)s.ack_remaining, sio_bus_owner_name(s.bus_owner),
               (unsigned long long)s.bus_byte_index, (unsigned long long)s.tx_writes_buffered,
               (unsigned long long)s.tx_writes_dropped_busy, (unsigned long long)s.tx_writes_dropped_cross_device,
               (unsigned long long)s.tx_buffer_promoted, (unsigned long long)s.tx_buffer_promoted_during_card,
               (unsigned long long)s.pad_byte_processed_in_card_data,
               (unsigned long long)s.cross_device_pad_during_card);
}

void debug_cmd_sio_burst_stats(int id, const char*) {
  uint64_t b[10] = {};
  sio_burst_stats(b);
  const char* reason = b[8] == 1 ? "idle" : b[8] == 2 ? "mode_clear" : b[8] == 3 ? "capped" : "n/a";
  reply_printf("{\"id\":%d,\"ok\":true,\"calls\":%llu,\"iters_total\":%llu,\"iter_max\":%llu,\"break_idle\":%llu,"
               "\"break_mode_clear\":%llu,\"break_capped\":%llu,\"fires_in_burst\":%llu,\"last_iters\":%llu,"
               "\"last_break_reason\":\"%s\"}",
               id, (unsigned long long)b[0], (unsigned long long)b[1], (unsigned long long)b[2],
               (unsigned long long)b[3], (unsigned long long)b[4], (unsigned long long)b[5], (unsigned long long)b[6],
               (unsigned long long)b[7], reason);
}

void debug_cmd_sio_arm_audit(int id, const char*) {
  // The port keeps no per-device audit of its acknowledge arming: every field reads zero.
  const char* dev = "{\"tx_total\":0,\"armed\":0,\"no_ack\":0,\"no_ackirqen\":0,\"ctrl_last\":\"0x0000\","
                    "\"stat_pre_last\":\"0x0000\",\"stat_post_last\":\"0x0000\"}";
  reply_printf("{\"id\":%d,\"ok\":true,\"countdown_after_last_card\":0,\"by_device\":{\"card\":%s,\"pad\":%s,\"none\":%s}}",
               id, dev, dev, dev);
}

void debug_cmd_pad_status(int id, const char*) {
  DebugText t(2048);
  t.add("{\"id\":%d,\"ok\":true,\"pad\":\"0x%04X\"", id, unsigned(pad_get_buttons0()));
  for (uint32_t p = 0; p < 2; ++p) {
    uint8_t sticks[4], negcon[3];
    pad_get_axes(p, sticks);
    pad_get_negcon(p, negcon);
    const int mode = pad_get_mode(p);
    t.add(",\"slot%u\":{\"buttons\":\"0x%04X\",\"connected\":%s,\"analog\":%s,\"type\":%d,\"sticks\":[%u,%u,%u,%u],"
          "\"negcon\":[%u,%u,%u],\"mode_locked\":%s}",
          p, unsigned(pad_get_buttons(p) & 0xFFFF), tf(pad_is_connected(p)), tf(mode != 0), mode, sticks[0], sticks[1],
          sticks[2], sticks[3], negcon[0], negcon[1], negcon[2], tf(pad_get_mode_locked(p)));
  }
  const DebugInputOverride& d = g_debug_input;
  t.add(",\"override\":%d,\"override_frames\":%d,\"override_pad_type\":%d,\"override_p2\":%d,\"override_p2_frames\":%d,"
        "\"override_axes\":[%u,%u,%u,%u],\"override_axes_valid\":%s,\"host_layer\":%s,\"host_buttons\":\"0x%04X\","
        "\"host_axes\":[%u,%u,%u,%u],\"host_lt\":%u,\"host_rt\":%u}",
        d.port1_buttons, d.port1_frames, d.pad_type, d.port2_buttons, d.port2_frames, d.sticks[0], d.sticks[1],
        d.sticks[2], d.sticks[3], tf(d.analog_on), tf(d.host_on), unsigned(d.host_buttons & 0xFFFF), d.host_sticks[0],
        d.host_sticks[1], d.host_sticks[2], d.host_sticks[3], d.host_lt, d.host_rt);
  reply_append(t.s.c_str());
}

void debug_cmd_mc_status(int id, const char*) {
  DebugText t(3072);
  t.add("{\"id\":%d,\"ok\":true", id);
  for (int slot = 0; slot < 2; ++slot) {
    const char* path = nullptr;
    uint16_t magic = 0;
    int present = 0, dirty = 0;
    card_get_info(slot, &path, &magic, &present, &dirty);
    char escaped[1100];
    json_escape_into(escaped, sizeof escaped, path ? path : "");
    const uint8_t b0 = uint8_t(magic & 0xFF), b1 = uint8_t(magic >> 8);
    const char c0 = b0 >= 32 && b0 <= 126 ? char(b0) : '?', c1 = b1 >= 32 && b1 <= 126 ? char(b1) : '?';
    char chars[8];
    int k = 0;
    for (char c : {c0, c1}) {
      if (c == '"' || c == '\\') chars[k++] = '\\';
      chars[k++] = c;
    }
    chars[k] = 0;
    t.add(",\"slot%d\":{\"present\":%s,\"dirty\":%s,\"path\":\"%s\",\"magic\":\"%s\",\"magic_hex\":\"%02x%02x\","
          "\"flush_result\":%d}",
          slot, tf(present), tf(dirty), escaped, chars, b0, b1, card_last_save_result(slot));
  }
  t.add("}");
  reply_append(t.s.c_str());
}

namespace {

void print_sio_byte(const SioByteRecord& r, bool first) {
  reply_printf("%s{\"seq\":%u,\"tx\":\"0x%02X\",\"rx\":\"0x%02X\",\"mc_pre\":%u,\"mc_post\":%u,\"dev_pre\":%u,"
               "\"dev_post\":%u,\"ctrl\":\"0x%04X\",\"func\":\"0x%08X\",\"abort\":%u,\"irq_cd\":%u,\"in_exc\":%u,"
               "\"ctr\":%u,\"sr\":\"0x%08X\",\"slot0\":%u,\"slot1\":%u}",
               first ? "" : ",", r.seq, r.tx, r.rx, r.mc_pre, r.mc_post, r.dev_pre, r.dev_post, unsigned(r.ctrl), r.func,
               r.abort, r.irq_cd, r.in_exc, r.ctr, r.sr, r.slot0, r.slot1);
}

const char* irq_source_name(uint8_t src) { return src == 1 ? "card" : src == 2 ? "pad" : "unknown"; }

void print_sio_irq(const SioIrqRecord& r, bool first) {
  reply_printf("%s{\"seq\":%u,\"src\":\"%s\",\"slot\":%u,\"delay\":%u,\"byte_seq\":%u,\"mc_state\":%u,"
               "\"active_device\":%u,\"ctrl\":\"0x%04X\",\"func\":\"0x%08X\",\"counter_7514\":%u,"
               "\"i_stat_before\":\"0x%08X\",\"i_stat_after\":\"0x%08X\"}",
               first ? "" : ",", r.seq, irq_source_name(r.src), r.slot, r.delay, r.byte_seq, r.mc_state,
               r.active_device, unsigned(r.ctrl & 0xFFFF), r.func, r.counter_7514, r.i_stat_before, r.i_stat_after);
}

// The newest byte record's sequence number (the ring's slot is the sequence modulo its size).
uint32_t newest_byte_seq(const SioByteRecord* ring, uint32_t next) {
  return ring[(next + kSioTraceRing - 1) % kSioTraceRing].seq;
}

}  // namespace

void debug_cmd_sio_trace(int id, const char* line) {
  const uint64_t count = uint64_t(clamp_count(arg_int(line, "count", 64), 1, int(kSioTraceRing)));
  const SioByteRecord* ring = nullptr;
  uint32_t next = 0;
  const uint64_t total = sio_get_trace_ring(&ring, &next);
  const uint64_t kept = ring ? std::min<uint64_t>(total, kSioTraceRing) : 0;
  const uint64_t n = std::min(count, kept);
  reply_printf("{\"id\":%d,\"ok\":true,\"total\":%llu,\"count\":%llu,\"entries\":[", id, (unsigned long long)total,
               (unsigned long long)n);
  if (n) {
    const uint32_t last = newest_byte_seq(ring, next);
    for (uint64_t k = n; k > 0; --k) print_sio_byte(ring[(last - uint32_t(k - 1)) % kSioTraceRing], k == n);
  }
  reply_printf("]}");
}

void debug_cmd_sio_trace_window(int id, const char* line) {
  if (!request_find_key(line, "seq")) return reply_error(id, "missing seq");
  const int64_t seq = arg_int(line, "seq", 0);
  const int64_t before = std::max<int32_t>(0, arg_int(line, "before", 8));
  const int64_t after = std::max<int32_t>(0, arg_int(line, "after", 16));
  const SioByteRecord* ring = nullptr;
  uint32_t next = 0;
  const uint64_t total = sio_get_trace_ring(&ring, &next);
  if (!ring || total == 0) {
    reply_printf("{\"id\":%d,\"ok\":true,\"total\":0,\"oldest\":0,\"seq\":%lld,\"entries\":[],\"emitted\":0}", id,
                 (long long)seq);
    return;
  }
  const int64_t newest = newest_byte_seq(ring, next);
  const int64_t oldest = std::max<int64_t>(0, newest + 1 - int64_t(std::min<uint64_t>(total, kSioTraceRing)));
  const int64_t lo = std::max(oldest, seq - before), hi = std::min(newest, seq + after);
  reply_printf("{\"id\":%d,\"ok\":true,\"total\":%llu,\"oldest\":%lld,\"seq\":%lld,\"entries\":[", id,
               (unsigned long long)total, (long long)oldest, (long long)seq);
  uint64_t emitted = 0;
  for (int64_t s = lo; s <= hi; ++s) {
    const SioByteRecord& r = ring[uint64_t(s) % kSioTraceRing];
    if (r.seq != uint32_t(s)) continue;
    print_sio_byte(r, emitted == 0);
    ++emitted;
  }
  reply_printf("],\"emitted\":%llu}", (unsigned long long)emitted);
}

void debug_cmd_sio_irq_dump(int id, const char* line) {
  const uint64_t count = uint64_t(clamp_count(arg_int(line, "count", 64), 1, int(kSioTraceRing)));
  const int src = arg_int(line, "src", -1);
  const SioIrqRecord* ring = nullptr;
  const uint64_t total = sio_get_irq_ring(&ring, nullptr);
  const uint64_t n = ring ? std::min({count, total, uint64_t(kSioTraceRing)}) : 0;
  reply_printf("{\"id\":%d,\"ok\":true,\"total\":%llu,\"shown\":%llu,\"src_filter\":%d,\"entries\":[", id,
               (unsigned long long)total, (unsigned long long)n, src);
  uint64_t emitted = 0;
  for (uint64_t i = total - n; i < total; ++i) {
    const SioIrqRecord& r = ring[i % kSioTraceRing];
    if (src >= 0 && r.src != src) continue;
    print_sio_irq(r, emitted == 0);
    ++emitted;
  }
  reply_printf("],\"emitted\":%llu}", (unsigned long long)emitted);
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
  const int64_t lo = before >= byte_seq ? 0 : byte_seq - before, hi = byte_seq + after;
  reply_printf("{\"id\":%d,\"ok\":true,\"total\":%llu,\"available\":%llu,\"byte_seq\":%lld,\"src_filter\":%d,"
               "\"entries\":[",
               id, (unsigned long long)total, (unsigned long long)kept, (long long)byte_seq, src);
  uint64_t emitted = 0;
  for (uint64_t i = total - kept; i < total; ++i) {
    const SioIrqRecord& r = ring[i % kSioTraceRing];
    if (int64_t(r.byte_seq) < lo || int64_t(r.byte_seq) > hi || (src >= 0 && r.src != src)) continue;
    print_sio_irq(r, emitted == 0);
    ++emitted;
  }
  reply_printf("],\"emitted\":%llu}", (unsigned long long)emitted);
}

void debug_cmd_sio_ctrl_reg_trace(int id, const char*) {
  reply_printf("{\"id\":%d,\"ok\":true,\"total\":0,\"available\":0,\"entries\":[]}", id);
}

void debug_cmd_sio_ctrl_reg_window(int id, const char* line) {
  if (!request_find_key(line, "byte_seq")) return reply_error(id, "missing byte_seq");
  reply_printf("{\"id\":%d,\"ok\":true,\"total\":0,\"available\":0,\"byte_seq\":%d,\"entries\":[],\"emitted\":0}", id,
               int(arg_int(line, "byte_seq", 0)));
}

void debug_cmd_sio_pc_window(int id, const char* line) { debug_cmd_sio_ctrl_reg_window(id, line); }
void debug_cmd_sio_pc_trace(int id, const char* line) { debug_cmd_sio_ctrl_reg_trace(id, line); }
void debug_cmd_chain_trace(int id, const char* line) { debug_cmd_sio_ctrl_reg_trace(id, line); }
void debug_cmd_sio_ctrl_reg_clear(int id, const char*) { ok_only(id); }
void debug_cmd_card_mgr_clear(int id, const char*) { ok_only(id); }

void debug_cmd_card_handoff(int id, const char* line) {
  int32_t count = arg_int(line, "count", 64);
  if (count < 0) count = 0;
  uint64_t total = 0;
  const CardHandoffRecord* ring = card_handoff_log(&total);
  const uint64_t kept = total < kCardHandoffRing ? total : kCardHandoffRing;
  const uint64_t n = uint64_t(count) < kept ? uint64_t(count) : kept;
  DebugText t(8192 + n * 192);
  t.add("{\"id\":%d,\"ok\":true,\"armed\":%d,\"total\":%llu,\"count\":%llu,\"entries\":[", id, card_handoff_armed(),
        (unsigned long long)total, (unsigned long long)n);
  for (uint64_t i = total - n; i < total; ++i) {
    const CardHandoffRecord& r = ring[i % kCardHandoffRing];
    t.add("%s{\"kind\":\"%s\",\"byte\":\"0x%02X\",\"imask\":\"0x%03X\",\"pc\":\"0x%08X\",\"func\":\"0x%08X\","
          "\"ctrl\":\"0x%04X\",\"stat\":\"0x%04X\",\"card_state\":%d,\"cyc\":%llu}",
          i > total - n ? "," : "", card_handoff_kind_name(r.kind), r.byte, unsigned(r.imask), r.pc, r.func,
          unsigned(r.ctrl), unsigned(r.stat), int(r.card_state), (unsigned long long)r.cyc);
  }
  t.add("]}");
  reply_append(t.s.c_str());
}

namespace {

void print_card_txn(const CardTxnRecord& r, bool live, bool first) {
  DebugText t(4096);
  t.add("%s{\"txn_seq\":%u,\"slot\":%u,\"cmd\":\"0x%02X\",\"sector\":\"0x%04X\",\"bytes\":%u,\"acks\":%u,"
        "\"start_byte_seq\":%u,\"end_byte_seq\":%u,\"start_func\":\"0x%08X\",\"end_func\":\"0x%08X\","
        "\"end_reason\":\"%s\",\"terminal_state\":%u,\"live\":%s,\"tx\":[",
        first ? "" : ",", r.txn_seq, r.slot, r.cmd, unsigned(uint16_t(r.sector)), r.bytes, r.acks, r.start_byte_seq,
        r.end_byte_seq, r.start_func, r.end_func, card_txn_reason_name(live ? uint8_t(kTxnOpen) : r.end_reason),
        r.terminal_state, live ? "true" : "false");
  const unsigned n = r.bytes < 256 ? r.bytes : 256;
  for (unsigned i = 0; i < n; ++i) t.add("%s\"0x%02X\"", i ? "," : "", r.tx[i]);
  t.add("],\"rx\":[");
  for (unsigned i = 0; i < n; ++i) t.add("%s\"0x%02X\"", i ? "," : "", r.rx[i]);
  t.add("]}");
  reply_printf("%s", t.s.c_str());
}

}  // namespace

void debug_cmd_card_txn_dump(int id, const char* line) {
  const uint64_t count = uint64_t(clamp_count(arg_int(line, "count", 16), 1, int(kCardTxnRing)));
  const int slot = arg_int(line, "slot", -1);
  const CardTxnRecord* ring = nullptr;
  int open = 0;
  const uint64_t closed = card_txn_ring(&ring, nullptr, &open);
  const CardTxnRecord* live = card_txn_open_record();
  const uint64_t n = ring ? std::min({count, closed, uint64_t(kCardTxnRing)}) : 0;
  // The selected closed records: the newest n, then those of the slot asked for.
  std::vector<const CardTxnRecord*> picked;
  for (uint64_t i = closed - n; i < closed; ++i)
    if (slot < 0 || ring[i % kCardTxnRing].slot == slot) picked.push_back(&ring[i % kCardTxnRing]);
  const bool show_live = live && (slot < 0 || live->slot == slot);
  reply_printf("{\"id\":%d,\"ok\":true,\"total_closed\":%llu,\"open\":%s,\"slot_filter\":%d,\"count\":%zu,"
               "\"entries\":[",
               id, (unsigned long long)closed, open ? "true" : "false", slot, picked.size());
  uint64_t emitted = 0;
  for (const CardTxnRecord* r : picked) print_card_txn(*r, false, emitted++ == 0);
  if (show_live) print_card_txn(*live, true, emitted++ == 0);
  reply_printf("],\"emitted\":%llu}", (unsigned long long)emitted);
}

void debug_cmd_card_mgr_trace(int id, const char*) {
  reply_printf("{\"id\":%d,\"ok\":true,\"total\":0,\"oldest\":0,\"entries\":[]}", id);
}

void debug_cmd_card_trace_dump(int id, const char* line) {
  int32_t count = arg_int(line, "count", 200);
  if (count > 65536) count = 65536;
  if (count < 0) count = 0;
  const bool filtered = request_find_key(line, "addr_lo") || request_find_key(line, "addr_hi");
  reply_printf("{\"id\":%d,\"ok\":true,\"total\":0,\"count\":%d,\"filtered\":%d,\"entries\":[]}", id, int(count),
               filtered ? 1 : 0);
}
