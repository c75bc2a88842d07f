// Tick snapshots of a rollback match: the schedule of kept ticks, the save at the true next PC,
// telemetry and the audit file, the baseline pin and the load back.
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cdrom/cdrom.h"
#include "clock/mdec.h"
#include "clock/sched.h"
#include "config/env_table.h"
#include "core/bios_threads.h"
#include "core/bus.h"
#include "core/cpu_context.h"
#include "core/dispatch_fallback.h"
#include "core/hash.h"
#include "core/interp.h"
#include "gpu/gpu_state.h"
#include "host/savestate_glue.h"
#include "net/knet_session.h"
#include "netplay/netplay_match.h"
#include "netplay/netplay_entry.h"
#include "netplay/rb_digest.h"
#include "netplay/rb_episode.h"
#include "netplay/rb_fmv.h"
#include "netplay/rb_host.h"
#include "netplay/tvo/rb_session.h"
#include "netplay/tvo/snapshot_table.h"
#include "modrt/mod_hooks.h"
#include "overlay/native_exec.h"
#include "savestate/state_image.h"
#include "spu_sio/pad.h"
#include "spu_sio/spu.h"

namespace {

// ---- settings (read once) -------------------------------------------------------------------

struct SnapSettings {
  int interval = -1, dense = -1, fmv = -1, media_kf = -1;
  bool audit_read = false;
  FILE* audit = nullptr;
} s_set;

// A "%u" value inside lo..hi, else the fallback.
uint32_t env_u32(EnvVar var, uint32_t lo, uint32_t hi, uint32_t fallback) {
  const char* v = env_raw(var);
  if (!v || !*v) return fallback;
  unsigned n = 0;
  char extra = 0;
  if (std::sscanf(v, "%u%c", &n, &extra) != 1 || n < lo || n > hi) return fallback;
  return n;
}

bool ids_bound(uint32_t* bios, uint32_t* entry) {
  const RbBinding& b = g_rb.binding;
  if (!g_rb.attached || !b.bios_id || !b.entry_id) return false;
  *bios = *b.bios_id;
  *entry = *b.entry_id;
  return true;
}

uint32_t phase() { return tvo_engine_phase(g_rb_session); }
bool replay_phase() {
  const uint32_t p = phase();
  return p == kRbBaseline || p == kRbReplay || p == kRbVerify;
}

double mono_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return double(ts.tv_sec) * 1000.0 + double(ts.tv_nsec) / 1e6;
}

// Ticks no eviction may drop: the pin, the episode's load tick and the agreed range.
bool protected_tick(uint32_t t) {
  if (g_rb.pin_valid && g_rb.pin_tick == t) return true;
  if (tvo_engine_episode_open(g_rb_session) && g_rb_session->load_tick == t) return true;
  return g_rb.agreed_valid && t >= g_rb.agreed_low && t <= g_rb.agreed_tick;
}
bool protect_cb(void*, uint32_t t) { return protected_tick(t); }

void request(uint32_t tick) {
  g_rb.save_tick = tick;
  g_rb.save_pending = true;
}

void request_media(uint32_t tick) {
  if (tick > g_rb.media_max_tick) g_rb.media_max_tick = tick;
  request(tick);
}

}  // namespace

// ---- settings -------------------------------------------------------------------------------

uint32_t rb_snap_interval() {
  if (s_set.interval < 0) s_set.interval = int(env_u32(EnvVar::PSX_NET_SNAP_INTERVAL, 1, 32, 16));
  return uint32_t(s_set.interval);
}

uint32_t rb_snap_dense() {
  if (s_set.dense < 0) s_set.dense = int(env_u32(EnvVar::PSX_NET_SNAP_DENSE, 0, 24, kRbSnapDenseDefault));
  return uint32_t(s_set.dense);
}

bool rb_media_kf_enabled() {
  if (s_set.media_kf < 0) {
    const char* v = env_raw(EnvVar::PSX_NET_FMV_MEDIA_KF);
    s_set.media_kf = v && v[0] == '0' ? 0 : 1;
  }
  return s_set.media_kf == 1;
}

