#pragma once
// The frame handler's own figures: the periodic frame report (PSX_FRAME_REPORT_MS), runtime
// performance diagnostics with an optional benchmark window (PSX_RUNTIME_PERF_DIAG,
// PSX_RUNTIME_PERF_DIAG_MS, PSX_BENCH_WINDOW), FPS telemetry in the title, the status line and
// "[FPS]" lines (PSX_FPS_TELEMETRY), and the netplay present-gap statistics.
//
// IMPORTANT: main thread only (inside frame_handler).
#include <cstdint>

// Timing totals in performance-counter ticks.
struct FrameTimingTotals {
  uint64_t guest_work;     // end of one frame_handler call to the start of the next
  uint64_t pacer;          // pacing waits
  uint64_t autocapture;    // overlay capture writer step
  uint64_t provider_poll;  // overlay back end's per-frame step
  uint64_t report_wait;    // every normal pacing wait, diagnostics on or off
  uint64_t end_stamp;      // counter at the end of the last frame_handler call, 0 none
};
extern FrameTimingTotals g_frame_timing;

struct PerfSnapshot {
  uint64_t counter, frame;
  uint64_t guest_work, pacer, autocapture, provider_poll;
  uint64_t dirty_insns, dirty_dispatches;
  uint64_t overlay_native, overlay_interp, overlay_stale;
  uint32_t overlay_loads, overlay_invalidations, overlay_unregistered, overlay_revalidations;
  uint32_t capture_triggers;
  int32_t capture_overlays;
  uint64_t capture_last_dispatch_delta;
};
void perf_snapshot_take(PerfSnapshot* out, uint64_t counter);

// Parsers of the diagnostics' environment values. The interval: a base-10 integer with nothing
// after it, clamped to 250..600,000. The window: "start:end", unsigned decimals, start >= 1,
// end > start, nothing after end.
bool parse_perf_diag_ms(const char* text, uint32_t* ms);
bool parse_bench_window(const char* text, uint64_t* start, uint64_t* end);

// The 95th percentile and the largest of n gaps (sorted in place): p95 = gap[(n - 1) * 95 / 100].
void present_gap_percentiles(uint32_t* gaps, uint32_t n, uint32_t* p95, uint32_t* max);

// One frame of statistics (frame report, diagnostics, telemetry), `frame` the host frame number;
// `rerun` when a rollback plays the frame again (the FPS readout counts each picture once).
void frame_stats_step(uint64_t frame, bool rerun = false);
// End of frame_handler: the end stamp while diagnostics are on.
void frame_stats_frame_end();
// Adds a normal pacing wait's ticks to the totals.
void frame_stats_add_pacing_wait(uint64_t ticks);
// After each present while a netplay session exists.
void netplay_present_gap_stamp();
// The host's frame wait, once per admitted frame while PSX_NETPLAY_TIMING is on: the counter ticks
// from its previous return to this entry (the guest's frame), the ticks it waited, and whether a
// rollback re-run is under way. The `[FPS]` line reports them per frame.
void netplay_timing_sample(uint64_t guest_ticks, uint64_t admit_ticks, bool replay);
bool netplay_timing_on();

// The FPS readout (the DisplayPerf hotkey): on while set; undecided at first, when
// PSX_FPS_TELEMETRY decides (set, not empty and not starting with '0': on). Turning it on starts
// its counters afresh; turning it off restores the window title and clears the status line.
bool fps_readout_on();
void fps_readout_set(bool on);

// Forgets every cached switch and state (tests), and the clock used (null: SDL's).
void frame_stats_reset();
void frame_stats_set_clock(uint64_t (*counter)(), uint64_t (*frequency)(), uint64_t (*ticks_ms)());
