// The determinism self-check (see rb_selfcheck.h): the window state machine, the snapshot save
// at the true next PC and the load at the frame present, the per-frame records and their three
// comparisons, and the reproducible pad masher.
#include "netplay/rb_selfcheck.h"

#include "netplay/netplay_entry.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "clock/idle_skip.h"
#include "clock/sched.h"
#include "config/env_table.h"
#include "core/bios_threads.h"
#include "core/cpu_context.h"
#include "core/function_entry.h"
#include "core/run_loop.h"
#include "gpu/gpu.h"
#include "gpu/gpu_state.h"
#include "netplay/netplay_match.h"
#include "netplay/rb_digest.h"
#include "netplay/rb_host.h"
#include "overlay/overlay_freeze.h"
#include "savestate/slots.h"
#include "savestate/state_image.h"
#include "spu_sio/pad.h"

namespace {

// Sizes the per-frame arrays of SelfCheck and is also the upper limit read_settings puts on the
// span, so an index below the span stays inside them.
constexpr uint32_t kMaxSpan = 120;
constexpr uint32_t kFirstWindow = 900;
constexpr uint32_t kWaitFrames = 10;

// The numeric order matters: rb_selfcheck_replaying, rb_selfcheck_owns_pads and rb_selfcheck_mash
// compare the state with >=, so a new state has to be placed where those tests still hold.
enum State { kOff = 0, kArmed = 1, kAwaitSave = 2, kRecording = 3, kAwaitLoad = 4, kReplaying = 5 };

// Buttons are active low (0xFFFF is nothing pressed). present tells a sampled port from a zeroed
// slot: load and apply_pads leave a port without it alone.
struct PadSample {
  uint16_t buttons;
  uint8_t axis[4];
  uint8_t kind, present;
};

// The pads are carried along for the replay only; compare looks at the digests and never at them.
struct Record {
  PadSample pads[8];
  RbDigestParts parts;
  uint32_t av, aux, cd, spad, dma;
  SioDigestParts sio;
};

struct SelfCheck {
  RbSelfCheckSettings cfg;
  bool read;
  uint32_t boundary, next_window, deadline, window_no;
  // Owned here and released by free_snap. It must outlive all passes of a window, since each pass
  // starts by applying it again.
  uint8_t* snap_blob;
  size_t snap_bytes;
  uint32_t snap_boundary;
  PadSample snap_pads[4];  // the host's pad ports when the snapshot was saved (not in the image)
  bool load_pending;
  // replay_index is the next entry to produce. pass is raised by load, so it reads 1 to 3 while a
  // counted pass runs.
  uint32_t replay_index, pass;
  bool priming;
  uint32_t prime_left;
  PadSample pad_buf[8];
  uint32_t pass_total, fail_total;
  // the three comparisons: count and first index (restore drift, cold, warm)
  uint32_t drift_n, drift_first, cold_n, cold_first, warm_n, warm_first;
  char drift_parts[128];
  // pass 1 after its load
  Record post_load;
  uint32_t post_gpr[32];
  uint32_t post_pc;
  uint64_t post_cyc;
  // the masher
  uint32_t mash_x;
  uint16_t mash_pattern;
  uint32_t mash_hold;
  uint32_t mash_edges;
  uint32_t mash_frame;  // the boundary whose first call has been made
  bool mash_started;
  // host pointers
  CpuContext* cpu;
  uint32_t bios, entry;
  // rec keeps the recording for the whole window. cur is filled by the running pass and copied to
  // prev at its end, so passes 2 and 3 are each measured against the pass before.
  Record rec[kMaxSpan], prev[kMaxSpan], cur[kMaxSpan];
  uint32_t prev_gpr[kMaxSpan][32], cur_gpr[kMaxSpan][32];
  uint32_t prev_pc[kMaxSpan], cur_pc[kMaxSpan];
};

SelfCheck s_sc;

void say(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void say(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::vfprintf(stderr, fmt, ap);
  va_end(ap);
  std::fflush(stderr);
}

// An unsigned decimal, else the fallback.
bool env_whole_u(EnvVar var, unsigned long long* out) {
  const char* v = env_raw(var);
  if (!v || !*v) return false;
  char* end = nullptr;
  const unsigned long long n = std::strtoull(v, &end, 10);
  // The whole string must be digits: "12x" stops at the x and is refused. strtoull would accept
  // "-1" and wrap it to a huge value, hence the check for the sign.
  if (!end || *end || v[0] == '-') return false;
  *out = n;
  return true;
}

// A number outside the range is moved to the nearest limit, while an unset or malformed value
// gives the fallback: a span of 200 becomes 120, a span of "abc" becomes 32.
uint32_t ranged(EnvVar var, uint32_t lo, uint32_t hi, uint32_t fallback) {
  unsigned long long n = 0;
  if (!env_whole_u(var, &n)) return fallback;
  return n < lo ? lo : n > hi ? hi : uint32_t(n);
}

void read_settings() {
  RbSelfCheckSettings& c = s_sc.cfg;
  c.enabled = env_flag(EnvVar::PSX_RB_SELFCHECK);
  c.interval = ranged(EnvVar::PSX_RB_SELFCHECK_INTERVAL, 120, 1000000, 600);
  c.span = ranged(EnvVar::PSX_RB_SELFCHECK_SPAN, 4, kMaxSpan, 32);
  unsigned long long n = 0;
  c.fault = env_whole_u(EnvVar::PSX_RB_SELFCHECK_FAULT, &n) && n != 0 ? 1 : 0;
  c.prime = ranged(EnvVar::PSX_RB_SELFCHECK_PRIME, 0, 4, 1);
  c.mash = env_whole_u(EnvVar::PSX_RB_SELFCHECK_MASH, &n) && n != 0 ? 1 : 0;
  c.rate = ranged(EnvVar::PSX_RB_SELFCHECK_MASH_RATE, 1, 100, 75);
  c.seed = 12648430;
  if (env_whole_u(EnvVar::PSX_RB_SELFCHECK_MASH_SEED, &n)) c.seed = n == 0 ? 1 : n > 0xFFFFFFFFull ? 0xFFFFFFFFu : uint32_t(n);
  s_sc.read = true;
}

CpuContext* cpu() { return s_sc.cpu ? s_sc.cpu : current_cpu_context(); }

bool ids(uint32_t* bios, uint32_t* entry) {
  *bios = s_sc.bios;
  *entry = s_sc.entry;
  // One id of 0 is enough to ask the save states for both.
  if (!*bios || !*entry) savestate_get_ids(bios, entry);
  return *bios != 0 || *entry != 0;
}

void free_snap() {
  // Freeing null does nothing, so this may be called with no snapshot held.
  std::free(s_sc.snap_blob);
  s_sc.snap_blob = nullptr;
  s_sc.snap_bytes = 0;
}

// The common way out of a window, finished or aborted. The next window is counted from here and
// not from the last start: ending at boundary 1100 with interval 600, it opens at 1700 at the
// earliest.
void end_window() {
  free_snap();
  // Undoes the freeze set when the window opened; an exit that skipped this would leave it in
  // force after the window.
  set_overlay_freeze(0);
  s_sc.load_pending = false;
  s_sc.priming = false;
  g_rb_selfcheck_state = kArmed;
  s_sc.next_window = s_sc.boundary + s_sc.cfg.interval;
}

// Touches neither total, so an aborted window counts as neither PASS nor FAIL.
void abort_window(const char* why) {
  say("corvael: selfcheck win#%u aborted (%s)\n", s_sc.window_no, why);
  end_window();
}

void clear_pads() { std::memset(s_sc.pad_buf, 0, sizeof s_sc.pad_buf); }

void fill(Record* r, const CpuContext* ctx) {
  std::memcpy(r->pads, s_sc.pad_buf, sizeof r->pads);
  CpuContext zero;
  // The digest is taken from a copy, which leaves the live context alone. The PC is kept apart, in
  // cur_pc and post_pc, and logged as its own value.
  rb_ctx_copy_zero_pc(&zero, ctx);
  rb_digest_parts(&zero, &r->parts);
  r->av = rb_digest_av();
  r->aux = rb_digest_aux();
  r->cd = rb_digest_cd();
  r->spad = rb_digest_spad();
  r->dma = rb_digest_dma();
  rb_digest_sio_parts(&r->sio);
}

// Whether the records differ, with the differing parts joined by ",".
bool compare(const Record& a, const Record& b, char* parts, size_t n) {
  struct Part {
    const char* name;
    uint32_t x, y;
  } list[] = {
      {"cpu", a.parts.cpu, b.parts.cpu},     {"clk", a.parts.clk, b.parts.clk},
      {"tim", a.parts.tim, b.parts.tim},     {"ram", a.parts.ram, b.parts.ram},
      {"dirty", a.parts.dirty, b.parts.dirty}, {"av", a.av, b.av},
      {"aux", a.aux, b.aux},                 {"cd", a.cd, b.cd},
      {"spad", a.spad, b.spad},              {"dma", a.dma, b.dma},
      {"sioR", a.sio.section[0], b.sio.section[0]}, {"sioP", a.sio.section[1], b.sio.section[1]},
      {"sioM", a.sio.section[2], b.sio.section[2]}, {"sioT", a.sio.section[3], b.sio.section[3]},
  };
  bool any = false;
  size_t at = 0;
  if (n) parts[0] = 0;
  for (const Part& p : list) {
    if (p.x == p.y) continue;
    // A full buffer only stops the list of names; the loop goes on and the result stays right. All
    // fourteen names joined take 60 characters, so the 128-byte buffers of the callers hold them.
    if (n && at + 1 < n) {
      const int k = std::snprintf(parts + at, n - at, "%s%s", any ? "," : "", p.name);
      // snprintf returns the length it wanted, not the length it wrote, so a cut name parks `at`
      // on the last byte and ends the appending.
      if (k > 0) at = at + size_t(k) < n ? at + size_t(k) : n - 1;
    }
    any = true;
  }
  return any;
}

// Prints expected/actual pairs, at most twelve. An entry takes up to 22 characters, so twelve and
// the closing dots stay within the 400 bytes and `at` needs no clamp.
void gpr_line(const uint32_t* expected, const CpuContext* ctx, const char* label) {
  char list[400];
  size_t at = 0;
  int n = 0;
  list[0] = 0;
  for (int r = 0; r < 32; ++r) {
    if (expected[r] == ctx->gpr[r]) continue;
    if (n == 12) {
      std::snprintf(list + at, sizeof list - at, " ...");
      // Moves n to 13, which keeps it above 12; the line below still reports n=12, with the dots
      // showing that more registers differ.
      ++n;
      break;
    }
    const int k = std::snprintf(list + at, sizeof list - at, "%sr%d=%08x/%08x", n ? " " : "", r, expected[r], ctx->gpr[r]);
    if (k > 0) at += size_t(k);
    ++n;
  }
  say("corvael: selfcheck %s gpr_diff n=%d %s%s\n", label, n > 12 ? 12 : n, n ? "" : "(none)", list);
}

void counted_record(const CpuContext* ctx) {
  const uint32_t i = s_sc.replay_index;
  Record& r = s_sc.cur[i];
  fill(&r, ctx);
  std::memcpy(s_sc.cur_gpr[i], ctx->gpr, sizeof ctx->gpr);
  s_sc.cur_pc[i] = ctx->pc;
  char parts[128];
  // Drift is measured against the recording, which ran on without a load. A difference here that
  // passes 2 and 3 do not show comes from the step between running on and resuming from a
  // snapshot.
  if (s_sc.pass == 1) {
    if (compare(s_sc.rec[i], r, parts, sizeof parts)) {
      if (s_sc.drift_n++ == 0) {
        s_sc.drift_first = i;
        std::snprintf(s_sc.drift_parts, sizeof s_sc.drift_parts, "%s", parts);
      }
    }
  } else if (s_sc.pass == 2) {
    // The && order matters: cold_n rises on every mismatch, but only the first one of the window
    // is printed.
    if (compare(s_sc.prev[i], r, parts, sizeof parts) && s_sc.cold_n++ == 0) {
      s_sc.cold_first = i;
      say("corvael: selfcheck win#%u COLD idx=%u parts=%s raw_pc=%08x/%08x\n", s_sc.window_no, i, parts, s_sc.prev_pc[i],
          ctx->pc);
      char label[48];
      std::snprintf(label, sizeof label, "win#%u cold idx=%u", s_sc.window_no, i);
      gpr_line(s_sc.prev_gpr[i], ctx, label);
      sched_print_irq_context("selfcheck cold");
    }
  } else if (s_sc.pass == 3) {
    // Each warm mismatch gets its own line, since these decide the verdict; the registers and the
    // interrupt context are added for the first only.
    if (compare(s_sc.prev[i], r, parts, sizeof parts)) {
      const Record& p = s_sc.prev[i];
      say("corvael: selfcheck win#%u DIVERGE idx=%u parts=%s core=%08x/%08x ram=%08x/%08x cpu=%08x/%08x clk=%08x/%08x "
          "av=%08x/%08x cd=%08x/%08x sioT=%08x/%08x cyc=%llu/%llu d_cyc=%lld csv=%u/%u host_f=%llu raw_pc=%08x/%08x\n",
          s_sc.window_no, i, parts, p.parts.core, r.parts.core, p.parts.ram, r.parts.ram, p.parts.cpu, r.parts.cpu,
          p.parts.clk, r.parts.clk, p.av, r.av, p.cd, r.cd, p.sio.section[3], r.sio.section[3], 0ull,
          static_cast<unsigned long long>(sched_now()), 0ll, 0u, 0u, 0ull, s_sc.prev_pc[i], ctx->pc);
      if (s_sc.warm_n == 0) {
        s_sc.warm_first = i;
        char label[40];
        std::snprintf(label, sizeof label, "win#%u idx=%u", s_sc.window_no, i);
        gpr_line(s_sc.prev_gpr[i], ctx, label);
        sched_print_irq_context("selfcheck warm");
      }
      ++s_sc.warm_n;
    }
  }
}

void pass_done() {
  const uint32_t span = s_sc.cfg.span;
  // This pass becomes the previous one.
  std::memcpy(s_sc.prev, s_sc.cur, sizeof(Record) * span);
  std::memcpy(s_sc.prev_gpr, s_sc.cur_gpr, sizeof(uint32_t) * 32 * span);
  std::memcpy(s_sc.prev_pc, s_sc.cur_pc, sizeof(uint32_t) * span);
  // Done after the copy, so the flipped bit sits in what pass 2 is compared with. With span 32,
  // entry 16 shows up as a cold mismatch; pass 2 then replaces prev, so the flip does not reach
  // the warm comparison.
  if (s_sc.pass == 1 && s_sc.cfg.fault) {
    s_sc.prev[span / 2].parts.ram ^= 1;
    say("corvael: selfcheck win#%u fault injected idx=%u\n", s_sc.window_no, span / 2);
  }
  // Passes 1 and 2 only ask for another load here. The load itself happens in
  // rb_selfcheck_present, and the deadline ends the window if none comes.
  if (s_sc.pass < 3) {
    g_rb_selfcheck_state = kAwaitLoad;
    s_sc.load_pending = true;
    s_sc.deadline = s_sc.boundary + kWaitFrames;
    return;
  }
  char drift[200];
  if (s_sc.drift_n)
    std::snprintf(drift, sizeof drift, "restore-drift %u/%u (first idx=%u parts=%s)", s_sc.drift_n, span, s_sc.drift_first,
                  s_sc.drift_parts);
  else
    std::snprintf(drift, sizeof drift, "restore-drift 0/%u", span);
  char mash[32] = "";
  if (s_sc.cfg.mash) std::snprintf(mash, sizeof mash, " mash_edges=%u", s_sc.mash_edges);
  // Drift and cold counts are reported beside the verdict but do not change it.
  if (s_sc.warm_n) {
    ++s_sc.fail_total;
    say("corvael: selfcheck win#%u FAIL warm-resim(#2vs#3) mismatched=%u/%u first_idx=%u; cold(#1vs#2) "
        "mismatched=%u/%u first_idx=%u; %s (pass=%u fail=%u)%s\n",
        s_sc.window_no, s_sc.warm_n, span, s_sc.warm_first, s_sc.cold_n, span, s_sc.cold_first, drift, s_sc.pass_total,
        s_sc.fail_total, mash);
  } else {
    ++s_sc.pass_total;
    say("corvael: selfcheck win#%u PASS warm-resim(#2vs#3) %u/%u; cold(#1vs#2) mismatched=%u/%u; %s (pass=%u "
        "fail=%u)%s\n",
        s_sc.window_no, span, span, s_sc.cold_n, span, drift, s_sc.pass_total, s_sc.fail_total, mash);
  }
  end_window();
}

void replay_frame(const CpuContext* ctx) {
  const uint32_t span = s_sc.cfg.span;
  if (s_sc.replay_index >= span) return;
  // Priming passes replay the same frames with the same pads but store and compare nothing. With
  // prime 1 and span 32, a window makes four loads and replays 128 frames, 96 of them counted.
  if (s_sc.priming) {
    if (++s_sc.replay_index < span) return;
    --s_sc.prime_left;
    if (s_sc.prime_left) {
      say("corvael: selfcheck win#%u ambient-prime pass done (%u left)\n", s_sc.window_no, s_sc.prime_left);
    } else {
      say("corvael: selfcheck win#%u ambient-prime done \xE2\x80\x94 starting counted resims\n", s_sc.window_no);
      s_sc.priming = false;
      // The next load raises this to 1, the first counted pass.
      s_sc.pass = 0;
    }
    g_rb_selfcheck_state = kAwaitLoad;
    s_sc.load_pending = true;
    s_sc.deadline = s_sc.boundary + kWaitFrames;
    return;
  }
  counted_record(ctx);
  if (++s_sc.replay_index >= span) pass_done();
}

// The recorded pads of this replay index go to ports 0..3.
void apply_pads(uint32_t index) {
  for (uint32_t port = 0; port < 4; ++port) {
    const PadSample& p = s_sc.rec[index].pads[port];
    if (!p.present) continue;
    pad_set_buttons(port, p.buttons);
    pad_set_axes(port, p.axis[0], p.axis[1], p.axis[2], p.axis[3]);
  }
}

void load(const char* via) {
  CpuContext* ctx = cpu();
  // load runs from the frame present, so a failure closes the window and lets the guest run on.
  if (!ctx) return abort_window("load with null cpu");
  if (!s_sc.snap_blob) return abort_window("no snap blob");
  s_sc.load_pending = false;
  const int pass_no = s_sc.priming ? 0 : int(s_sc.pass + 1);
  say("corvael: selfcheck win#%u load ambient pre pass=%d via=%s dirty_resume=%08x irq_resume=%08x irq_chk_pc=%08x "
      "irq_chk_cyc=%llu tot_chk=%llu fast_m=%u code_gen=%u stores=%llu irqctx=%llu ls_sup=%d ls_mode=%d idle_skip=%d "
      "ovl=%d txt_div=%u kb_clean=%llu kb_mism=%llu\n",
      s_sc.window_no, pass_no, via, 0u, 0u, sched_get_hint_pc(), 0ull, 0ull, 0u, 0u, 0ull, 0ull, 0, 0, 0, 0, 0u, 0ull,
      0ull);
  uint32_t bios = 0, entry = 0;
  ids(&bios, &entry);
  if (!savestate_apply(s_sc.snap_blob, s_sc.snap_bytes, bios, entry, ctx)) return abort_window("snap load failed");
  // The clocks and other state derived from the machine must follow the applied image before the
  // guest runs again; rollback loads make the same call.
  rb_after_state_load(ctx);
  reset_pending_frames();
  // The first replayed frame reads the pads the recorded one read.
  for (uint32_t port = 0; port < 4; ++port) {
    const PadSample& p = s_sc.snap_pads[port];
    if (!p.present) continue;
    pad_set_buttons(port, p.buttons);
    pad_set_axes(port, p.axis[0], p.axis[1], p.axis[2], p.axis[3]);
  }
  // The index and the state are set before the resume at the end of this function, because code
  // placed after a successful resume would not run.
  s_sc.replay_index = 0;
  g_rb_selfcheck_state = kReplaying;
  const uint32_t pc = ctx->pc;
  if (s_sc.priming) {
    say("corvael: selfcheck win#%u ambient-prime begin pc=0x%08x span=%u via=%s\n", s_sc.window_no, pc, s_sc.cfg.span,
        via);
  } else {
    ++s_sc.pass;
    Record now{};
    // Digests the machine right after the load, before a guest instruction runs. If this already
    // differs between passes, the load is at fault and not the replayed code.
    fill(&now, ctx);
    if (s_sc.pass == 1) {
      // The counters are cleared at the first counted load, so priming passes and earlier windows
      // leave nothing in them.
      s_sc.drift_n = s_sc.drift_first = s_sc.cold_n = s_sc.cold_first = s_sc.warm_n = s_sc.warm_first = 0;
      s_sc.drift_parts[0] = 0;
      s_sc.post_load = now;
      std::memcpy(s_sc.post_gpr, ctx->gpr, sizeof ctx->gpr);
      s_sc.post_pc = pc;
      s_sc.post_cyc = sched_now();
      say("corvael: selfcheck win#%u replay#1 begin pc=0x%08x span=%u post_load core=%08x ram=%08x cpu=%08x clk=%08x "
          "cyc=%llu host_f=%llu ovl=%d freeze=%d\n",
          s_sc.window_no, pc, s_sc.cfg.span, now.parts.core, now.parts.ram, now.parts.cpu, now.parts.clk,
          static_cast<unsigned long long>(s_sc.post_cyc), 0ull, 0, get_overlay_freeze());
    } else {
      char parts[128];
      const bool differ = compare(s_sc.post_load, now, parts, sizeof parts);
      const Record& p = s_sc.post_load;
      say("corvael: selfcheck win#%u replay#%d begin pc=0x%08x span=%u post_load %s parts=%s core=%08x/%08x "
          "ram=%08x/%08x cpu=%08x/%08x clk=%08x/%08x cyc=%llu/%llu host_f=%llu/%llu ovl=%d freeze=%d\n",
          s_sc.window_no, int(s_sc.pass), pc, s_sc.cfg.span, differ ? "MISMATCH" : "MATCH", differ ? parts : "-",
          p.parts.core, now.parts.core, p.parts.ram, now.parts.ram, p.parts.cpu, now.parts.cpu, p.parts.clk,
          now.parts.clk, static_cast<unsigned long long>(s_sc.post_cyc),
          static_cast<unsigned long long>(sched_now()), 0ull, 0ull, 0, get_overlay_freeze());
      // Registers are also compared one by one, so that a digest match with differing registers is
      // still reported, under its own label.
      const bool gpr_differ = std::memcmp(s_sc.post_gpr, ctx->gpr, sizeof ctx->gpr) != 0;
      if (differ || gpr_differ) {
        char label[40];
        std::snprintf(label, sizeof label, differ ? "win#%u post_load" : "win#%u post_load_gpr", s_sc.window_no);
        gpr_line(s_sc.post_gpr, ctx, label);
      }
      if (pc != s_sc.post_pc) say("corvael: selfcheck win#%u post_load PC 0x%08x vs 0x%08x\n", s_sc.window_no, s_sc.post_pc, pc);
    }
  }
  restore_resume_fault(pc);  // does not return when the resume happens
}

// Frees the snapshot and lifts the freeze itself, because end_window would arm the next window.
// From Off, only rb_selfcheck_init arms the check again.
void off_for_netplay() {
  say("corvael: selfcheck off (netplay active)\n");
  free_snap();
  set_overlay_freeze(0);
  g_rb_selfcheck_state = kOff;
}

}  // namespace

// ---- start ----------------------------------------------------------------------------------

void rb_selfcheck_init(CpuContext* ctx, uint32_t bios_id, uint32_t entry) {
  netplay_install_slots();
  read_settings();
  s_sc.cpu = ctx;
  s_sc.bios = bios_id;
  s_sc.entry = entry;
  // Seeding comes before the enabled test, so the masher's fields are set even when the check
  // stays off.
  s_sc.mash_x = s_sc.cfg.seed;
  s_sc.mash_pattern = 0xFFFF;
  s_sc.mash_hold = 0;
  s_sc.mash_edges = 0;
  if (!s_sc.cfg.enabled) return;
  // A load resumes by unwinding into the run loop, so without that scheduler the check must not be
  // armed.
  if (!hle_scheduler_enabled()) {
    say("corvael: selfcheck disabled \xE2\x80\x94 requires the HLE scheduler (rewind longjmp)\n");
    return;
  }
  g_rb_selfcheck_state = kArmed;
  s_sc.next_window = kFirstWindow;
  if (idle_skip_switch_known() && g_idle_skip_switch != 0) {
    idle_skip_set_enabled(0);
    say("corvael: selfcheck \xE2\x80\x94 idle_skip forced off\n");
  }
  const RbSelfCheckSettings& c = s_sc.cfg;
  say("corvael: selfcheck enabled interval=%u span=%u fault=%d prime=%u mash=%d rate=%u seed=%u\n", c.interval, c.span,
      c.fault, c.prime, c.mash, c.rate, c.seed);
}

RbSelfCheckSettings rb_selfcheck_settings() {
  // Lets a caller ask before rb_selfcheck_init has run; init reads the switches again in any case.
  if (!s_sc.read) read_settings();
  return s_sc.cfg;
}

void rb_selfcheck_reset_for_tests() {
  free_snap();
  set_overlay_freeze(0);
  s_sc.read = false;
  g_rb_selfcheck_state = kOff;
  s_sc.boundary = s_sc.window_no = 0;
  s_sc.pass_total = s_sc.fail_total = 0;
  s_sc.cpu = nullptr;
  s_sc.bios = s_sc.entry = 0;
}

// ---- queries --------------------------------------------------------------------------------

int rb_selfcheck_state() { return g_rb_selfcheck_state; }
// Wider than its name: it is already true while the window is being recorded and while a load is
// awaited.
bool rb_selfcheck_replaying() { return g_rb_selfcheck_state >= kRecording; }
// True from the end of the recording on, also between passes, when apply_pads is not yet supplying
// pads.
bool rb_selfcheck_owns_pads() { return g_rb_selfcheck_state >= kAwaitLoad; }

void rb_selfcheck_record_pad(int port, uint16_t buttons, uint8_t a0, uint8_t a1, uint8_t a2, uint8_t a3, uint8_t kind) {
  // Samples count only up to the end of the recording. A second sample for a port in the same
  // frame replaces the first. Ports 4 to 7 are stored, but apply_pads feeds back 0 to 3 only.
  if ((g_rb_selfcheck_state != kAwaitSave && g_rb_selfcheck_state != kRecording) || port < 0 || port > 7) return;
  s_sc.pad_buf[port] = PadSample{buttons, {a0, a1, a2, a3}, kind, 1};
}

// ---- masher ---------------------------------------------------------------------------------

uint32_t rb_selfcheck_draw(uint32_t* state) {
  // From state 1 the shifts give 0x2001, again 0x2001, then 0x42021, so the first draw is 270369.
  uint32_t x = *state;
  x ^= x << 13;
  x ^= x >> 17;
  x ^= x << 5;
  // Zero maps to itself under these shifts, and the sequence would stay at 0 for good.
  if (x == 0) x = 0xA5A5A5A5u;
  *state = x;
  return x;
}

bool rb_selfcheck_mash(uint16_t* out) {
  if (!s_sc.cfg.mash || !out || g_rb_selfcheck_state == kOff || g_rb_selfcheck_state >= kAwaitLoad) return false;
  // Only the first call within a boundary may advance the generator; later calls get the same
  // pattern. mash_started covers boundary 0, which a zeroed mash_frame would otherwise match.
  const bool first = !s_sc.mash_started || s_sc.mash_frame != s_sc.boundary;
  if (first) {
    s_sc.mash_started = true;
    s_sc.mash_frame = s_sc.boundary;
    // A hold of h repeats the pattern for h more frames: a press with hold 3 lasts four frames in
    // all.
    if (s_sc.mash_hold) {
      --s_sc.mash_hold;
    } else {
      static const uint16_t kButtons[12] = {
          1u << 4,  1u << 6,  1u << 7,  1u << 5,   // Up, Down, Left, Right
          1u << 12, 1u << 13, 1u << 14, 1u << 15,  // Triangle, Circle, Cross, Square
          1u << 10, 1u << 11, 1u << 8,  1u << 9,   // L1, R1, L2, R2
      };
      uint32_t* x = &s_sc.mash_x;
      // The number and order of the draws are part of the result: the same seed repeats the same
      // buttons only while both stay as they are.
      const bool press = rb_selfcheck_draw(x) % 100 < s_sc.cfg.rate;
      const uint32_t k = rb_selfcheck_draw(x) % 3;
      uint16_t pattern = 0xFFFF;
      if (!press) {
        s_sc.mash_hold = k;
      } else {
        // One to three buttons are drawn, and the same one may come up twice, so k = 2 can still
        // press a single button. Clearing a bit presses it.
        for (uint32_t i = 0; i < 1 + k; ++i) pattern &= uint16_t(~kButtons[rb_selfcheck_draw(x) % 12]);
        if (rb_selfcheck_draw(x) % 100 < 8) pattern &= uint16_t(~(1u << 3));  // Start
        s_sc.mash_hold = rb_selfcheck_draw(x) % 3 + 1;
      }
      // Counts changes of the pattern since rb_selfcheck_init, not per window; a new draw that
      // gives the same pattern is no edge.
      if (pattern != s_sc.mash_pattern) ++s_sc.mash_edges;
      s_sc.mash_pattern = pattern;
    }
  }
  *out = s_sc.mash_pattern;
  return true;
}

// ---- the frame step -------------------------------------------------------------------------

void rb_selfcheck_step(bool busy) {
  if (g_rb_selfcheck_state == kOff) return;
  if (netplay_active()) return off_for_netplay();
  // The unit of all timing here: window starts, deadlines and record indices are counted in these
  // steps.
  ++s_sc.boundary;
  CpuContext* ctx = cpu();
  switch (g_rb_selfcheck_state) {
    case kArmed: {
      const bool entered = guest_game_entered || g_fn_entry.game_entry_addr == 0;
      // A start that is refused is not lost: the boundary keeps rising, so the window opens at the
      // first later step where all conditions hold.
      if (s_sc.boundary >= s_sc.next_window && !busy && entered && !display_is_24bit() && !savestate_request_pending()) {
        ++s_sc.window_no;
        clear_pads();
        // The window runs one stretch of code several times: no shard may arrive in between.
        set_overlay_freeze(1);
        g_rb_selfcheck_state = kAwaitSave;
        s_sc.deadline = s_sc.boundary + kWaitFrames;
        // The frame edge is a safe point: save here when it names the true next PC.
        if (ctx) rb_selfcheck_block_edge(ctx, rb_true_next_pc());
      }
      break;
    }
    case kAwaitSave:
      // Drops the samples of a frame that ended without a save; they belong to a time before the
      // snapshot.
      clear_pads();
      if (ctx) rb_selfcheck_block_edge(ctx, rb_true_next_pc());
      // The state is tested again because the call above may have saved, or aborted by itself.
      // Opened at boundary 900, the wait runs out at step 911.
      if (g_rb_selfcheck_state == kAwaitSave && s_sc.boundary > s_sc.deadline) abort_window("no BB-edge save opportunity");
      break;
    case kRecording: {
      if (savestate_request_pending()) return abort_window("user savestate during record");
      // The first step after the save is entry 0. Saved at boundary 900 with span 32, step 901
      // writes rec[0] and step 932 writes rec[31] and ends the recording.
      const uint32_t i = s_sc.boundary - 1 - s_sc.snap_boundary;
      if (i < s_sc.cfg.span && ctx) fill(&s_sc.rec[i], ctx);
      // Each record holds the samples of its own frame only; a port not sampled in a frame must
      // not keep its old entry.
      clear_pads();
      if (s_sc.boundary - s_sc.snap_boundary >= s_sc.cfg.span) {
        s_sc.pass = 0;
        s_sc.prime_left = s_sc.cfg.prime;
        s_sc.priming = s_sc.cfg.prime != 0;
        g_rb_selfcheck_state = kAwaitLoad;
        s_sc.load_pending = true;
        s_sc.deadline = s_sc.boundary + kWaitFrames;
      }
      break;
    }
    case kAwaitLoad:
      // This step only watches the clock; rb_selfcheck_present does the load.
      if (s_sc.boundary > s_sc.deadline) abort_window("no BB-edge load opportunity");
      break;
    case kReplaying:
      if (savestate_request_pending()) return abort_window("user savestate during replay");
      // The pads of this index must go in before replay_frame, which raises the index.
      if (s_sc.replay_index < s_sc.cfg.span) apply_pads(s_sc.replay_index);
      if (ctx) replay_frame(ctx);
      break;
    default:
      break;
  }
}

// ---- save and load --------------------------------------------------------------------------

void rb_selfcheck_block_edge(CpuContext* ctx, uint32_t pc) {
  // The state test lets this be called at any edge, and after the first successful save it turns
  // further calls into no-ops, so a window has one snapshot.
  if (g_rb_selfcheck_state != kAwaitSave || !ctx || netplay_active()) return;
  // Only the guest's true next PC is a place to resume; anything else waits for a later edge.
  const uint32_t chosen = rb_true_next_pc();
  // Returning without a change keeps AwaitSave, so a later edge can try again until the deadline.
  if (!chosen || !rb_resume_pc_ok(chosen, false)) return;
  uint32_t bios = 0, entry = 0;
  ids(&bios, &entry);
  // The resume PC goes into a copy, so the image holds it while the running guest keeps its own.
  CpuContext copy = *ctx;
  copy.pc = chosen;
  uint8_t* blob = nullptr;
  size_t size = 0;
  if (!savestate_save_raw_blob(&copy, bios, entry, &blob, &size) || !blob) {
    std::free(blob);
    return abort_window("snap save failed");
  }
  // The old snapshot is released only now that its successor exists, and the struct takes over the
  // new blob.
  free_snap();
  s_sc.snap_blob = blob;
  s_sc.snap_bytes = size;
  // The origin for the record indices; it has to be set before the state becomes Recording.
  s_sc.snap_boundary = s_sc.boundary;
  for (uint32_t port = 0; port < 4; ++port) {
    PadSample& p = s_sc.snap_pads[port];
    // A negative result means no buttons to restore: the sample is marked absent and load skips
    // that port.
    const int32_t b = pad_get_buttons(port);
    p = PadSample{uint16_t(b < 0 ? 0xFFFF : b), {0x80, 0x80, 0x80, 0x80}, 0, uint8_t(b >= 0 ? 1 : 0)};
    pad_get_axes(port, p.axis);
  }
  g_rb_selfcheck_state = kRecording;
  // The pc argument serves only this note; the snapshot resumes at chosen even when the two
  // differ.
  say("corvael: selfcheck win#%u snap boundary=%u pc=0x%08x bytes=%zu span=%u csv=%u host_f=%llu%s\n", s_sc.window_no,
      s_sc.boundary, chosen, size, s_sc.cfg.span, 0u, 0ull, chosen != pc ? " (picked)" : "");
}

void rb_selfcheck_present() {
  // load_pending makes each request good for one load, and a netplay session blocks it even before
  // the next step has switched the check off.
  if (g_rb_selfcheck_state == kAwaitLoad && s_sc.load_pending && !netplay_active()) load("present");
}