uint32_t rb_fmv_snap_interval() {
  if (s_set.fmv < 0) {
    const char* v = env_raw(EnvVar::PSX_NET_FMV_SNAP_INTERVAL);
    if (!v || !*v) s_set.fmv = rb_media_kf_enabled() ? 2 : 4;
    else s_set.fmv = int(env_u32(EnvVar::PSX_NET_FMV_SNAP_INTERVAL, 1, 16, 4));
  }
  return uint32_t(s_set.fmv);
}

void rb_snap_reset_settings_for_tests() {
  if (s_set.audit) std::fclose(s_set.audit);
  s_set = SnapSettings{};
}

// ---- schedule -------------------------------------------------------------------------------

bool rb_media_active() {
  return display_is_24bit() || mdec_recently_active(8) || cdrom_xa_stream_active();
}

int rb_hold_pending() { return g_rb.attached && (g_rb.load_pending || g_rb.realign_load) ? 1 : 0; }

void rb_snap_schedule(uint32_t tick) {
  dispatch_stats_frame_mark();
  if (!g_rb.table) return;
  if (g_rb.pin_valid && g_rb.pin_tick == tick) return;
  const bool stale = g_rb.snap_high != 0 && g_rb.snap_high >= tick;
  if (g_rb_session) {
    if (tvo_engine_episode_open(g_rb_session) && g_rb_session->load_tick == tick) return;
    if (phase() == kRbReplay && !rb_rerun_snap_needed(tick)) {
      // What the run before the repair left at this tick is stale: no rollback may load it.
      if (!protected_tick(tick)) snap_table_drop(g_rb.table, tick);
      return;
    }
    if (replay_phase()) return request(tick);
    if (stale) return;
    if (phase() == kRbTipHold && rb_snap_dense() != 0) {
      rb_snap_dense_push(tick);
      return request(tick);
    }
  } else if (stale) {
    return;
  }
  if (rb_media_active()) {
    const uint32_t iv = rb_fmv_snap_interval();
    if (iv > 1 && tick % iv != 0) return;
    return request_media(tick);
  }
  KnetSession* s = rb_bound_session();
  const uint32_t sim = s ? knet_session_tick(s) : 0;
  if (sim < g_rb.fmv_settle_until || g_rb.platform_keep || g_rb.fmv_desync_hold ||
      (g_rb.fmv_end_sim != 0 && sim < g_rb.fmv_invent_hold_until + 32 && sim < g_rb.fmv_end_sim + 332))
    return request_media(tick);
  const uint32_t iv = rb_snap_interval();
  if (iv <= 1 || tick % iv == 0) return request(tick);
  if (rb_snap_dense() == 0) return;
  rb_snap_dense_push(tick);
  request(tick);
}

// A re-run tick is saved when a later rollback may load it: a grid tick, a tick eviction keeps,
// the episode's target, or a tick whose successor still plays a guessed input (a later
// misprediction there loads this tick, as the ownership hop's load before the mismatch does).
// The ticks before those the peers' real inputs have decided: no misprediction can lie there, and
// a rollback that must go back further loads a grid tick. While media runs every re-run tick is
// saved (its keyframes are looked up by tick).
bool rb_rerun_snap_needed(uint32_t tick) {
  const RbSession* s = g_rb_session;
  if (!s || !tvo_engine_episode_open(s) || rb_media_active()) return true;
  const uint32_t iv = rb_snap_interval();
  if (iv <= 1 || tick % iv == 0 || protected_tick(tick)) return true;
  if (tick >= s->target_tick) return true;
  const int* cell = g_rb.binding.seat_count_cell;
  const int seats = cell && *cell >= 1 && *cell <= 8 ? *cell : 2;
  for (int seat = 0; seat < seats; ++seat) {
    InputRecord r{};
    if (!tvo_engine_row(s, seat, tick + 1, &r) || r.predicted) return true;
  }
  return false;
}

