// Frame statistics, telemetry and diagnostics.
#include "host/frame_stats.h"

#include <SDL3/SDL.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "config/env_table.h"
#include "core/dispatch_fallback.h"
#include "host/cmdline.h"
#include "host/dynres.h"
#include "host/env_number.h"
#include "host/frame_callback.h"
#include "host/frame_pacing.h"
#include "host/gl_hooks.h"
#include "host/hotkeys.h"
#include "host/video_setup.h"
#include "savestate/osd.h"
#include "spu_sio/spu.h"

// Measures how fast the emulator runs and where its time goes, and prints that as a periodic frame
// report, a one-shot benchmark window, a runtime cadence line and an FPS readout. frame_stats_step
// drives them once per frame, and each keeps its own baseline and prints differences from it.
// Waits and the gaps between handler calls are summed in g_frame_timing, which perf_snapshot_take
// copies so that two snapshots can be subtracted. The environment switches start at -1 and are
// read on first use. Time is read through three replaceable clock pointers.
FrameTimingTotals g_frame_timing;

namespace {
uint64_t sdl_counter() { return SDL_GetPerformanceCounter(); }
uint64_t sdl_frequency() { return SDL_GetPerformanceFrequency(); }
uint64_t sdl_ticks() { return SDL_GetTicks(); }
// The code below reads time through these three pointers, never from SDL directly, so
// frame_stats_set_clock can swap in another clock. s_counter and s_frequency belong together;
// s_ticks is in milliseconds.
uint64_t (*s_counter)() = sdl_counter;
uint64_t (*s_frequency)() = sdl_frequency;
uint64_t (*s_ticks)() = sdl_ticks;

// Returns 1 for a clock that reports zero, because the result is used as a divisor throughout.
uint64_t freq() {
  const uint64_t f = s_frequency();
  return f ? f : 1;
}

// State of the periodic report. An interval of 0 means the switch was read and the report is off.
struct FrameReport {
  int interval = -1;  // ms; -1 not read
  // Milliseconds from s_ticks, while counter_at_last and wait_at_last are in performance-counter
  // ticks; the two units must not be mixed in one difference.
  uint64_t start = 0, last = 0;
  uint64_t frame_at_last = 0, counter_at_last = 0;
  uint64_t wait_at_last = 0;
};

// State of the benchmark window and the cadence line. `on` is -1 until read_diag has run, and
// bench_done makes the window print once.
struct RuntimeDiag {
  int on = -1;
  uint32_t interval_ms = 5000;
  bool bench_on = false, bench_started = false, bench_done = false;
  uint64_t bench_start = 0, bench_end = 0;
  PerfSnapshot bench_base{};
  // False until the first cadence step has stored a baseline; before that there is nothing to
  // subtract from.
  bool have_baselines = false;
  PerfSnapshot cadence_base{};
  AudioStats audio_base{};
};

struct FpsTelemetry {
  bool started = false;
  uint64_t counter = 0, frame = 0;  // `frame` counts frames played for the first time
  uint64_t reruns = 0;               // frames a rollback played again, since the readout began
  // The window title as it was before the readout first changed it; it is the prefix of each new
  // title and is put back when the readout is turned off.
  char base_title[256] = "";
  bool title_captured = false;
};

struct NetplayTiming {
  int on = -1;
  // Milliseconds between presents, gap_count of them valid. Once 128 are held, further gaps are
  // dropped until an FPS line empties the array.
  uint32_t gaps[128];
  uint32_t gap_count = 0;
  uint64_t last_present = 0;
  uint64_t guest_total = 0, admit_total = 0;  // counter ticks
  uint64_t samples = 0, replays = 0;
};

FrameReport s_report;
RuntimeDiag s_diag;
FpsTelemetry s_fps;
NetplayTiming s_np;


// Converts counter ticks to milliseconds: 25,000 ticks at 10 MHz give 2.5.
double ms_of(uint64_t ticks) { return double(ticks) * 1000.0 / double(freq()); }

// Runs once, from the first frame_stats_step. With the main switch off, the interval and window
// variables are not looked at.
void read_diag() {
  RuntimeDiag& d = s_diag;
  d.on = env_flag(EnvVar::PSX_RUNTIME_PERF_DIAG) ? 1 : 0;
  if (!d.on) return;
  if (const char* v = env_raw(EnvVar::PSX_RUNTIME_PERF_DIAG_MS)) {
    // The parser writes only on success, so a rejected value leaves the 5000 ms default in place.
    if (!parse_perf_diag_ms(v, &d.interval_ms))
      std::fprintf(stderr, "corvael: ignoring invalid PSX_RUNTIME_PERF_DIAG_MS='%s'\n", v);
  }
  if (const char* v = env_raw(EnvVar::PSX_BENCH_WINDOW)) {
    if (parse_bench_window(v, &d.bench_start, &d.bench_end))
      d.bench_on = true;
    else
      std::fprintf(stderr,
                   "corvael: ignoring invalid PSX_BENCH_WINDOW='%s' (expected start:end, start >= 1, end > start)\n",
                   v);
  }
  std::printf("corvael: runtime perf diagnostics enabled: interval=%u ms", d.interval_ms);
  if (d.bench_on) std::printf(", bench=%llu:%llu", (unsigned long long)d.bench_start, (unsigned long long)d.bench_end);
  std::printf("\n");
}

// Prints once at least the interval has passed since the last report. With 300 frames in 5000 ms
// fps is 60.0, and with 2 s of those 5 s spent in pacing waits emu_busy is (1 - 2/5) * 100 = 60 %.
void frame_report_step(uint64_t frame) {
  FrameReport& r = s_report;
  if (r.interval < 0) {
    r.interval = 0;
    // The upper bound keeps the value inside int, so the cast cannot turn it negative and make the
    // switch look unread again.
    r.interval = int(env_integer_or(EnvVar::PSX_FRAME_REPORT_MS, 0, 0x7FFFFFFE, 0));
    r.start = r.last = s_ticks();
    r.frame_at_last = frame;
    r.counter_at_last = s_counter();
    r.wait_at_last = g_frame_timing.report_wait;
    if (r.interval) std::printf("corvael: frame report every %d ms\n", r.interval);
  }
  if (!r.interval) return;
  const uint64_t now = s_ticks();
  // Checked against the time of the last report, which line up with `now` and not with a fixed
  // grid, so one long stall yields one report and not a burst.
  if (now - r.last < uint64_t(r.interval)) return;
  const uint64_t counter = s_counter();
  const double elapsed = double(now - r.last) / 1000.0;
  const double total = double(now - r.start) / 1000.0;
  const double wall = double(counter - r.counter_at_last) / double(freq());
  const double waited = double(g_frame_timing.report_wait - r.wait_at_last) / double(freq());
  const double emu_busy = wall > 0 ? (1.0 - waited / wall) * 100.0 : 0.0;
  const double fps = elapsed > 0 ? double(frame - r.frame_at_last) / elapsed : 0.0;
  const double avg = total > 0 ? double(frame) / total : 0.0;
  std::printf("corvael: frames=%llu elapsed_ms=%llu fps=%.1f avg_fps=%.1f emu_busy=%.1f%% render_busy=%.1f%% "
              "dynres=%d load=%.2f gen_fps=%.1f real_fps=%.1f\n",
              (unsigned long long)frame, (unsigned long long)(now - r.start), fps, avg, emu_busy, 0.0,
              gl_present_stats().level, g_dynres.load.load, 0.0, 0.0);
  std::fflush(stdout);
  // The baselines move together; updating only some would make the next report divide counts and
  // times from different spans.
  r.last = now;
  r.frame_at_last = frame;
  r.counter_at_last = counter;
  r.wait_at_last = g_frame_timing.report_wait;
}

// Takes a base snapshot at the start frame and prints the difference at the end frame, so a window
// of 100:400 covers 300 frames.
void bench_step(uint64_t frame) {
  RuntimeDiag& d = s_diag;
  if (!d.bench_on || d.bench_done) return;
  // An exact match: if the first frame seen is already past the start, bench_started stays false
  // and the window prints nothing.
  if (frame == d.bench_start) {
    perf_snapshot_take(&d.bench_base, s_counter());
    d.bench_started = true;
    return;
  }
  if (frame != d.bench_end || !d.bench_started) return;
  PerfSnapshot now{};
  perf_snapshot_take(&now, s_counter());
  const PerfSnapshot& b = d.bench_base;
  d.bench_done = true;
  std::printf("[BENCH] window=%llu:%llu frames=%llu wall_ms=%.3f guest_work_ms=%.3f pacer_ms=%.3f "
              "autocapture_main_ms=%.3f provider_poll_ms=%.3f dirty_insns=+%llu dirty_dispatches=+%llu "
              "overlay_native=+%llu overlay_interp=+%llu overlay_loads=+%u overlay_invalidations=+%u "
              "overlay_unregistered=+%u overlay_stale=+%llu overlay_revalidations=+%u capture_triggers=+%u "
              "capture_overlays=+%d capture_last_dispatch_delta=%llu\n",
              (unsigned long long)d.bench_start, (unsigned long long)d.bench_end,
              (unsigned long long)(now.frame - b.frame), ms_of(now.counter - b.counter),
              ms_of(now.guest_work - b.guest_work), ms_of(now.pacer - b.pacer),
              ms_of(now.autocapture - b.autocapture), ms_of(now.provider_poll - b.provider_poll),
              (unsigned long long)(now.dirty_insns - b.dirty_insns),
              (unsigned long long)(now.dirty_dispatches - b.dirty_dispatches),
              (unsigned long long)(now.overlay_native - b.overlay_native),
              (unsigned long long)(now.overlay_interp - b.overlay_interp), now.overlay_loads - b.overlay_loads,
              now.overlay_invalidations - b.overlay_invalidations, now.overlay_unregistered - b.overlay_unregistered,
              (unsigned long long)(now.overlay_stale - b.overlay_stale),
              now.overlay_revalidations - b.overlay_revalidations, now.capture_triggers - b.capture_triggers,
              now.capture_overlays - b.capture_overlays, (unsigned long long)now.capture_last_dispatch_delta);
  std::fflush(stdout);
}

// Prints rates over the time since the last baseline. The first call only stores the baselines.
void cadence_step() {
  RuntimeDiag& d = s_diag;
  const uint64_t counter = s_counter();
  // Multiplying before dividing keeps intervals below a second exact: at 10 MHz, 250 ms is
  // 10,000,000 * 250 / 1000 = 2,500,000 ticks.
  if (d.have_baselines && counter - d.cadence_base.counter < freq() * d.interval_ms / 1000) return;
  PerfSnapshot now{};
  perf_snapshot_take(&now, counter);
  AudioStats audio{};
  audio_get_stats(&audio);
  if (d.have_baselines) {
    const PerfSnapshot& b = d.cadence_base;
    const double s = double(counter - b.counter) / double(freq());
    // Takes the newer total first. The totals are unsigned, so a counter that went down between
    // snapshots would wrap to a huge rate.
    auto rate = [&](uint64_t a, uint64_t z) { return s > 0 ? double(a - z) / s : 0.0; };
    // Milliseconds of work per second of wall time: 2400 ms spent over 5 s is 480 ms/s.
    auto msps = [&](uint64_t a, uint64_t z) { return s > 0 ? ms_of(a - z) / s : 0.0; };
    std::printf("corvael: runtime cadence: guest=%.2f Hz, spu=%.1f Hz, audio_fill=%.1f ms, underruns=+%llu, "
                "overflows=+%llu, corr=%+.5f; GL upload=%.1f calls/s %.1f rect/s %.2f Mpix/s, cpu=%.1f tex=%.1f "
                "draw=%.1f ms/s; work guest=%.1f pacer=%.1f autocapture=%.1f provider_poll=%.1f ms/s, dirty=%.0f "
                "insn/s %.0f dispatch/s; overlay native=+%llu interp=+%llu hot_native_owner=0x%08X/activations>=+%llu "
                "shadow=+%llu div=+%llu first_div=0x%08X loads=+%u revalidations=+%u load_wall=%.1f ms max=%.1f "
                "last=%.1f ms; capture triggers=+%u overlays=+%d last_dispatch_delta=%llu\n",
                rate(now.frame, b.frame), rate(audio.tap[0].frames, d.audio_base.tap[0].frames), 0.0,
                (unsigned long long)(audio.underruns - d.audio_base.underruns), 0ull, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0,
                0.0, msps(now.guest_work, b.guest_work), msps(now.pacer, b.pacer),
                msps(now.autocapture, b.autocapture), msps(now.provider_poll, b.provider_poll),
                rate(now.dirty_insns, b.dirty_insns), rate(now.dirty_dispatches, b.dirty_dispatches),
                (unsigned long long)(now.overlay_native - b.overlay_native),
                (unsigned long long)(now.overlay_interp - b.overlay_interp), 0u, 0ull, 0ull, 0ull, 0u,
                now.overlay_loads - b.overlay_loads, now.overlay_revalidations - b.overlay_revalidations, 0.0, 0.0,
                0.0, now.capture_triggers - b.capture_triggers, now.capture_overlays - b.capture_overlays,
                (unsigned long long)now.capture_last_dispatch_delta);
    std::fflush(stdout);
  }
  // Reuses the counter read at the top, so the next span starts exactly where this one ended and
  // the time spent printing is counted in it.
  d.cadence_base = now;
  d.audio_base = audio;
  d.have_baselines = true;
}

// Updates the readout at most once a second. Re-run frames are subtracted from the host count: if
// it rises by 70 in one second and 10 of those were re-runs, the game speed shown is 60 fps.
void fps_step(uint64_t host_frame, bool rerun) {
  FpsTelemetry& f = s_fps;
  if (!fps_readout_on()) return;
  // Must come before the subtraction, so that a re-run leaves `frame` where it was.
  if (rerun) ++f.reruns;
  const uint64_t frame = host_frame - f.reruns;
  const uint64_t counter = s_counter();
  if (!f.started) {
    f.started = true;
    f.counter = counter;
    f.frame = frame;
    // The title is saved before this function first replaces it; otherwise the readout's own text
    // would end up in the base title.
    if (g_host_window && !f.title_captured) {
      const char* t = SDL_GetWindowTitle(g_host_window);
      std::snprintf(f.base_title, sizeof f.base_title, "%s", t ? t : "");
      f.title_captured = true;
    }
    return;
  }
  const double secs = double(counter - f.counter) / double(freq());
  if (secs < 1.0) return;
  const double game = double(frame - f.frame) / secs;
  // The 0.01 margin avoids an exact floating-point comparison: 20.0 ms picks 50, and 16.683 ms
  // picks 59.94. A speed of 1.00x is the full rate of that standard.
  const double speed = game / (g_pacing.guest_interval_ms >= kPalFrameIntervalMs - 0.01 ? 50.0 : 59.94);
  double display = 0;
  // Zero leaves the display part out of the title and the status line. It is filled in only with
  // interpolation on, the OpenGL back end active and a known refresh rate.
  if (g_pacing.frame_interpolation && gl_backend_active())
    display = g_pacing.host_refresh_hz > 0 ? g_pacing.host_refresh_hz : 0;
  if (!g_host_flags.headless) {
    if (g_host_window) {
      // The base title is cut to 200 bytes when formatted, which leaves room for the figures after
      // it.
      char title[256];
      if (display > 0)
        std::snprintf(title, sizeof title, "%.200s  [Game %.0f fps %.2fx | Display %.0f fps]", f.base_title, game, speed,
                      display);
      else
        std::snprintf(title, sizeof title, "%.200s  [Game %.0f fps %.2fx]", f.base_title, game, speed);
      SDL_SetWindowTitle(g_host_window, title);
    }
    char status[96];
    if (display > 0)
      std::snprintf(status, sizeof status, "Game %.0f FPS  %.2fx | Display %.0f FPS", game, speed, display);
    else
      std::snprintf(status, sizeof status, "Game %.0f FPS  %.2fx", game, speed);
    osd_set_status_line(status);
  }
  // The sample count is a divisor below, hence the test for more than zero; without samples the
  // short line is printed.
  if (netplay_timing_on() && s_np.samples > 0) {
    NetplayTiming& n = s_np;
    uint32_t p95 = 0, max = 0;
    const uint32_t gaps = n.gap_count;
    present_gap_percentiles(n.gaps, gaps, &p95, &max);
    n.gap_count = 0;
    const double ms_per_tick = 1000.0 / double(freq()), samples = double(n.samples);
    const double guest = double(n.guest_total) * ms_per_tick / samples;
    const double admit = double(n.admit_total) * ms_per_tick / samples;
    // Share of sampled frames that were re-runs: 15 of 60 give 25 %.
    const double replay = double(n.replays) * 100.0 / samples;
    // Starts the next line's averages afresh, so each covers only the samples since the previous
    // one.
    n.guest_total = n.admit_total = n.samples = n.replays = 0;
    std::fprintf(stderr,
                 "[FPS] game: %.1f fps (%.2fx) | frames: %llu | guest=%.2f ms/f admit=%.2f ms/f replay=%.0f%% "
                 "present_gap_p95=%u ms max=%u ms (n=%llu)\n",
                 game, speed, (unsigned long long)frame, guest, admit, replay, p95, max, (unsigned long long)gaps);
  } else {
    std::fprintf(stderr, "[FPS] game: %.1f fps (%.2fx) | frames: %llu\n", game, speed, (unsigned long long)frame);
  }
  std::fflush(stderr);
  f.counter = counter;
  f.frame = frame;
}
}  // namespace

