// Rollback costs on the built-in demo (boot ROM, headless, unpaced, through the program's own
// start-up), with the rollback layer bound from a frame hook the way a match binds it:
//   - per live tick: the `core` digest, the full set of parts, and the tick snapshot (the layer's
//     own telemetry: ms per save, bytes per snapshot);
//   - the memory the table holds at its default depth (40 snapshots; a pin shares their pages);
//   - the frames of a span played from a grid tick's snapshot, 8 and 24 frames, five times each,
//     alternately as live frames and as re-run frames, so that both meet the same load. A live
//     frame keeps the live books of a match (the tick digest, the snapshot schedule and save); a
//     re-run frame the re-run books (the tick digest and the finished frame's audit digest and
//     snapshot, `rb_rerun_books`, with the frame's one RAM read shared as in a match), inside an
//     episode whose sealed rows guess the peer's last inputs as a match's do.
//   rollback_bench [BOOT_ROM]
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "core/cpu_context.h"
#include "core/run_loop.h"
#include "host/frame_callback.h"
#include "host/startup.h"
#include "netplay/rb_digest.h"
#include "netplay/rb_episode.h"
#include "netplay/rb_host.h"
#include "netplay/rb_fixture.h"
#include "bench/bench_time.h"
#include "netplay/tvo/rb_session.h"
#include "netplay/tvo/snapshot_table.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kFirstFrame = 120;   // the demo is running by then
constexpr uint32_t kLiveTicks = 600;  // the table at its default depth by then
constexpr uint32_t kLoadTick = 560;
constexpr int kRepeats = 5;
const uint32_t kSpans[2] = {8, 24};

struct Bench {
  rb_test::Layer layer;
  int frame = 0;
  double core_ms = 0, parts_ms = 0;
  uint32_t digests = 0;
  uint64_t held_bytes = 0;
  uint32_t held_count = 0;
  // spans played from the snapshot: sample i plays span i / (2 kRepeats), as a re-run when odd
  int run = -1;  // -1 while the table fills
  uint32_t target = 0;
  Clock::time_point run_start, first_frame;
  bool first_seen = false;
  double frame_ms[2][2][kRepeats] = {};  // [span][re-run][repeat]: per frame, restore excluded
  double restore_ms[2][2][kRepeats] = {};
  // the first live frames: the whole frame as a match plays it (emulation, digest, snapshot)
  Clock::time_point last_live;
  bool live_seen = false;
  double live_ms = 0;
  uint32_t live_frames = 0;
  double prev_parts_ms = 0;  // the bench's own full parts set in the frame before
  bool failed = false;
} *g_bench;

uint32_t full_parts(CpuContext* zero) {
  RbDigestParts p;
  rb_digest_parts(zero, &p);
  SioDigestParts sio;
  rb_digest_sio_parts(&sio);
  return p.core ^ rb_digest_av() ^ rb_digest_cd() ^ rb_digest_ext() ^ rb_digest_spu() ^ rb_digest_mdec() ^
         sio.section[0];
}

// The tick digest a match takes of every tick it plays, live or re-run: the parts of a copy whose
// PC is zeroed.
uint32_t tick_digest(CpuContext* ctx) {
  CpuContext zero;
  rb_ctx_copy_zero_pc(&zero, ctx);
  RbDigestParts p;
  rb_digest_parts(&zero, &p);
  return p.core;
}

bool rerun_sample(int index) { return index % 2 == 1; }

// A re-run plays inside an episode's replay, as in a match: every seat's rows sealed over the span,
// the peers' real inputs up to kGuessed ticks before the target and guessed after it.
constexpr uint32_t kGuessed = 4;
void open_episode(uint32_t target) {
  RbSession* s = g_rb_session;
  const uint32_t epoch = (s->epoch + 8) & ~7u;
  const RbBeginRecord r{epoch, kLoadTick + 1, kLoadTick, target, -1, 1, 0, 0};
  tvo_engine_begin(s, &r);
  tvo_engine_open_window(s, kLoadTick, target);
  InputRecord rows[64] = {};
  const uint32_t n = target - kLoadTick + 1;
  for (int seat = 0; seat < 2; ++seat) {
    for (uint32_t k = 0; k < n; ++k) {
      rows[k] = InputRecord{};
      rows[k].tick = kLoadTick + k;
      rows[k].buttons = 0xFFFF;
      rows[k].present = 1;
      rows[k].predicted = seat == 1 && kLoadTick + k + kGuessed > target ? 1 : 0;
    }
    tvo_engine_apply_seal_rows(s, epoch, kLoadTick, target, seat, 0, rows, n);
  }
  tvo_engine_set_phase(s, kRbReplay);
}
int span_of(int index) { return index / (2 * kRepeats); }

// Starts sample `index` (or ends the bench): loads the grid tick and resumes from it.
void start_run(CpuContext* ctx, int index) {
  Bench& b = *g_bench;
  if (index >= 4 * kRepeats) return request_exit();
  b.run = index;
  b.target = kLoadTick + kSpans[span_of(index)];
  b.first_seen = false;
  // A re-run plays inside an episode's replay (every tick saved); a live span outside one, where
  // ticks at or below the replay's high-water mark are not saved again: each sample starts clean.
  if (rerun_sample(index)) open_episode(b.target);
  else tvo_engine_set_phase(g_rb_session, kRbIdle);
  g_rb.snap_high = 0;
  b.run_start = Clock::now();
  g_rb_session->callbacks.load_request(nullptr, kLoadTick);
  rb_snap_load(ctx);
  b.restore_ms[span_of(index)][rerun_sample(index)][(index / 2) % kRepeats] = ms_since(b.run_start);
  if (!g_rb.resume_pending) {
    b.failed = true;
    return request_exit();
  }
  b.frame = kFirstFrame + int(kLoadTick);
  flush_resume();  // does not return
  b.failed = true;
  request_exit();
}