void rb_snap_dense_push(uint32_t tick) {
  const uint32_t d = rb_snap_dense();
  if (d == 0) return;
  uint32_t p = 0;
  if (g_rb.deferred_ext_tick) p = g_rb.deferred_ext_tick;
  else if (phase() == kRbTipHold && g_rb.agreed_valid) p = g_rb.agreed_tick;
  const uint32_t w = p != 0 && d <= 23 ? 24 : d;
  while (g_rb.dense_count >= w) {
    const uint32_t e = g_rb.dense_ring[(g_rb.dense_head + 24 - g_rb.dense_count) % 24];
    if (p != 0 && e > p) break;
    --g_rb.dense_count;
    if (!protected_tick(e)) snap_table_drop(g_rb.table, e);
  }
  if (g_rb.dense_count <= 23) {
    g_rb.dense_ring[g_rb.dense_head] = tick;
    g_rb.dense_head = (g_rb.dense_head + 1) % 24;
    ++g_rb.dense_count;
  }
}

// ---- resume PC ------------------------------------------------------------------------------

// The exception vectors are no place to resume; the boot ROM's kernel code in low RAM is (a
// snapshot taken while the guest waits there for VBlank resumes there, as a save state does).
bool rb_resume_pc_ok(uint32_t pc, bool strict) {
  if (!resume_pc_dispatchable(pc) || (pc & 3) != 0) return false;
  if (pc == 0x80000000u || pc == 0x80000080u || pc == 0xBFC00180u) return false;
  if (pc >= 0xBFC00000u && pc <= 0xBFCFFFFFu) return true;
  const uint32_t phys = pc & 0x1FFFFFFFu;
  return !strict && phys != 0 && phys < bus_ram_size();
}

uint32_t rb_true_next_pc() {
  const IrqDeliveryState& d = g_irq_delivery;
  if (d.handler_active) return 0;
  // As for a save state: no hold or mod hook running and no native code under way (their state
  // lives in host frames). The interpreter's safe points all count: the guest resumes at their
  // latch exactly (the demo's VBlank wait in the kernel is one).
  if (d.hold_count || mod_hook_running() || native_overlay_depth) return 0;
  return interp_resume_pc ? interp_resume_pc : d.hint_pc;
}

uint32_t rb_choose_resume_pc(const CpuContext*, uint32_t pc) {
  if (pc == 0 || pc != rb_true_next_pc()) return 0;
  KnetSession* s = rb_bound_session();
  const bool strict = !g_rb.attached || (s && knet_session_tick(s) == 0) || (g_rb.save_pending && g_rb.save_tick == 0);
  return rb_resume_pc_ok(pc, strict) ? pc : 0;
}

void rb_sticky_pc_update(uint32_t pc) {
  if (rb_resume_pc_ok(pc, false)) g_rb.sticky_pc = pc;
}

uint32_t rb_sticky_pc() { return g_rb.sticky_pc; }

// ---- save -----------------------------------------------------------------------------------