bool fps_readout_on() {
  // Asks the environment only while undecided; a choice made through fps_readout_set stays in
  // force.
  if (g_fps_readout < 0) g_fps_readout = env_flag(EnvVar::PSX_FPS_TELEMETRY) ? 1 : 0;
  return g_fps_readout > 0;
}

void fps_readout_set(bool on) {
  FpsTelemetry& f = s_fps;
  g_fps_readout = on ? 1 : 0;
  if (!on) {
    // Needs the saved title, so it has to run before the state is cleared below.
    if (f.title_captured && g_host_window) SDL_SetWindowTitle(g_host_window, f.base_title);
    osd_set_status_line(nullptr);
  }
  // Turning on starts the counters afresh; turning off drops the saved title.
  f = FpsTelemetry{};
}

// Copies the running totals at one instant. The caller passes the counter it has already read, so
// its interval test and its differences use the same time.
void perf_snapshot_take(PerfSnapshot* out, uint64_t counter) {
  *out = PerfSnapshot{};
  out->counter = counter;
  out->frame = g_host_frame.frame;
  out->guest_work = g_frame_timing.guest_work;
  out->pacer = g_frame_timing.pacer;
  out->autocapture = g_frame_timing.autocapture;
  out->provider_poll = g_frame_timing.provider_poll;
  out->dirty_insns = g_dispatch_stats.insns_run;
  out->dirty_dispatches = g_dispatch_stats.dirty_dispatches;
}

