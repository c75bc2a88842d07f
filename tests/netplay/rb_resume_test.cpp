// Resuming a tick snapshot on the real machine: the demo disc on the boot ROM through the real
// start-up (headless, so both pads stay released), with the rollback layer bound from a frame hook
// that counts ticks, digests each one and lets the layer keep its snapshots. At T + 24 the tick-T
// snapshot is loaded and the guest resumed from it; replaying the 24 ticks must reach the digests
// recorded live, and the loaded state must equal the one just simulated for T.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "core/cpu_context.h"
#include "core/run_loop.h"
#include "host/frame_callback.h"
#include "netplay/rb_digest.h"
#include "netplay/rb_host.h"
#include "netplay/tvo/snapshot_table.h"
#include "rb_fixture.h"
#include "savestate/demo_session.h"

namespace {

constexpr int kFirstFrame = 120;  // the demo is running by then
constexpr uint32_t kReplay = 24;

struct TickDigest {
  uint32_t core, av;
  bool operator==(const TickDigest&) const = default;
};

struct ResumeRun {
  int frame = 0;
  rb_test::Layer layer;
  std::map<uint32_t, TickDigest> live, replayed;
  uint32_t load_tick = 0;  // 0 until chosen
  uint32_t fin = 0;        // the load tick's final digest as a replay records it: with the guest's PC
  bool loaded = false;
  bool resumed_ok = false;
} *g_run;

TickDigest digest_now(CpuContext* ctx) {
  CpuContext zero;
  rb_ctx_copy_zero_pc(&zero, ctx);
  return TickDigest{rb_digest(&zero), rb_digest_av()};
}

void hook() {
  ResumeRun& r = *g_run;
  CpuContext* ctx = current_cpu_context();
  if (++r.frame < kFirstFrame || !ctx) return;
  if (!rb_started() && !r.loaded) {
    if (!r.layer.start(ctx)) return request_exit();
  }
  const uint32_t tick = uint32_t(r.frame - kFirstFrame);
  r.layer.tick(tick);
  const TickDigest d = digest_now(ctx);
  if (r.loaded) {
    r.replayed[tick] = d;
    if (tick == r.load_tick + kReplay) request_exit();
    return;
  }
  r.live[tick] = d;
  rb_snap_schedule(tick);
  rb_snap_save_at(ctx, rb_true_next_pc());
  // The load point: the first grid tick past 32 (its snapshot taken right at the frame edge).
  if (!r.load_tick && tick >= 32 && tick % 16 == 0 && !g_rb.save_pending && snap_table_has(g_rb.table, tick))
    r.load_tick = tick;
  if (r.load_tick == tick) {
    CpuContext copy = *ctx;
    if (!rb_resume_pc_ok(copy.pc, false)) copy.pc = rb_sticky_pc();
    r.fin = rb_digest(&copy);
  }
  if (!r.load_tick || tick != r.load_tick + kReplay) {
    if (tick > 400) request_exit();  // no load point came
    return;
  }
  // As the episode step would: the state just simulated for the load tick, then the load.
  g_rb.fin_valid = true;
  g_rb.fin_tick = r.load_tick;
  g_rb.fin_core = r.fin;
  g_rb_session->callbacks.load_request(nullptr, r.load_tick);
  rb_snap_load(ctx);
  if (!g_rb.resume_pending) return request_exit();
  r.loaded = true;
  r.frame = kFirstFrame + int(r.load_tick);
  r.replayed[r.load_tick] = digest_now(ctx);
  flush_resume();  // does not return
  request_exit();
}

TEST(RollbackResume, TickSnapshotReplaysToTheLiveDigests) {
  corvael_test::TempDir dir;
  ResumeRun run;
  g_run = &run;
  host_register_frame_hook(hook);
  std::vector<std::string> args = corvael_test::demo_session_args(dir);
  testing::internal::CaptureStderr();
  const int status = corvael_test::run_host_main(args);
  const std::string err = testing::internal::GetCapturedStderr();
  run.layer.stop();
  ASSERT_EQ(status, 0);
  ASSERT_NE(run.load_tick, 0u) << "no grid tick was saved at its frame edge" << err.substr(0, 3000);
  ASSERT_TRUE(run.loaded) << err.substr(err.size() > 4000 ? err.size() - 4000 : 0);
  EXPECT_NE(err.find("corvael: rb flush_resume pc=0x"), std::string::npos);
  EXPECT_EQ(err.find("SNAP-STALE"), std::string::npos) << err.substr(err.find("SNAP-STALE"), 300);
  EXPECT_EQ(err.find("PIN-SKEW"), std::string::npos);
  EXPECT_EQ(run.replayed[run.load_tick], run.live[run.load_tick]) << "the loaded state";
  for (uint32_t t = run.load_tick + 1; t <= run.load_tick + kReplay; ++t) {
    ASSERT_EQ(run.replayed.count(t), 1u) << "tick " << t << " was not replayed";
    EXPECT_EQ(run.replayed[t], run.live[t]) << "tick " << t;
  }
}

}  // namespace