void rb_snap_save(CpuContext* ctx, uint32_t pc) {
  uint32_t bios = 0, entry = 0;
  if (g_rb.save_pending && ctx && ids_bound(&bios, &entry)) {
    KnetSession* s = rb_bound_session();
    const uint32_t sim = s ? knet_session_tick(s) : 0;
    if (s && sim > g_rb.save_tick) {
      if (!g_rb.drop_logged) {
        g_rb.drop_logged = true;
        std::fprintf(stderr,
                     "corvael: rb snap save DROP tick=%u \xE2\x80\x94 sim advanced to %u before a dispatchable PC "
                     "(stale defer)\n",
                     g_rb.save_tick, sim);
        std::fflush(stderr);
      }
      g_rb.save_pending = false;
    } else if (const uint32_t chosen = rb_choose_resume_pc(ctx, pc); !chosen) {
      if (!g_rb.defer_logged) {
        g_rb.defer_logged = true;
        std::fprintf(stderr,
                     "corvael: rb snap save DEFERRED tick=%u \xE2\x80\x94 no dispatchable PC (hint=0x%08x cpu=0x%08x "
                     "irq=0x%08x check=0x%08x)\n",
                     g_rb.save_tick, pc, ctx->pc, sched_get_hint_pc(), sched_get_block_pc());
        std::fflush(stderr);
      }
    } else {
      CpuContext copy = *ctx;
      copy.pc = chosen;
      if (g_rb.save_tick == 0) {
        // Both machines' tick-0 snapshots must hold the same pads.
        const int* seats = g_rb.binding.seat_count_cell;
        pad_reset_ports(seats ? *seats : 2);
      }
      if (!rb_snap_telemetry(g_rb.table, g_rb.save_tick, &copy, bios, entry)) {
        if (!g_rb.fail_logged) {
          g_rb.fail_logged = true;
          std::fprintf(stderr, "corvael: rb snap save FAILED tick=%u (ring stays empty until saves succeed)\n",
                       g_rb.save_tick);
          std::fflush(stderr);
        }
      } else {
        rb_sticky_pc_update(chosen);
        if (replay_phase() && g_rb.save_tick > g_rb.snap_high) g_rb.snap_high = g_rb.save_tick;
        if (rb_media_active()) rb_media_kf_note(g_rb.save_tick);
        g_rb.save_pending = false;
        g_rb.defer_logged = g_rb.fail_logged = false;
        if (!g_rb.ok_logged) {
          g_rb.ok_logged = true;
          std::fprintf(stderr, "corvael: rb snap save ok tick=%u pc=0x%08x interval=%u (count=%u)\n", g_rb.save_tick,
                       chosen, rb_snap_interval(), snap_table_count(g_rb.table));
          std::fflush(stderr);
        }
      }
    }
  }
  if (g_rb.load_pending && g_rb.realign_load) rb_snap_load(ctx);
}

void rb_snap_save_at(CpuContext* ctx, uint32_t pc) {
  if (g_rb.table && ctx) rb_snap_save(ctx, pc);
}

namespace {
int put_pages(void* writer, const void* bytes, size_t n) {
  return snap_writer_append(static_cast<SnapWriter*>(writer), bytes, n) ? 1 : 0;
}
}  // namespace

bool rb_snap_telemetry(SnapshotTable* table, uint32_t tick, CpuContext* copy, uint32_t bios_id, uint32_t entry) {
  if (!table || !copy) return false;
  const double t0 = mono_ms();
  // Straight into the table's pages, each unchanged one shared with the snapshot before: only what
  // changed is copied. The audit file reads the image whole, so with it open the image is made
  // whole first.
  SnapWriter* writer = rb_snap_audit_open() ? nullptr : snap_table_write_begin(table, tick);
  uint8_t* blob = nullptr;
  size_t size = 0;
  if (writer) {
    if (!savestate_save_raw_to(copy, bios_id, entry, put_pages, writer, &size) || !size) {
      snap_writer_abandon(writer);
      return false;
    }
  } else if (!savestate_save_raw_blob(copy, bios_id, entry, &blob, &size) || !blob || !size) {
    std::free(blob);
    return false;
  }
  const double ms = mono_ms() - t0;
  const uint32_t rows = savestate_last_vram_rows();
  const int incr = savestate_last_vram_incremental();
  ++g_rb.tele_count;
  g_rb.tele_bytes_total += size;
  g_rb.tele_ms_total += ms;
  g_rb.tele_dirty_total += rows;
  if (incr) ++g_rb.tele_incr_count;
  if (g_rb.tele_count % 64 == 0) {
    const double n = g_rb.tele_count;
    std::fprintf(stderr,
                 "corvael: rb snap tele n=%u last=%.2fms avg=%.2fms bytes=%zu avg_bytes=%.0f dirty_rows=%u incr=%d "
                 "(avg_dirty=%.1f incr%%=%.0f)\n",
                 g_rb.tele_count, ms, g_rb.tele_ms_total / n, size, double(g_rb.tele_bytes_total) / n, rows, incr,
                 double(g_rb.tele_dirty_total) / n, 100.0 * g_rb.tele_incr_count / n);
    std::fprintf(stderr, "corvael: rb snap table holds %u snapshots in %.1f MiB\n", snap_table_count(table),
                 double(snap_table_bytes(table)) / (1 << 20));
    std::fflush(stderr);
  }
  if (writer) return snap_table_write_end(table, writer, protect_cb, nullptr);
  rb_snap_audit(tick, blob, size);
  if (snap_table_store(table, tick, blob, size, protect_cb, nullptr)) return true;
  std::free(blob);
  return false;
}

