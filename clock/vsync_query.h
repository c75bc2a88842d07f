#pragma once
// Vsync-query fast path: replaces the game's vsync query routine (a loop that polls GPUSTAT and
// timer 1 until the counter variable moves) by a host sequence with the same register, stack and
// cycle effects. While the CD-ROM is loading it can also charge the cycles up to the next
// interrupt at once, for calls returning to listed sites.
//
// IMPORTANT: main thread only.
#include <cstddef>
#include <cstdint>

struct CpuContext;

constexpr uint32_t kVsyncSiteMax = 48;

struct VsyncSiteList {
  uint32_t sites[kVsyncSiteMax];
  uint32_t count;
  uint64_t hits;
  uint64_t cycles;
};

struct VsyncQueryHle {
  uint32_t func;  // routine address A; 0 = off
  uint32_t counter_addr;
  uint32_t gpustat_ptr_addr;
  uint32_t timer1_ptr_addr;
  uint32_t timer1_cache_addr;
  uint32_t enabled;
  uint32_t horizon_enabled;
  uint32_t extra_horizon_enabled;
  uint32_t horizon_any;
  VsyncSiteList horizon;
  VsyncSiteList extra;
  uint64_t calls, handled, fallback_mode, fallback_diagnostic, fallback_layout;
};
extern VsyncQueryHle g_vsync_query;

void vsync_query_configure(uint32_t func, uint32_t counter, uint32_t gpustat_ptr,
                           uint32_t timer1_ptr, uint32_t timer1_cache);
int vsync_query_set_horizon_any(int flag);  // returns the new value
void vsync_query_set_enabled(int flag);
void vsync_query_set_horizon_enabled(int flag);
void vsync_query_set_extra_horizon_enabled(int flag);
// Guest return addresses whose calls may take the horizon charge (zero and duplicates ignored,
// at most 48 each).
void vsync_skip_add_site(uint32_t ret_addr);
void vsync_skip_add_extra_site(uint32_t ret_addr);

// Offered each translated-code entry: when pc is the configured routine, runs the replacement.
// 1 when the call was served (ctx->pc holds the return address).
int vsync_query_enter(CpuContext* ctx, uint32_t pc);
int vsync_poll_skip(CpuContext* ctx, uint32_t func, uint32_t counter, uint32_t gpustat_ptr,
                    uint32_t timer1_ptr, uint32_t timer1_cache);

int vsync_query_stats_json(char* buf, size_t size);
// Sums over both site lists; either pointer may be null.
void vsync_skip_get_stats(uint64_t* hits, uint64_t* cycles);

// Back to power-on: off, lists empty, switches on, counters zero.
void vsync_query_reset();
