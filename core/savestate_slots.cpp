// The save-state slot table and the mounted disc's number (see core/savestate_slots.h).
#include "core/savestate_slots.h"

int32_t g_savestate_disc_suffix = 0;

namespace {
constexpr int kNoSlot = -1;
constexpr int kSettingsRead = 1;
constexpr bool kOff = false;
}  // namespace

// Until the layer fills the table: no request, rewind off (its settings count as read).
SavestateSlots g_savestate_slots = {&kNoSlot, &kNoSlot, &kSettingsRead, &kOff, &kOff, nullptr, nullptr, nullptr};

// ---- the calls: out of line, so that each call site stays the plain call it was ----------------------

void savestate_run_requests(CpuContext* ctx, uint32_t hint) {
  if (auto f = g_savestate_slots.run_requests) f(ctx, hint);
}

void rewind_safe_point_step(CpuContext* ctx, uint32_t hint) {
  if (auto f = g_savestate_slots.rewind_step) f(ctx, hint);
}

void savestate_run_deferred_save(CpuContext* ctx) {
  if (auto f = g_savestate_slots.run_deferred_save) f(ctx);
}