bool rb_snap_audit_open() {
  if (!s_set.audit_read) {
    s_set.audit_read = true;
    const char* dir = env_raw(EnvVar::PSX_RB_SNAP_AUDIT);
    if (dir && *dir) {
      char path[600];
      std::snprintf(path, sizeof path, "%s/snap-audit-p%d.txt", dir, netplay_local_slot());
      s_set.audit = std::fopen(path, "w");
      if (!s_set.audit) std::fprintf(stderr, "corvael: rb snap audit: cannot open %s\n", path);
    }
  }
  return s_set.audit != nullptr;
}

void rb_snap_audit(uint32_t tick, const uint8_t* blob, size_t size) {
  rb_snap_audit_open();
  if (!s_set.audit || !blob) return;
  const auto get32 = [&](size_t at) {
    uint32_t v;
    std::memcpy(&v, blob + at, 4);
    return v;
  };
  const auto get64 = [&](size_t at) {
    uint64_t v;
    std::memcpy(&v, blob + at, 8);
    return v;
  };
  // The first offset at which a chain of more than five section headers ends exactly at the end.
  size_t start = SIZE_MAX;
  for (size_t o = 0; o <= 252 && o + 16 <= size && start == SIZE_MAX; o += 4) {
    size_t at = o;
    int count = 0;
    while (at + 16 <= size && int32_t(get32(at)) > 0) {
      const uint64_t len = get64(at + 8);
      if (len > size - at - 16) break;
      at += 16 + size_t(len);
      ++count;
    }
    if (at == size && count > 5) start = o;
  }
  if (start == SIZE_MAX) return;
  std::fprintf(s_set.audit, "%c %u", replay_phase() ? 'R' : 'L', tick);
  for (size_t at = start; at < size;) {
    const uint32_t id = get32(at);
    const size_t len = size_t(get64(at + 8));
    const uint8_t* payload = blob + at + 16;
    std::fprintf(s_set.audit, " %x:%08lx", id, static_cast<unsigned long>(crc32_buffer(payload, len)));
    if (id != 16 && len <= 4096) {
      std::fputc('=', s_set.audit);
      for (size_t i = 0; i < len; ++i) std::fprintf(s_set.audit, "%02x", payload[i]);
    }
    at += 16 + len;
  }
  std::fputc('\n', s_set.audit);
  std::fflush(s_set.audit);
}

int rb_save_snapshot_cb(void*, uint32_t tick) {
  uint32_t bios = 0, entry = 0;
  CpuContext* ctx = rb_bound_cpu();
  if (!ctx || !ids_bound(&bios, &entry)) return -1;
  const uint32_t pc = rb_choose_resume_pc(ctx, rb_true_next_pc());
  if (!pc) return -1;
  CpuContext copy = *ctx;
  copy.pc = pc;
  return rb_snap_telemetry(g_rb.table, tick, &copy, bios, entry) ? 0 : -1;
}

// ---- pin ------------------------------------------------------------------------------------

const uint8_t* rb_pin_image(size_t* size) {
  if (size) *size = 0;
  if (g_rb.pin_blob) {
    if (size) *size = g_rb.pin_size;
    return g_rb.pin_blob;
  }
  if (!g_rb.pin_pages || !g_rb.table) return nullptr;
  uint64_t n = 0;
  const auto* b = static_cast<const uint8_t*>(snap_held_bytes(g_rb.table, g_rb.pin_pages, &n));
  if (b && size) *size = size_t(n);
  return b;
}

bool rb_pin_has_image() { return g_rb.pin_blob || g_rb.pin_pages; }

void rb_pin_release() {
  std::free(g_rb.pin_blob);
  g_rb.pin_blob = nullptr;
  snap_held_free(g_rb.table, g_rb.pin_pages);
  g_rb.pin_pages = nullptr;
  g_rb.pin_valid = false;
  g_rb.pin_size = 0;
}