// Leaves *ms untouched on failure. "100" is accepted and raised to 250, while "500ms" is rejected
// for its tail.
bool parse_perf_diag_ms(const char* text, uint32_t* ms) {
  if (!text || !text[0]) return false;
  char* end = nullptr;
  // strtoll sets errno only on failure, so an old ERANGE would otherwise reject a good value.
  errno = 0;
  const long long v = std::strtoll(text, &end, 10);
  if (*end || errno == ERANGE) return false;
  *ms = uint32_t(std::clamp<long long>(v, 250, 600000));
  return true;
}

// Accepts "100:400" but not "0:400", "400:400" or "100:400x". The outputs are written only when
// the whole text is valid.
bool parse_bench_window(const char* text, uint64_t* start, uint64_t* end) {
  // strtoull itself would take leading blanks and a minus sign, wrapping "-1" to a huge number;
  // requiring a digit first, here and after the colon, keeps these out.
  if (!text || !std::isdigit(static_cast<unsigned char>(text[0]))) return false;
  char* p = nullptr;
  errno = 0;
  const unsigned long long a = std::strtoull(text, &p, 10);
  if (*p != ':' || !std::isdigit(static_cast<unsigned char>(p[1]))) return false;
  char* q = nullptr;
  const unsigned long long b = std::strtoull(p + 1, &q, 10);
  // errno was cleared once before both conversions, so this catches an overflow in either number.
  if (*q || errno == ERANGE || a < 1 || b <= a) return false;
  *start = a;
  *end = b;
  return true;
}

