// The netplay slot table and the rollback state every safe point tests (see core/netplay_slots.h).
#include "core/netplay_slots.h"

RbSession* g_rb_session = nullptr;
int g_rb_selfcheck_state = 0;

namespace {
constexpr int32_t kNoMatch = 0;
KnetSession* const kNoSession = nullptr;
constexpr bool kNothingPending = false;
}  // namespace

NetplaySlots g_netplay_slots = {&kNoMatch,         &kNoSession,       &kNothingPending, &kNothingPending,
                                &kNothingPending, &kNothingPending, nullptr,          nullptr,
                                nullptr,          nullptr};

// ---- the calls: out of line, so that each call site stays the plain call it was ----------------------

void netplay_safe_point_step(CpuContext* ctx, uint32_t pc) {
  if (auto f = g_netplay_slots.safe_point_step) f(ctx, pc);
}

uint32_t rollback_recover_null_pc(CpuContext* ctx) {
  auto f = g_netplay_slots.recover_null_pc;
  return f ? f(ctx) : 0;
}

void netplay_poll() {
  if (auto f = g_netplay_slots.poll) f();
}

void netplay_selfcheck_block_edge(CpuContext* ctx, uint32_t pc) {
  if (auto f = g_netplay_slots.selfcheck_block_edge) f(ctx, pc);
}
