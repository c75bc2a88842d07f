// Save-state host glue and the post-load probe.
#include "host/savestate_glue.h"

#include <SDL3/SDL.h>

#include <cstdio>
#include <cstdlib>

#include "cdrom/cdrom.h"
#include "clock/mdec.h"
#include "clock/sched.h"
#include "clock/timers.h"
#include "clock/vsync_query.h"
#include "config/env_table.h"
#include "core/bios_threads.h"
#include "core/cpu_context.h"
#include "geometry/display_geometry.h"
#include "gpu/gpu_state.h"
#include "host/audio_out.h"
#include "host/dynres.h"
#include "host/frame_pacing.h"
#include "host/gl_hooks.h"
#include "host/hotkeys.h"
#include "host/mouse_capture.h"
#include "host/pad_input.h"
#include "host/present.h"
#include "modrt/mod_runtime.h"
#include "netplay/netplay_status.h"
#include "render_vk/vk_backend.h"
#include "savestate/osd.h"
#include "savestate/osd_menus.h"

namespace {
PostLoadProbeState make_probe_state() {
  // Zero-filling would leave enabled at 0, which means off; -1 makes the next load read the
  // environment variable.
  PostLoadProbeState s{};
  s.enabled = -1;
  return s;
}

void restage_and_forget_present() {
  // The host_gl hooks may be null, so each is tested before its call.
  if (host_gl().restage_vram) host_gl().restage_vram();
  vk_restage_vram();
  if (host_gl().invalidate_present) host_gl().invalidate_present();
  // The loaded picture is not blended with the frames before the load (while paused, the resume
  // starts the blending afresh).
  if (host_gl().reset_interpolation && get_pause_depth() == 0) {
    host_gl().reset_interpolation(1);
    host_gl().reset_interpolation(0);
  }
}

// Counts how often a pc was seen in a table of eight. A pc of 0 is ignored, a ninth distinct pc is
// dropped while the known ones keep counting, and a count stops at UINT32_MAX instead of wrapping
// to 0.
void count_pc(PostLoadProbeState::PcCount* table, int* entries, uint32_t pc) {
  if (!pc) return;
  for (int i = 0; i < *entries; ++i)
    if (table[i].pc == pc) {
      if (table[i].count != UINT32_MAX) ++table[i].count;
      return;
    }
  if (*entries < 8) table[(*entries)++] = {pc, 1};
}

void print_table(const char* label, const char* when, const PostLoadProbeState::PcCount* table, int entries) {
  if (!entries) return;
  std::fprintf(stderr, "post_load_probe %s (%s):", label, when);
  for (int i = 0; i < entries; ++i) std::fprintf(stderr, " 0x%08X\xC3\x97%u", table[i].pc, table[i].count);
  std::fprintf(stderr, "\n");
}

// Yields 0 without a context or read function, so a printed 0 can also mean that nothing was read.
uint32_t guest_word(CpuContext* ctx, uint32_t addr) { return ctx && ctx->read32 ? ctx->read32(addr) : 0; }
}  // namespace

PostLoadProbeState g_post_load_probe = make_probe_state();

void host_slot_result_toast(int is_load, int slot, int ok) {
  char text[64];
  // Only a successful load touches the input state and only a successful save redraws the menu. A
  // failure changes nothing here but the toast.
  if (is_load && ok) {
    mouse_capture_reset();
    set_input_suppression_window();
  } else if (!is_load && ok) {
    osd_savestate_menu_redraw();
  }
  std::snprintf(text, sizeof text, "%s slot %d",
                is_load ? (ok ? "Loaded" : "Load failed") : (ok ? "Saved" : "Save failed"), slot + 1);
  osd_show_toast(text, 2000);
}

void show_savestate_toast(int, int, const char* message) { osd_show_toast(message, 3000); }

// The host resets run on every load, whether or not the probe is enabled. The probe is armed last,
// so the counter values it starts from already include the work done by the resets.
void after_savestate_load() {
  mouse_capture_reset();
  g_present.blank_shown = 0;
  g_present.re_present = 1;
  dynres_request_savestate_hold();
  smooth60_reset();
  // A fresh pacer drops the timing gathered before the load, so the next frames are not paced
  // against it.
  g_pacing.pacer = FramePacer{};
  g_audio_pump.output_reset = 1;
  gpu_clear_display_settle();
  restage_and_forget_present();
  reapply_mod_plan_after_load();
  netplay_pad_continuity();

  PostLoadProbeState& p = g_post_load_probe;
  // The variable is read at the first load and then kept, until post_load_probe_reset puts -1
  // back.
  if (p.enabled < 0) {
    p.enabled = env_flag(EnvVar::PSX_POST_LOAD_PROBE) ? 1 : 0;
  }
  if (!p.enabled) {
    // With no frames remaining, post_load_probe returns at its first test.
    p.frames_remaining = 0;
    p.active = false;
    return;
  }
  const int enabled = p.enabled;
  // Clearing the whole struct also drops the tallies of a probe still running, so a second load
  // starts again with 300 frames. enabled is carried across because the cleared value would switch
  // the probe off.
  p = PostLoadProbeState{};
  p.enabled = enabled;
  // The starting values are taken now so that the first line shows what happened since the load
  // and not the totals since program start.
  p.gp0_base = gpu_get_gp0_write_count();
  p.cycle_base = sched_now();
  p.counter_base = SDL_GetPerformanceCounter();
  vsync_skip_get_stats(&p.vblank_hits_base, &p.vblank_cycles_base);
  p.active = true;
  p.frames_remaining = 300;
  if (host_gl().present_probe_reset) host_gl().present_probe_reset();
  std::fprintf(stderr, "savestate: post_load_probe armed (300 vblanks; PSX_POST_LOAD_PROBE=1; live_pc/ci/adv diag on)\n");
}