namespace {
// The pin becomes a blob of its own (taken over, freed with the pin).
void pin_take_blob(uint8_t* blob, size_t size, uint32_t tick) {
  rb_pin_release();
  g_rb.pin_blob = blob;
  g_rb.pin_size = size;
  g_rb.pin_tick = tick;
  g_rb.pin_valid = true;
}

// The pin becomes the table's snapshot of `tick`: its pages held (nothing copied), or for a
// snapshot held whole, a copy. False (the old pin kept) when the tick is absent or memory runs out.
bool pin_table_tick(uint32_t tick) {
  if (SnapHeld* held = snap_table_hold(g_rb.table, tick)) {
    rb_pin_release();
    g_rb.pin_pages = held;
    g_rb.pin_size = size_t(snap_held_size(held));
  } else {
    uint64_t size = 0;
    const void* blob = snap_table_find(g_rb.table, tick, &size);
    if (!blob || !size) return false;
    uint8_t* copy = static_cast<uint8_t*>(std::malloc(size_t(size)));
    if (!copy) return false;
    std::memcpy(copy, blob, size_t(size));
    pin_take_blob(copy, size_t(size), tick);
    return true;
  }
  g_rb.pin_tick = tick;
  g_rb.pin_valid = true;
  return true;
}
}  // namespace

void rb_pin_from_table(uint32_t tick) {
  if (!pin_table_tick(tick)) return;
  std::fprintf(stderr, "corvael: rb baseline pinned tick=%u bytes=%zu\n", tick, g_rb.pin_size);
  std::fflush(stderr);
}

bool rb_pin_from_cpu(uint32_t tick) {
  uint32_t bios = 0, entry = 0;
  CpuContext* ctx = rb_bound_cpu();
  if (!ctx || !ids_bound(&bios, &entry)) return false;
  const uint32_t pc = rb_choose_resume_pc(ctx, rb_true_next_pc());
  if (!pc) return false;
  CpuContext copy = *ctx;
  copy.pc = pc;
  // The fresh snapshot goes into the table, and the pin holds its pages; without a table (or when
  // the table refuses it) the pin is a blob of its own.
  bool pinned = g_rb.table && rb_snap_telemetry(g_rb.table, tick, &copy, bios, entry) && pin_table_tick(tick);
  if (!pinned) {
    uint8_t* blob = nullptr;
    size_t size = 0;
    if (!savestate_save_raw_blob(&copy, bios, entry, &blob, &size) || !blob) {
      std::free(blob);
      return false;
    }
    pin_take_blob(blob, size, tick);
  }
  const size_t size = g_rb.pin_size;
  const uint32_t dropped = g_rb.table ? snap_table_drop_after(g_rb.table, tick) : 0;
  if (tick > g_rb.snap_high) g_rb.snap_high = tick;
  const uint32_t core = rb_digest(&copy);
  if (g_rb.fin_valid && g_rb.fin_tick == tick && core != g_rb.fin_core && tick != g_rb.pin_skew_tick) {
    std::fprintf(stderr,
                 "corvael: rb PIN-SKEW tick=%u pin_core=%08x fin_core=%08x live_pc=0x%08x snap_pc=0x%08x \xE2\x80\x94 pc "
                 "substitution shifts digest at save\n",
                 tick, core, g_rb.fin_core, ctx->pc, pc);
    g_rb.pin_skew_tick = tick;
  }
  std::fprintf(stderr,
               "corvael: rb baseline pinned from CPU tick=%u bytes=%zu core=%08x (ring refresh; dropped_after=%u)\n",
               tick, size, core, dropped);
  std::fflush(stderr);
  return true;
}

// ---- load -----------------------------------------------------------------------------------