// Reorders the caller's array. With 60 gaps the index is 59 * 95 / 100 = 56, and with one gap both
// results are that gap.
void present_gap_percentiles(uint32_t* gaps, uint32_t n, uint32_t* p95, uint32_t* max) {
  // Without this, n - 1 would wrap and index far outside the array.
  if (!n) {
    *p95 = *max = 0;
    return;
  }
  std::sort(gaps, gaps + n);
  *p95 = gaps[(n - 1) * 95 / 100];
  *max = gaps[n - 1];
}

// The gap since the last frame's end is added before the benchmark and cadence steps, so their
// snapshots include the guest work that led up to this frame.
void frame_stats_step(uint64_t frame, bool rerun) {
  frame_report_step(frame);
  if (s_diag.on < 0) read_diag();
  if (s_diag.on > 0) {
    const uint64_t now = s_counter();
    // Skips the sum when no end has been stamped or the stamp lies ahead of the clock, where the
    // unsigned difference would wrap.
    if (g_frame_timing.end_stamp && g_frame_timing.end_stamp <= now) g_frame_timing.guest_work += now - g_frame_timing.end_stamp;
    bench_step(frame);
    cadence_step();
  }
  fps_step(frame, rerun);
}

void frame_stats_frame_end() {
  if (s_diag.on > 0) g_frame_timing.end_stamp = s_counter();
}

