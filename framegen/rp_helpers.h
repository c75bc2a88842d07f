#pragma once
// Small helpers of the render-pass side that the phase planner, cost tracker and VRAM journal in
// fg_services.h do not cover: finding the planned phases around a present, smoothing, the pass
// budget, cache-slot choice and view-key comparison. Plain functions on caller-owned data.
#include <cstdint>

// Finds the planned phases (ascending 16.16 table) around `x` guest frames: lo and hi indices and
// the blend between them (0 unless both differ). False, outputs untouched, when x > 4 or not a
// number or the table is missing or empty. `no_blend` keeps hi = lo and blend 0.
bool pass_phase_lookup(const int32_t* phases, int count, int no_blend, int* lo_out, int* hi_out,
                       float* blend_out, double x);
// 0.75 x previous + 0.25 x sample (the sample alone when previous <= 0); previous for a sample that
// is negative or not finite.
double pass_smooth(double previous, double sample);
// Seconds a pass may take: min(limit, (slack + extra) x min(fraction, 1)), non-positive parts as 0;
// 0 when limit or fraction is not positive or neither slack nor extra is.
double pass_budget(double slack, double extra, double limit, double fraction);
// Among indices below min(count, 32) whose bit is set in `mask`, the one with the smallest stamp
// (lowest on ties); -1 when none.
int slot_pick_oldest(uint32_t mask, const uint64_t* stamps, int count);
// The first index below min(count, 32) other than `exclude` not busy; else the one other than
// `exclude` with the smallest stamp; -1 when count is 0.
int slot_pick_free(int exclude, uint32_t busy_mask, const uint64_t* stamps, int count);
// Two five-value view keys: false when values 2..4 differ; else whether values 0 and 1 both match
// (inverted when `invert` is set).
bool view_key_match(int invert, const int32_t a[5], const int32_t b[5]);