namespace {
// The machine as it was before a load, kept as pages shared with the newest snapshot (only what
// changed since it is copied), and put together only should the load need its way back.
struct Rescue {
  SnapHeld* held = nullptr;
};

const uint8_t* rescue_bytes(void* r, size_t* size) {
  uint64_t n = 0;
  const auto* b = static_cast<const uint8_t*>(snap_held_bytes(g_rb.table, static_cast<Rescue*>(r)->held, &n));
  *size = b ? size_t(n) : 0;
  return b;
}

// True when the machine as it is now is kept in `r`.
bool keep_rescue(Rescue* r, CpuContext* ctx, uint32_t bios, uint32_t entry) {
  SnapWriter* w = snap_table_write_begin(g_rb.table, ~0u);
  size_t size = 0;
  if (!w) return false;
  if (!savestate_save_raw_to(ctx, bios, entry, put_pages, w, &size)) {
    snap_writer_abandon(w);
    return false;
  }
  r->held = snap_table_write_hold(g_rb.table, w);
  return r->held != nullptr;
}

void drop_rescue(Rescue* r) {
  snap_held_free(g_rb.table, r->held);
  r->held = nullptr;
}
}  // namespace

void rb_snap_load(CpuContext* ctx) {
  const bool realign = g_rb.realign_load;
  // A realign is loaded only where its resume follows at once. Taken while an episode that is not
  // replaying stands open, its resume would wait for that episode (and be dropped with it), and
  // the guest would run on from its old position with the loaded registers. It waits instead: the
  // episode's own load serves it, or it is taken once the episode has ended.
  if (realign && g_rb.load_pending && !rb_resume_now()) {
    if (!g_rb.realign_wait_logged) {
      g_rb.realign_wait_logged = true;
      std::fprintf(stderr, "corvael: rb realign tick=%u waits for the open episode (phase=%u)\n", g_rb.load_tick_req,
                   rb_phase());
      std::fflush(stderr);
    }
    return;
  }
  rb_digest_memo_forget();  // whatever happens below, the state may not be the one digested
  uint32_t bios = 0, entry = 0;
  if (!g_rb.load_pending || !g_rb.table || !ctx || !ids_bound(&bios, &entry)) return;
  const uint32_t tick = g_rb.load_tick_req;
  // A media keyframe episode loads nothing until the keyframe is installed, and then loads it.
  if (!realign && g_rb.media_kf_mode && !g_rb.media_kf_installed) return;
  const bool from_pin = g_rb.pin_valid && g_rb.pin_tick == tick && rb_pin_has_image() &&
                        (realign || g_rb.rereplay_active || g_rb.media_kf_mode);
  // The machine as it is: the way back should the snapshot turn out not to be resumable.
  Rescue rescue;
  const bool have_rescue = keep_rescue(&rescue, ctx, bios, entry);
  // The same image is the apply's own way back, so the machine is copied once per load.
  uint64_t table_size = 0;
  size_t pin_size = 0;
  const auto* image = from_pin ? rb_pin_image(&pin_size)
                               : static_cast<const uint8_t*>(snap_table_find(g_rb.table, tick, &table_size));
  const size_t image_size = from_pin ? pin_size : size_t(table_size);
  const bool ok = image && image_size &&
                  (have_rescue ? savestate_apply_with_rescue_fn(image, image_size, bios, entry, ctx, rescue_bytes, &rescue)
                               : savestate_apply(image, image_size, bios, entry, ctx)) != 0;
  if (!ok) {
    drop_rescue(&rescue);
    std::fprintf(stderr, "corvael: rb snap load FAILED tick=%u (pin=%d has=%d count=%u newest=%u)\n", tick,
                 g_rb.pin_valid && g_rb.pin_tick == tick ? 1 : 0, snap_table_has(g_rb.table, tick) ? 1 : 0,
                 snap_table_count(g_rb.table), snap_table_highest_tick(g_rb.table));
    std::fflush(stderr);
    g_rb.realign_load = false;
    g_rb.load_pending = false;
    g_rb.fin_valid = false;
    if (!realign) rb_episode_abort("snap load failed");
    return;
  }
  // The guest resumes where the snapshot was taken or not at all: a stored PC is never rewritten.
  const uint32_t pc = ctx->pc;
  if (!rb_resume_pc_ok(pc, tick == 0)) {
    char text[96];
    std::snprintf(text, sizeof text, "loaded snap tick=%u has no safe resume pc (snap=0x%08x)", tick, pc);
    size_t back_size = 0;
    if (const uint8_t* back = have_rescue ? rescue_bytes(&rescue, &back_size) : nullptr)
      savestate_apply(back, back_size, bios, entry, ctx);
    drop_rescue(&rescue);
    g_rb.realign_load = false;
    g_rb.load_pending = false;
    g_rb.fin_valid = false;
    if (realign) {
      std::fprintf(stderr, "corvael: rb realign FAILED \xE2\x80\x94 %s\n", text);
      std::fflush(stderr);
    } else {
      rb_episode_abort(text);
    }
    return;
  }
  drop_rescue(&rescue);
  g_rb.sticky_pc = pc;
  rb_after_state_load(ctx);
  // Stale check: the loaded state against the one just simulated for that tick. Both digests keep
  // the PC (the tick's final digest is taken with the guest's PC, and the snapshot holds the PC it
  // resumes at): a digest of the loaded state with its PC zeroed differs from every such record.
  if (g_rb.fin_valid && g_rb.fin_tick == tick) {
    const uint32_t core = rb_digest(ctx);
    if (core != g_rb.fin_core) {
      std::fprintf(stderr,
                   "corvael: rb SNAP-STALE tick=%u snap_core=%08x fin_core=%08x pc=0x%08x snap_pc=0x%08x src=%s "
                   "\xE2\x80\x94 loaded snap differs from just-simulated state\n",
                   tick, core, g_rb.fin_core, pc, pc, from_pin ? "pin" : "ring");
      std::fflush(stderr);
    }
  }
  g_rb.fin_valid = false;
  g_rb.abandoned_valid = false;
  g_rb.resume_pc = pc;
  g_rb.resume_pending = true;
  g_rb.load_pending = false;
  g_rb.realign_load = false;
  if (realign) {
    std::fprintf(stderr, "corvael: rb realign applied tick=%u pc=0x%08x core=%08x cd=%08x\n", tick, pc, rb_digest(ctx),
                 rb_digest_cd());
    std::fflush(stderr);
    return;
  }
  const bool rereplay = g_rb.rereplay_active;
  g_rb.rereplay_active = false;
  g_rb.base_agreed_tick = tick;
  g_rb.local_applied = true;
  if (!(g_rb.media_kf_mode && g_rb.pin_valid && g_rb.pin_tick == tick)) rb_pin_from_table(tick);
  std::fprintf(stderr, "corvael: rb snap applied tick=%u pc=0x%08x (resume deferred)\n", tick, pc);
  std::fflush(stderr);
  if (rereplay) {
    rb_rereplay_from(tick);
    return;
  }
  if (rb_media_active()) {
    if (!g_rb.fmv_rewind_defer) {
      g_rb.fmv_rewind_defer = true;
      std::fprintf(stderr, "corvael: rb FMV rewind-defer ON (depth24/mdec; media_kf=%d)\n", g_rb.media_kf_mode ? 1 : 0);
      std::fflush(stderr);
    }
    if (g_rb.fmv_lo == 0 || tick < g_rb.fmv_lo) g_rb.fmv_lo = tick;
    if (tick > g_rb.fmv_hi) g_rb.fmv_hi = tick;
    if (!g_rb.media_kf_mode && !g_rb.skip_snap_pin && tick != 0) {
      char why[64];
      std::snprintf(why, sizeof why, "episode load into FMV media (load=%u)", tick);
      rb_diverge(why);
    }
  }
}

void rb_after_state_load(CpuContext* ctx) {
  rb_digest_memo_forget();
  sched_reset_frame_clock(ctx);
  sched_reset();
  cdrom_post_load_clamp();
  if (!cdrom_xa_stream_active() && !cdrom_media_streaming()) spu_clear_cd_ring();
  bump_load_stamp();
  settle_after_state_restore();
}

// Pending snapshot work, an abandoned episode's snapshot state included (the admission asks the
// rollback layer before the next frame, and it goes back to that snapshot's tick).
bool rb_snap_busy() { return g_rb.load_pending || g_rb.resume_pending || g_rb.realign_load || g_rb.abandoned_valid; }

void rb_safe_point(CpuContext* ctx, uint32_t pc) {
  if (!g_rb.table || !ctx) return;
  if (g_rb.save_pending || (g_rb.load_pending && g_rb.realign_load)) rb_snap_save_at(ctx, pc);
  flush_resume();
}