// report_wait and the dynamic-resolution total grow on every call because their readers do not
// depend on the diagnostics; the pacer total feeds only the snapshots.
void frame_stats_add_pacing_wait(uint64_t ticks) {
  g_frame_timing.report_wait += ticks;
  g_dynres_pacer_wait_ticks += ticks;
  if (s_diag.on > 0) g_frame_timing.pacer += ticks;
}

bool netplay_timing_on() {
  NetplayTiming& n = s_np;
  if (n.on < 0) n.on = env_flag(EnvVar::PSX_NETPLAY_TIMING) ? 1 : 0;
  return n.on > 0;
}

// The sums are averaged and cleared by the FPS line in fps_step.
void netplay_timing_sample(uint64_t guest_ticks, uint64_t admit_ticks, bool replay) {
  NetplayTiming& n = s_np;
  if (!netplay_timing_on()) return;
  n.guest_total += guest_ticks;
  n.admit_total += admit_ticks;
  ++n.samples;
  if (replay) ++n.replays;
}

void netplay_present_gap_stamp() {
  NetplayTiming& n = s_np;
  // Called for its effect of settling n.on, which is tested directly below.
  netplay_timing_on();
  const uint64_t now = s_ticks();
  if (n.on > 0 && n.last_present && n.gap_count < 128) n.gaps[n.gap_count++] = uint32_t(now - n.last_present);
  // Stamped even while timing is off or the array is full, so a later gap spans one present only.
  // Zero means no present yet, so a clock reading of 0 is stored as 1.
  n.last_present = now ? now : 1;
}

// Returns the switches to undecided, so the environment is read again on next use. The clock
// pointers keep their values.
void frame_stats_reset() {
  s_report = FrameReport{};
  s_diag = RuntimeDiag{};
  s_fps = FpsTelemetry{};
  g_fps_readout = -1;
  s_np = NetplayTiming{};
  g_frame_timing = FrameTimingTotals{};
}

// Each null pointer falls back to SDL's function on its own. Baselines already taken came from the
// old clock, so change it before the first step or together with a reset.
void frame_stats_set_clock(uint64_t (*counter)(), uint64_t (*frequency)(), uint64_t (*ticks_ms)()) {
  s_counter = counter ? counter : sdl_counter;
  s_frequency = frequency ? frequency : sdl_frequency;
  s_ticks = ticks_ms ? ticks_ms : sdl_ticks;
}