void hook() {
  Bench& b = *g_bench;
  CpuContext* ctx = current_cpu_context();
  if (++b.frame < kFirstFrame || !ctx || b.failed) return;
  if (!rb_started() && b.run < 0 && !b.layer.start(ctx)) {
    b.failed = true;
    return request_exit();
  }
  const uint32_t tick = uint32_t(b.frame - kFirstFrame);
  b.layer.tick(tick);
  if (b.run >= 0) {
    // From the first frame after the restore to the target's: the frames' emulation and books.
    if (!b.first_seen) {
      b.first_seen = true;
      b.first_frame = Clock::now();
    }
    volatile uint32_t sink = 0;
    if (rerun_sample(b.run)) {
      rb_digest_memo_begin();
      sink = sink ^ tick_digest(ctx);
      rb_rerun_books(ctx, tick);
      rb_digest_memo_end();
    } else {
      sink = sink ^ tick_digest(ctx);
      rb_snap_schedule(tick);
      rb_snap_save_at(ctx, rb_true_next_pc());
    }
    if (tick < b.target) return;
    const uint32_t frames = kSpans[span_of(b.run)] - 1;
    b.frame_ms[span_of(b.run)][rerun_sample(b.run)][(b.run / 2) % kRepeats] = ms_since(b.first_frame) / frames;
    return start_run(ctx, b.run + 1);
  }
  // A live frame as a match plays it: from one frame's hook to the next, the emulation, the core
  // digest and the snapshot; the bench's own full parts set is left out.
  const Clock::time_point entry = Clock::now();
  if (b.live_seen) {
    b.live_ms += std::chrono::duration<double, std::milli>(entry - b.last_live).count() - b.prev_parts_ms;
    ++b.live_frames;
  }
  CpuContext zero;
  rb_ctx_copy_zero_pc(&zero, ctx);
  Clock::time_point t0 = Clock::now();
  volatile uint32_t sink = rb_digest(&zero);
  b.core_ms += ms_since(t0);
  t0 = Clock::now();
  sink = sink ^ full_parts(&zero);
  b.prev_parts_ms = ms_since(t0);
  b.parts_ms += b.prev_parts_ms;
  ++b.digests;
  rb_snap_schedule(tick);
  rb_snap_save_at(ctx, rb_true_next_pc());
  b.last_live = entry;
  b.live_seen = true;
  if (tick < kLiveTicks) return;
  b.held_count = snap_table_count(g_rb.table);
  b.held_bytes = snap_table_bytes(g_rb.table);
  if (!snap_table_has(g_rb.table, kLoadTick)) {
    std::fprintf(stderr, "rollback_bench: tick %u has no snapshot\n", kLoadTick);
    b.failed = true;
    return request_exit();
  }
  start_run(ctx, 0);
}

double mean(const double* v, int n) {
  double s = 0;
  for (int i = 0; i < n; ++i) s += v[i];
  return s / n;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string rom = argc > 1 && argv[1][0] ? argv[1] : std::string(CORVAEL_BOOT_ROM_PATH);
  std::vector<std::string> args = {argv[0], "--headless", "--fast", "--bios", rom};
  std::vector<char*> av;
  for (std::string& a : args) av.push_back(a.data());
  av.push_back(nullptr);
  Bench bench;
  g_bench = &bench;
  host_register_frame_hook(hook);
  const int status = host_main(int(args.size()), av.data());
  const uint32_t saves = g_rb.tele_count;
  const double save_ms = saves ? g_rb.tele_ms_total / saves : 0;
  const double bytes = saves ? double(g_rb.tele_bytes_total) / saves : 0;
  bench.layer.stop();
  if (status != 0 || bench.failed || bench.run < 4 * kRepeats - 1 || !bench.digests || !saves) {
    std::fprintf(stderr, "rollback_bench: the run failed (status %d)\n", status);
    return 1;
  }
  std::printf("rollback_bench: live core digest %.3f ms, full parts set %.3f ms (%u ticks)\n",
              bench.core_ms / bench.digests, bench.parts_ms / bench.digests, bench.digests);
  std::printf("rollback_bench: snapshot save %.3f ms, %.0f bytes per snapshot (%u saves)\n", save_ms, bytes, saves);
  std::printf("rollback_bench: table holds %u snapshots (depth %u), %.1f MiB with its find buffer (a pin holds its "
              "pages; %.1f MiB unshared)\n",
              bench.held_count, kRbSnapDepth, double(bench.held_bytes) / (1 << 20),
              bench.held_count * bytes / (1 << 20));
  const double live = bench.live_frames ? bench.live_ms / bench.live_frames : 0;
  std::printf("rollback_bench: live frame %.3f ms (emulation, core digest and snapshot; %u frames)\n", live,
              bench.live_frames);
  for (int s = 0; s < 2; ++s) {
    const double l = mean(bench.frame_ms[s][0], kRepeats), r = mean(bench.frame_ms[s][1], kRepeats);
    std::printf("rollback_bench: span of %u frames from tick %u, %d of each interleaved: live frame %.3f ms, re-run "
                "frame %.3f ms = %.2f live frames (restore %.2f ms)\n",
                kSpans[s], kLoadTick, kRepeats, l, r, l > 0 ? r / l : 0, mean(bench.restore_ms[s][1], kRepeats));
  }
  return 0;
}