// Leaves the pacer, mouse, input suppression and probe alone, unlike after_savestate_load. The
// present flags are changed only while a movie or a disc stream is running.
void settle_after_state_restore() {
  const bool movie = display_is_24bit() || mdec_recently_active(8);
  g_audio_pump.output_reset = 1;
  if (movie || cdrom_media_streaming() || cdrom_xa_stream_active()) {
    g_present.blank_shown = 0;
    g_present.re_present = 1;
  }
  restage_and_forget_present();
  netplay_pad_continuity();
}

// Takes one sample per call: it turns running counters into per-frame differences, decides from
// the GP0 writes whether the frame stalled, and prints a line or skips it. The last of the 300
// calls adds the summary.
void post_load_probe(int turbo, int reached) {
  PostLoadProbeState& p = g_post_load_probe;
  if (p.frames_remaining < 1) return;
  ++p.line;
  --p.frames_remaining;
  uint64_t skip = 0, swap = 0, dirty = 0;
  uint32_t force = 0;
  // Without the hook the four values stay 0.
  if (host_gl().present_probe_take) host_gl().present_probe_take(&skip, &swap, &dirty, &force);
  p.skip_total += skip;
  p.swap_total += swap;
  p.dirty_total += dirty;
  const uint64_t gp0_now = gpu_get_gp0_write_count();
  const uint64_t gp0 = gp0_now - p.gp0_base;
  // The base moves forward on every call, even when no line is printed, so each difference covers
  // exactly one frame. The same holds for the cycle, vblank and host clock bases below.
  p.gp0_base = gp0_now;
  p.gp0_total += gp0;
  const uint64_t cyc_now = sched_now();
  const uint64_t cyc = cyc_now - p.cycle_base;
  p.cycle_base = cyc_now;
  uint64_t hz_hits = 0, hz_cycles = 0;
  vsync_skip_get_stats(&hz_hits, &hz_cycles);
  const uint64_t hz_n = hz_hits - p.vblank_hits_base, hz_c = hz_cycles - p.vblank_cycles_base;
  p.vblank_hits_base = hz_hits;
  p.vblank_cycles_base = hz_cycles;

  CpuContext* ctx = current_cpu_context();
  const uint32_t live = ctx ? ctx->pc : 0, ra = ctx ? ctx->gpr[31] : 0;
  const uint32_t sr = ctx ? ctx->cop0[kCop0Status] : 0, cause = ctx ? ctx->cop0[kCop0Cause] : 0;
  const uint32_t tcb = ctx ? current_tcb_first_word(ctx) : 0;
  const uint32_t gp = ctx ? ctx->gpr[28] : 0;
  const int32_t gp9f8 = int32_t(guest_word(ctx, gp + 0x9F8)), gpA48 = int32_t(guest_word(ctx, gp + 0xA48));
  const uint64_t now = SDL_GetPerformanceCounter(), freq = SDL_GetPerformanceFrequency();
  // The difference is in clock ticks: 166,667 ticks at 10,000,000 per second give 16.67 ms. The
  // test on freq avoids a division by zero.
  const double host_ms = freq ? double(now - p.counter_base) * 1000.0 / double(freq) : 0.0;
  p.counter_base = now;
  DisplayGeometry g{};
  get_display_geometry(&g);
  const int rect_dirty = g.width && g.height && host_gl().present_rect_dirty
                             ? host_gl().present_rect_dirty(int(g.display_x), int(g.display_y), int(g.width), int(g.height))
                             : 0;
  const uint32_t irq_pc = sched_get_block_pc(), resume = sched_get_hint_pc();
  const uint32_t func = current_function_pc, store = guest_store_pc;
  const int disp = int(guest_dispatch_depth);

  // A frame without a single GP0 write counts as stalled. The first frame with writes ends the
  // stall, prints the collected tables and empties them for the next one.
  if (gp0 > 0) {
    if (p.stalled) {
      std::fprintf(stderr,
                   "post_load_probe STALL_END at #%d after %d vblanks (irq_pc=0x%08X resume=0x%08X func=0x%08X "
                   "live=0x%08X ra=0x%08X unit=%d disp=%d)\n",
                   p.line, p.stalled_count, irq_pc, resume, func, live, ra, 0, disp);
      print_table("stall_pcs", "end", p.stall_pcs, p.stall_count_entries);
      print_table("live_pcs", "end", p.live_pcs, p.live_count_entries);
      p.stalled = false;
      p.stalled_count = 0;
      p.stall_count_entries = p.live_count_entries = 0;
    }
    if (p.line > 32 && p.line % 15 != 0 && p.frames_remaining > 0) return;
  } else {
    ++p.stalled_count;
    p.stalled = true;
    // One stalled frame adds up to two samples to stall_pcs, this one and func, and one to
    // live_pcs. The counts in stall_pcs can therefore exceed the number of stalled frames.
    count_pc(p.stall_pcs, &p.stall_count_entries, irq_pc ? irq_pc : resume);
    count_pc(p.stall_pcs, &p.stall_count_entries, func);
    count_pc(p.live_pcs, &p.live_count_entries, live);
  }

  CdromSnapshot cd{};
  cdrom_fill_debug_state(&cd);
  // The arguments must follow the format string in order and width, which is why 64-bit values are
  // cast for %llu. iec is bit 0 of sr and im2 is bit 10, so sr=0x00000401 prints iec=1 im2=1.
  std::fprintf(stderr,
               "post_load_probe #%d: live=0x%08X ra=0x%08X irq_pc=0x%08X resume=0x%08X func=0x%08X store=0x%08X "
               "idle=0x%08X unit=%d disp=%d turbo=%d reached=%d swap=%llu skip=%llu dirty_marks=%llu force=%d "
               "rect_dirty=%d fb=%ux%u@(%u,%u) dis=%d d24=%d gp0=%llu cd(pend=%d cmd=0x%02X dly=%d read=%d rdly=%d "
               "xa=%d wait=%d boost=%d) exc=%d cool=%d istat=0x%X imask=0x%X vb(r=%llu d=%llu a=%llu) tcb=0x%08X "
               "gp9f8=%d gpA48=%d dirty_blks=%llu dins=%llu dpump=%llu stores=%llu sr=0x%08X iec=%d im2=%d "
               "cause=0x%08X cyc=%llu host_ms=%.2f chk(e=%llu fsr=%llu fn=%llu mid=%llu eval=%llu irq=%llu) "
               "ci(unit=%llu supp=%llu none=%llu sr=%llu deliv=%llu enter=%llu) adv(n=%llu sum=%llu max=%u "
               "svc=%llu) idle_skip(n=%llu cyc=%llu) hz(n=%llu cyc=%llu)\n",
               p.line, live, ra, irq_pc, resume, func, store, 0u, 0, disp, turbo, reached, (unsigned long long)swap,
               (unsigned long long)skip, (unsigned long long)dirty, int(force), rect_dirty, g.width, g.height,
               g.display_x, g.display_y, int(g.disabled), int(g.depth24), (unsigned long long)gp0, int(cd.queued),
               unsigned(cd.queued_command), cd.irq_due_cycles, cd.reading, cd.sector_countdown,
               cdrom_xa_stream_active() ? 1 : 0, cdrom_post_load_boost_active() ? 1 : 0, 0,
               int(g_irq_delivery.handler_active), int(g_irq_delivery.hold_count), g_irq.i_stat, g_irq.i_mask, 0ull,
               0ull, 0ull, tcb, gp9f8, gpA48, 0ull, 0ull, 0ull, 0ull, sr, int(sr & 1), int((sr >> 10) & 1), cause,
               (unsigned long long)cyc, host_ms, 0ull, 0ull, 0ull, 0ull, 0ull, 0ull, 0ull, 0ull, 0ull, 0ull, 0ull,
               0ull, 0ull, 0ull, 0u, 0ull, 0ull, 0ull, (unsigned long long)hz_n, (unsigned long long)hz_c);

  if (p.frames_remaining > 0) return;
  // A stall still open at the end never reached STALL_END, so its tables are printed here.
  if (p.stalled) {
    print_table("stall_pcs", "done-still-stalled", p.stall_pcs, p.stall_count_entries);
    print_table("live_pcs", "done-still-stalled", p.live_pcs, p.live_count_entries);
  }
  p.active = false;
  std::fprintf(stderr, "post_load_probe DONE: n=%d swap_tot=%llu skip_tot=%llu dirty_tot=%llu gp0_tot=%llu\n", p.line,
               (unsigned long long)p.swap_total, (unsigned long long)p.skip_total, (unsigned long long)p.dirty_total,
               (unsigned long long)p.gp0_total);
}

void post_load_probe_reset() { g_post_load_probe = make_probe_state(); }
