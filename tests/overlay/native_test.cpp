// Native execution on the real bus, DMA and interpreter: a guest program calls a function that a
// host load placed at 0x80100000 (addiu v0, a0, 7 ; jr ra ; nop) and a shard of the cache holds
// native code for it. The offers of the interpreter run that code while the bytes match, send
// the function back to the interpreter when a byte or a DMA load changes them, and the shadow
// comparison runs both and keeps the interpreted result.
#include <gtest/gtest.h>

#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <string>

#include "clock/dma.h"
#include "core/bus.h"
#include "core/cpu_context.h"
#include "core/fatal.h"
#include "core/function_entry.h"
#include "core/guest_runner.h"
#include "core/hash.h"
#include "core/shadow_trace.h"
#include "debug/server.h"
#include "framegen/render_pass_runner.h"
#include "overlay/host_table.h"
#include "overlay/native_exec.h"
#include "overlay/overlay_hooks.h"
#include "overlay/overlay_worker.h"
#include "overlay/shard_cache.h"
#include "overlay/shard_loader.h"
#include "overlay/shard_support.h"
#include "support/test_support.h"

#include <fcntl.h>
#include <unistd.h>

using corvael_test::TempDir;

namespace {

constexpr uint32_t kOverlay[3] = {0x24820007, 0x03E00008, 0x00000000};
// The native form of the overlay function: v0 = a0 + 7, return through ra.
const char* kExactBody = "ctx[2] = ctx[4] + 7u; ctx[32] = 0;";

class NativeExec : public ::testing::Test {
 protected:
  void SetUp() override {
    shard_loader_reset();
    native_exec_reset();
    guest_machine_reset(&ctx);
    std::string error;
    ASSERT_TRUE(guest_load_exe(&ctx, corvael_test::guest_path("overlay_load.exe"), &run, &error)) << error;
    set_game_entered(1);
    ASSERT_EQ(dma_inject_cdrom_block(0x100000, reinterpret_cast<const uint8_t*>(kOverlay), 12, -1), 1);
  }
  void TearDown() override {
    native_exec_reset();
    shard_loader_reset();
    // (The cache index only grows in a run: a test's libraries must not answer for the next's.)
    shard_cache().index.clear();
  }
  // A cache with one shard for the overlay function, then the start-up of the layer.
  void install(const std::string& body) {
    const std::string root = dir.file(cache_name);
    set_shard_cache_location(root.c_str(), "NATIVE", 0x77);
    const std::string build = shard_build_dir("gcc");
    ASSERT_EQ(std::system(("mkdir -p '" + build + "'").c_str()), 0);
    TestShard shard;
    shard.functions = {0x80100000};
    shard.bodies = {body};
    const std::string so = build + "/00100000_00000001.so";
    std::string error;
    ASSERT_TRUE(build_test_shard(so, shard, &error)) << error;
    ASSERT_TRUE(corvael_test::write_file(shard_side_path(so, ".ranges"),
                                         test_manifest({{0x80100000, crc32_buffer(kOverlay, 12), {{0x80100000, 12}}}})));
    read_overlay_options(root.c_str(), "NATIVE", 0x77);
  }
  // The next start over the same cache.
  void restart() {
    shard_loader_reset();
    native_exec_reset();
    read_overlay_options(dir.file(cache_name).c_str(), "NATIVE", 0x77);
  }
  int offer() {
    CpuContext c{};
    c.gpr[4] = 1;
    c.gpr[31] = 0x80010000;
    return native_overlay_dispatch(&c, 0x80100000);
  }
  CpuContext ctx{};
  GuestRun run;
  TempDir dir;
  std::string cache_name = "cache";
};

TEST_F(NativeExec, GuestCallsRunNativelyAndChangedBytesGoBackToTheInterpreter) {
  install(kExactBody);
  guest_run(&ctx, &run);
  EXPECT_EQ(guest_mailbox(0), 12u);
  EXPECT_EQ(guest_mailbox(1), 202u);
  EXPECT_EQ(guest_mailbox(2), 211u);
  NativeExecStats s = native_exec_stats_snapshot();
  EXPECT_EQ(s.calls_total, 2u);  // both calls of the loaded function
  ASSERT_EQ(loaded_native_entry_count(), 1u);
  EXPECT_EQ(overlay_valid_entry_count(), 1);

  // One changed byte by a CPU store: refused, stale; the old byte back: live again.
  bus_write8(0x80100008, 0x01);
  EXPECT_EQ(offer(), 0);
  EXPECT_EQ(loaded_native_entry(0)->state, 1u);
  EXPECT_EQ(overlay_valid_entry_count(), 0);
  bus_write8(0x80100008, 0x00);
  EXPECT_EQ(offer(), 1);
  EXPECT_EQ(loaded_native_entry(0)->state, 0u);
  EXPECT_EQ(overlay_valid_entry_count(), 1);
  s = native_exec_stats_snapshot();
  EXPECT_EQ(s.calls_total, 3u);
  EXPECT_EQ(s.live_to_stale, 1u);
  EXPECT_EQ(s.stale_to_live, 1u);

  // Code replaced by CD-ROM DMA is never run stale; the same bytes loaded again run.
  const uint32_t other[3] = {0x24820009, 0x03E00008, 0x00000000};
  ASSERT_EQ(dma_inject_cdrom_block(0x100000, reinterpret_cast<const uint8_t*>(other), 12, -1), 1);
  EXPECT_EQ(offer(), 0);
  EXPECT_EQ(loaded_native_entry(0)->state, 1u);
  ASSERT_EQ(dma_inject_cdrom_block(0x100000, reinterpret_cast<const uint8_t*>(kOverlay), 12, -1), 1);
  EXPECT_EQ(offer(), 1);

  // The block list and the native switch refuse a valid entry.
  EXPECT_EQ(add_native_block_entry(0x80100000), 1);
  EXPECT_EQ(add_native_block_entry(0xA0100000), 1);  // the same physical address
  EXPECT_EQ(offer(), 0);
  EXPECT_EQ(get_native_block_hits(), 1u);
  clear_native_block_list();
  set_native_exec_enabled(false);
  EXPECT_EQ(offer(), 0);
  set_native_exec_enabled(true);
  EXPECT_EQ(native_exec_stats_snapshot().would_run, 2u);

  char ring[512];
  const size_t n = native_ring_json(ring, sizeof ring);
  EXPECT_LT(n, sizeof ring);
  EXPECT_EQ(std::string(ring).substr(0, 30), "{\"native_exec\":1,\"calls_total\"");
  EXPECT_EQ(std::string(ring).substr(n - 2), "]}");

  // Small buffers: never written past their end, always terminated.
  for (size_t size : {size_t(1), size_t(2), size_t(3), size_t(40), size_t(120), size_t(200), size_t(300)}) {
    using Dump = size_t (*)(char*, size_t);
    auto for_entry = [](char* b, size_t n) { return native_entries_for_json(0x80100000, b, n); };
    auto candidates = [](char* b, size_t n) { return native_candidates_json(0x80100000, b, n); };
    for (Dump dump : {Dump(native_ring_json), Dump(native_entries_json), Dump(overlay_shadow_dump_json),
                      Dump(overlay_shadow_detail_json), Dump(for_entry), Dump(candidates)}) {
      std::string buf(size + 16, '#');
      const size_t len = dump(buf.data(), size);
      EXPECT_LT(len, size) << size;
      EXPECT_EQ(buf[len], '\0') << size;
      EXPECT_EQ(buf.substr(size), std::string(16, '#')) << size;
    }
  }
}

// The occupancy word names the live native code and goes to 0 when it is stale; the write watch
// marks the words stored into native code pages and forgets them at the first store after a
// validation armed it.
TEST_F(NativeExec, TheOccupancyWordAndTheWriteWatchFollowTheLiveCode) {
  uint8_t flag = 0xFF;
  EXPECT_EQ(overlay_occupancy_crc(0x80100000, &flag), 0u) << "nothing loaded";
  install(kExactBody);
  guest_run(&ctx, &run);
  ASSERT_EQ(overlay_valid_entry_count(), 1);
  const uint32_t live = overlay_occupancy_crc(0x80100000, &flag);
  EXPECT_NE(live, 0u);
  EXPECT_EQ(flag, 0u);
  // Interpreted blocks entered while the code is live (a second run: the first loaded the shard
  // at its first offer) carry the word in the statistics.
  guest_run(&ctx, &run);
  debug_dispatch_line(R"({"cmd":"dirty_ram_stats"})");
  char occ[40];
  std::snprintf(occ, sizeof occ, "\"occ_crc\":\"0x%08X\"", live);
  EXPECT_NE(std::string(debug_last_reply()).find(occ), std::string::npos) << debug_last_reply();

  bus_write32(0x8010000C, 0x1234);  // past the function, in its page
  bus_write8(0x80100008, 0x01);
  EXPECT_TRUE(write_watch_marked(0x10000C));
  EXPECT_TRUE(write_watch_marked(0x100008));
  EXPECT_FALSE(write_watch_marked(0x100004));
  EXPECT_EQ(offer(), 0);  // the validation arms the watch
  EXPECT_EQ(write_watch_counter(), -1);
  EXPECT_EQ(overlay_occupancy_crc(0, nullptr), 0u) << "the only entry is stale";

  bus_write8(0x80100008, 0x00);
  EXPECT_EQ(write_watch_counter(), 1);
  EXPECT_FALSE(write_watch_marked(0x10000C)) << "cleared by the first store after the validation";
  EXPECT_TRUE(write_watch_marked(0x100008));
  EXPECT_EQ(offer(), 1);
  EXPECT_EQ(overlay_occupancy_crc(0, nullptr), live) << "the same live code gives the same word";
}

TEST_F(NativeExec, OffersOutsideTheSegmentsAndWithoutCodeAreRefused) {
  install(kExactBody);
  CpuContext c{};
  EXPECT_EQ(native_overlay_dispatch(&c, 0xC0100000), 0);
  EXPECT_EQ(native_overlay_dispatch(&c, 0x20100000), 0);
  // The kseg1 form of a kseg0 entry is not served by it.
  EXPECT_EQ(native_overlay_dispatch(&c, 0xA0100000), 0);
  EXPECT_EQ(native_exec_stats_snapshot().segment_alias_interp, 1u);
  EXPECT_EQ(native_exec_stats_snapshot().calls_total, 0u);
}

TEST_F(NativeExec, ShadowComparisonKeepsTheInterpretedResultAndMarksADivergence) {
  install("ctx[2] = ctx[4] + 8u; ctx[32] = 0;");  // one more than the guest code
  set_overlay_diff_mode(true);
  guest_run(&ctx, &run);
  EXPECT_EQ(guest_mailbox(0), 12u);  // the interpreted result, not 13
  EXPECT_EQ(guest_mailbox(2), 211u);
  const NativeExecStats s = native_exec_stats_snapshot();
  EXPECT_EQ(s.shadow_calls, 1u);  // the second call finds the entry marked and interprets it
  EXPECT_EQ(s.divergences, 1u);
  EXPECT_EQ(s.calls_total, 0u);
  EXPECT_EQ(s.divergence_addr, 0x80100000u);
  ASSERT_EQ(shadow_divergence_count(), 1u);
  ShadowDivergenceRecord d{};
  ASSERT_TRUE(shadow_divergence(0, &d));
  EXPECT_EQ(d.kind, 2);
  EXPECT_EQ(d.reg, 2);
  EXPECT_EQ(d.reg_native, 13u);
  EXPECT_EQ(d.reg_interp, 12u);
  EXPECT_GT(d.cycle_interp, 0u);
  EXPECT_EQ(loaded_native_entry(0)->device_touch, 1u);
  EXPECT_EQ(loaded_native_entry(0)->diff_passes, 0u);
  char dump[1024];
  const size_t n = overlay_shadow_dump_json(dump, sizeof dump);
  EXPECT_NE(std::string(dump, n).find("\"kind\":2,\"index\":2,\"reg\":2"), std::string::npos);
  // The function touches no device: the trace is empty and fully consumed.
  EXPECT_NE(std::string(dump, n).find("\"trace_ops\":0,\"replay_ops\":0,\"trace_kind\":0"), std::string::npos);
  // The first divergence names only the register that differs.
  const size_t m = overlay_shadow_detail_json(dump, sizeof dump);
  EXPECT_EQ(std::string(dump, m),
            "{\"captured\":1,\"addr\":\"0x80100000\",\"regs\":[{\"r\":2,\"name\":\"v0\",\"native\":\"0x0000000D\","
            "\"interp\":\"0x0000000C\"}],\"hi\":{\"native\":\"0x00000000\",\"interp\":\"0x00000000\"},"
            "\"lo\":{\"native\":\"0x00000000\",\"interp\":\"0x00000000\"}}");
}

// With the comparison on, an entry's first calls are compared in full and run interpreted; once
// verified it runs natively, and one call in native_sample_every() is compared again.
TEST_F(NativeExec, EntriesAreComparedInFullThenRunNativelyWithOneCallInAFewHundredCompared) {
  // The guest function's three cycles charged as well (the generator's code charges them).
  install(std::string("{ extern struct { unsigned long long base; } g_sched; g_sched.base += 3; } ") + kExactBody);
  set_overlay_diff_mode(true);
  auto call = [&] {
    CpuContext c = ctx;
    c.gpr[4] = 1;
    c.gpr[31] = 0x80010000;
    c.ld_prev = 32;  // no load retired last, as the interpreter leaves it (the native body keeps it)
    EXPECT_EQ(native_overlay_dispatch(&c, 0x80100000), 1);
    EXPECT_EQ(c.gpr[2], 8u);
  };
  const uint32_t passes = native_trust_passes(), every = native_sample_every();
  ASSERT_GT(passes, 0u);
  ASSERT_GT(every, 2u);
  for (uint32_t i = 0; i < passes; ++i) call();
  NativeExecStats s = native_exec_stats_snapshot();
  EXPECT_EQ(s.shadow_calls, passes);
  EXPECT_EQ(s.shadow_skipped, 0u);
  EXPECT_EQ(s.calls_total, 0u) << "compared calls keep the interpreted result";
  EXPECT_EQ(s.verified, 1u);
  // Verified: native, until the sample's call.
  for (uint32_t i = 0; i + 1 < every; ++i) call();
  s = native_exec_stats_snapshot();
  EXPECT_EQ(s.calls_total, every - 1);
  EXPECT_EQ(s.shadow_calls, passes);
  call();
  s = native_exec_stats_snapshot();
  EXPECT_EQ(s.shadow_calls, passes + 1);
  EXPECT_EQ(s.shadow_sampled, 1u);
  EXPECT_EQ(s.calls_total, every - 1);
  EXPECT_EQ(s.divergences, 0u);
  for (uint32_t i = 0; i < every; ++i) call();
  s = native_exec_stats_snapshot();
  EXPECT_EQ(s.shadow_sampled, 2u);
  EXPECT_EQ(s.calls_total, 2 * every - 2);
  char dump[1024];
  const std::string text(dump, overlay_shadow_dump_json(dump, sizeof dump));
  char counts[160];
  std::snprintf(counts, sizeof counts, "\"compared\":%u,\"sampled\":2,\"verified\":1,\"native_calls\":%u,", passes + 2,
                2 * every - 2);
  EXPECT_NE(text.find(counts), std::string::npos) << text;
  // A restricting address compares its entry at every call.
  set_overlay_diff_addr(0x80100000);
  call();
  EXPECT_EQ(native_exec_stats_snapshot().shadow_calls, passes + 3);
  EXPECT_EQ(native_exec_stats_snapshot().calls_total, 2 * every - 2);
  set_overlay_diff_mode(false);
}

// Native code that stores a word the guest code does not: the comparison finds the first RAM word
// the two runs left different, names the entry on the terminal, keeps the interpreted RAM, and
// the next start leaves the entry to the interpreter.
TEST_F(NativeExec, AStoreTheGuestCodeDoesNotMakeIsARamDivergenceSetAsideForTheNextStart) {
  char body[256];
  std::snprintf(body, sizeof body, "((void (*)(uint32_t, uint32_t)) * (void**)((char*)ctx + %u))(0x80050010u, 9u); %s",
                unsigned(offsetof(CpuContext, write32)), kExactBody);
  install(body);
  bus_write32(0x80050010, 0x1234);
  set_overlay_diff_mode(true);
  testing::internal::CaptureStderr();
  guest_run(&ctx, &run);
  const std::string err = testing::internal::GetCapturedStderr();
  set_overlay_diff_mode(false);
  EXPECT_EQ(guest_mailbox(0), 12u);
  EXPECT_EQ(bus_read32(0x80050010), 0x1234u) << "the interpreted RAM";
  ASSERT_EQ(shadow_divergence_count(), 1u);
  ShadowDivergenceRecord d{};
  ASSERT_TRUE(shadow_divergence(0, &d));
  EXPECT_EQ(d.kind, 17);
  EXPECT_EQ(d.ram_off, 0x50010);
  EXPECT_EQ(d.ram_native, 9u);
  EXPECT_EQ(d.ram_interp, 0x1234u);
  EXPECT_NE(err.find("native code: entry 0x80100000 disabled for this run: its native run differs from the "
                     "interpreter's (RAM word: the word at 0x00050010 0x00000009 native, 0x00001234 interpreted)"),
            std::string::npos)
      << err;
  char dump[2048];
  const std::string text(dump, overlay_shadow_dump_json(dump, sizeof dump));
  EXPECT_NE(text.find("\"ram_off\":327696,\"ram_native\":\"0x00000009\",\"ram_interp\":\"0x00001234\""),
            std::string::npos)
      << text;
  // The next start: the entry stays interpreted, with the interpreter's results.
  restart();
  guest_machine_reset(&ctx);
  std::string error;
  ASSERT_TRUE(guest_load_exe(&ctx, corvael_test::guest_path("overlay_load.exe"), &run, &error)) << error;
  ASSERT_EQ(dma_inject_cdrom_block(0x100000, reinterpret_cast<const uint8_t*>(kOverlay), 12, -1), 1);
  bus_write32(0x80050010, 0x1234);
  guest_run(&ctx, &run);
  EXPECT_EQ(guest_mailbox(0), 12u);
  EXPECT_EQ(guest_mailbox(2), 211u);
  EXPECT_EQ(bus_read32(0x80050010), 0x1234u);
  EXPECT_EQ(native_exec_stats_snapshot().calls_total, 0u);
}

// Ctrl-C and SIGTERM end the program in the exit signals' handler: the comparison's summary line
// is written from there, as the normal end prints it.
TEST_F(NativeExec, TheComparisonSummaryIsWrittenOnTheExitSignals) {
  char line[512];
  EXPECT_EQ(native_shadow_summary(line, sizeof line), 0u) << "nothing compared yet";
  EXPECT_STREQ(line, "");
  install("ctx[2] = ctx[4] + 8u; ctx[32] = 0;");
  set_overlay_diff_mode(true);
  guest_run(&ctx, &run);
  const std::string summary =
      "native code: shadow comparison: 1 compared (0 of them samples of verified entries), 0 skipped (an interrupt "
      "or a device trace the comparison cannot replay), 1 divergences, 1 entries disabled; 0 entries verified "
      "(native, one call in " + std::to_string(native_sample_every()) + " compared), 0 unverified (interpreted "
      "until " + std::to_string(native_trust_passes()) + " compares pass); 0 native calls";
  EXPECT_EQ(std::string(line, native_shadow_summary(line, sizeof line)), summary);
  EXPECT_EQ(native_shadow_summary(line, 40), 39u) << "cut to the buffer";
  for (int sig : {SIGINT, SIGTERM}) {
    const std::string out = dir.file("stdout-" + std::to_string(sig));
    EXPECT_EXIT(
        {
          const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
          if (fd < 0 || dup2(fd, 1) < 0 || chdir(dir.path().c_str()) != 0) std::_Exit(3);
          install_crash_handlers();
          set_exit_signal_hook([] {
            char text[512];
            size_t n = native_shadow_summary(text, sizeof text - 1);
            text[n++] = '\n';
            if (write(1, text, n) < 0) std::_Exit(4);
          });
          raise(sig);
          std::_Exit(5);
        },
        ::testing::ExitedWithCode(0), "");
    EXPECT_EQ(corvael_test::read_text(out), summary + "\n") << sig;
  }
}

TEST_F(NativeExec, ProbeRecordsHowAnOfferInsideAFunctionEnded) {
  install(kExactBody);
  EXPECT_EQ(offer(), 1);  // the library is loaded by the first offer
  arm_native_probe(0x80100004);
  NativeProbe p = get_native_probe();
  EXPECT_EQ(p.address, 0x00100004u);
  EXPECT_EQ(p.entry, -2);
  EXPECT_EQ(p.outcome, -1);
  CpuContext c{};
  c.gpr[31] = 0x80010000;
  EXPECT_EQ(native_overlay_dispatch(&c, 0x80100004), 1);  // resumes inside the function
  p = get_native_probe();
  EXPECT_EQ(p.hits, 1u);
  EXPECT_EQ(p.entry, 0);
  EXPECT_EQ(p.entry_address, 0x80100000u);
  EXPECT_EQ(p.range_count, 1);
  EXPECT_EQ(p.containing, 1u);
  EXPECT_EQ(p.valid, 1);
  EXPECT_EQ(p.outcome, 2);
  // The native switch off, or a comparison due: refused.
  set_native_exec_enabled(false);
  EXPECT_EQ(native_overlay_dispatch(&c, 0x80100004), 0);
  EXPECT_EQ(get_native_probe().outcome, 4);
  set_native_exec_enabled(true);
  set_overlay_diff_mode(true);
  EXPECT_EQ(native_overlay_dispatch(&c, 0x80100004), 0);  // a comparison would be due
  EXPECT_EQ(get_native_probe().outcome, 5);
  set_overlay_diff_mode(false);
  // A changed byte: the resolution finds no valid entry.
  bus_write8(0x80100008, 0x01);
  EXPECT_EQ(native_overlay_dispatch(&c, 0x80100004), 0);
  p = get_native_probe();
  EXPECT_EQ(p.entry, -1);
  EXPECT_EQ(p.valid, -1);
  EXPECT_EQ(p.outcome, 0);
  EXPECT_EQ(p.containing, 1u);
  // An address no entry contains.
  arm_native_probe(0x80100100);
  EXPECT_EQ(native_overlay_dispatch(&c, 0x80100100), 0);
  p = get_native_probe();
  EXPECT_EQ(p.entry, -1);
  EXPECT_EQ(p.range_count, -1);
  EXPECT_EQ(p.outcome, 0);
  EXPECT_EQ(p.containing, 0u);
}

TEST_F(NativeExec, CandidatesAndEntriesOfAnAddress) {
  install(kExactBody);
  EXPECT_EQ(offer(), 1);
  char text[2048];
  native_candidates_json(0x80100000, text, sizeof text);
  const std::string c = text;
  EXPECT_NE(c.find("\"file\":\"00100000_00000001.so\",\"funcs\":1"), std::string::npos) << c;
  EXPECT_NE(c.find("\"match\":1,\"contains\":1}"), std::string::npos) << c;
  native_entries_for_json(0xA0100000, text, sizeof text);  // any segment form of the address
  EXPECT_EQ(std::string(text).substr(0, 58), "[{\"index\":0,\"addr\":\"0x80100000\",\"seg\":\"0x80000000\",\"state\"");
  native_entries_for_json(0x80100004, text, sizeof text);
  EXPECT_STREQ(text, "[]");
}

TEST_F(NativeExec, RegisterLogKeepsEachNativeCallsRegisters) {
  setenv("PSX_OVERLAY_FP_LOG", "1", 1);
  native_exec_reset();
  install(kExactBody);
  guest_run(&ctx, &run);
  unsetenv("PSX_OVERLAY_FP_LOG");
  const std::string path = dir.file("fp.json");
  EXPECT_EQ(write_native_fp_log(path.c_str()), 2);
  const std::string text = corvael_test::read_text(path);
  EXPECT_EQ(text.substr(0, 18), "[{\"seq\":1,\"cycle\":");
  EXPECT_NE(text.find("\"addr\":\"0x00100000\""), std::string::npos);
  EXPECT_NE(text.find("},\n{\"seq\":2,"), std::string::npos);
  EXPECT_EQ(text.substr(text.size() - 3), "}]\n");
  EXPECT_EQ(write_native_fp_log(dir.file("missing/fp.json").c_str()), -1);
}

// The device trace through the real bus: a recorded read and write, then replays that match,
// read something else, write another value or run past the end.
TEST_F(NativeExec, DeviceTraceAnswersReadsAndChecksWrites) {
  bus_write32(0x1F801128, 0x1234);  // timer 2 target
  ASSERT_TRUE(shadow_trace_record_begin());
  EXPECT_FALSE(shadow_trace_record_begin());
  const uint32_t counter = bus_read32(0x1F801120);
  bus_write32(0x1F801128, 0x55);
  uint32_t ops = 0;
  bool interrupted = true;
  ASSERT_TRUE(shadow_trace_record_end(&ops, &interrupted));
  EXPECT_EQ(ops, 2u);
  EXPECT_FALSE(interrupted);
  EXPECT_EQ(bus_read32(0x1F801128), 0x55u);
  struct Case {
    const char* name;
    uint32_t read_addr, write_value;
    bool extra;
    bool ok;
    int32_t kind;
  } cases[] = {
      {"same", 0x1F801120, 0x55, false, true, 0},
      {"other read", 0x1F801124, 0x55, false, false, 1},
      {"other value", 0x1F801120, 0x56, false, false, 3},
      {"past the end", 0x1F801120, 0x55, true, false, 0},
  };
  for (const Case& k : cases) {
    bus_write32(0x1F801128, 0x99);
    ASSERT_TRUE(shadow_trace_replay_begin()) << k.name;
    const uint32_t v = bus_read32(k.read_addr);
    bus_write32(0x1F801128, k.write_value);
    if (k.extra) bus_read32(0x1F801120);
    ShadowReplayResult r{};
    EXPECT_EQ(shadow_trace_replay_end(&r), k.ok) << k.name;
    EXPECT_EQ(r.kind, k.kind) << k.name;
    EXPECT_EQ(r.overrun, k.extra) << k.name;
    if (k.kind != 1) {
      EXPECT_EQ(v, counter) << k.name;
    }
    if (k.kind == 3) {
      EXPECT_EQ(r.expected, 0x55u);
      EXPECT_EQ(r.actual, 0x56u);
    }
    EXPECT_EQ(bus_read32(0x1F801128), 0x99u) << k.name;  // no replayed write reached the timer
  }
  // A write where the trace has a read: kind 2.
  ASSERT_TRUE(shadow_trace_replay_begin());
  bus_write32(0x1F801120, 0);
  ShadowReplayResult r{};
  EXPECT_FALSE(shadow_trace_replay_end(&r));
  EXPECT_EQ(r.kind, 2);
  EXPECT_EQ(r.address, 0x1F801120u);
}

TEST(NativeIrqChecks, SuppressionRateLimitAndNothingPending) {
  native_exec_reset();
  CpuContext c{};
  // Nothing pending in I_STAT & I_MASK after a reset of the machine.
  guest_machine_reset(&c);
  struct Case {
    bool suppress;
    uint32_t limit;
    uint64_t supp, none;
  } cases[] = {{false, 0, 0, 6}, {true, 0, 6, 0}, {true, 3, 4, 2}, {true, 1, 0, 6}};
  for (const Case& k : cases) {
    native_exec_reset();
    set_overlay_irq_suppress(k.suppress, k.limit);
    for (int i = 0; i < 6; ++i) host_check_irq(&c);
    const IrqCheckCounters n = get_overlay_irq_check_counters();
    EXPECT_EQ(n.skip_supp, k.supp) << k.limit;
    EXPECT_EQ(n.skip_none, k.none) << k.limit;
    uint64_t suppressed = 0;
    get_overlay_irq_suppress(nullptr, nullptr, &suppressed);
    EXPECT_EQ(suppressed, k.supp);
  }
  native_exec_reset();
}

TEST(NativeBlockList, AddsOncePerAddressUpToItsCap) {
  native_exec_reset();
  EXPECT_EQ(add_native_block_entry(0x80123450), 1);
  EXPECT_EQ(add_native_block_entry(0x00123450), 1);
  for (uint32_t i = 1; i < 64; ++i) EXPECT_EQ(add_native_block_entry(0x1000 + i * 4), int(i + 1));
  EXPECT_EQ(add_native_block_entry(0x2000), -1);
  uint32_t out[2] = {};
  EXPECT_EQ(get_native_block_list(out, 0), 64);
  EXPECT_EQ(out[0], 0u);
  EXPECT_EQ(get_native_block_list(out, 2), 64);
  EXPECT_EQ(out[0], 0x00123450u);
  native_exec_reset();
}

TEST(NativeSwitches, BlockListSeededFromTheEnvironment) {
  native_exec_reset();
  setenv("PSX_NATIVE_BLOCK", "0x80123450,0x80123450 0", 1);
  read_native_exec_switches();
  unsetenv("PSX_NATIVE_BLOCK");
  uint32_t out[4] = {};
  EXPECT_EQ(get_native_block_list(out, 4), 1);
  EXPECT_EQ(out[0], 0x00123450u);
  EXPECT_STREQ(overlay_last_message(),
               "PSX_NATIVE_BLOCK seeded 1 native-block entry from '0x80123450,0x80123450 0'");
  native_exec_reset();
}

}  // namespace

// While a shard's code runs, its library's flush of pending cycles is the cycle hook that a store
// made from that code finds; before and after the call there is none.
TEST_F(NativeExec, TheRunningShardsFlushIsTheCycleHook) {
  char body[256];
  std::snprintf(body, sizeof body, "((void (*)(uint32_t, uint32_t)) * (void**)((char*)ctx + %u))(0x80050000u, 9u); %s",
                unsigned(offsetof(CpuContext, write32)), kExactBody);
  install(body);
  static void (*seen)();
  seen = nullptr;
  EXPECT_EQ(shard_cycle_hook, nullptr);
  g_store_watch = [](uint32_t, uint32_t) { seen = shard_cycle_hook; };
  CpuContext c = ctx;
  c.gpr[4] = 1;
  c.gpr[31] = 0x80010000;
  const int ran = native_overlay_dispatch(&c, 0x80100000);
  g_store_watch = nullptr;
  ASSERT_EQ(ran, 1);
  EXPECT_EQ(c.gpr[2], 8u);
  EXPECT_EQ(bus_read32(0x80050000), 9u) << "the native code's store went through the bus";
  ASSERT_EQ(loaded_native_entry_count(), 1u);
  ASSERT_NE(seen, nullptr);
  EXPECT_EQ(seen, loaded_library_flush(loaded_native_entry(0)->library));
  EXPECT_EQ(shard_cycle_hook, nullptr);
}

// A render pass that a read of an unchecked device ends inside a shard's code jumps over the native
// call's frame: the native layer is put back as the pass found it, so that no cycle hook is left
// for the native calls after it.
TEST_F(NativeExec, APassEndedInsideNativeCodeLeavesNoCycleHookBehind) {
  char body[256];
  std::snprintf(body, sizeof body, "((uint8_t (*)(uint32_t)) * (void**)((char*)ctx + %u))(0x1F801800u); %s",
                unsigned(offsetof(CpuContext, read8)), kExactBody);
  install(body);
  render_pass_reset();
  const auto call = [](CpuContext* c, void*, uint32_t) {
    c->gpr[4] = 1;
    c->gpr[31] = 0x80010000;
    return native_overlay_dispatch(c, 0x80100000);
  };
  const RenderPassRequest r{16, 0x8000, 0, 0, 320, 240};
  CpuContext c = ctx;
  testing::internal::CaptureStderr();
  EXPECT_FALSE(render_pass_interpolate(&c, &r, call, nullptr));
  testing::internal::GetCapturedStderr();
  RenderPassOutcome o{};
  render_pass_last_outcome(&o);
  EXPECT_STREQ(o.reason, "device_read");
  EXPECT_EQ(native_overlay_depth, 0u);
  EXPECT_EQ(shard_cycle_hook, nullptr);
  // The next native call, outside a pass, returns to no hook.
  c = ctx;
  EXPECT_EQ(call(&c, nullptr, 0), 1);
  EXPECT_EQ(shard_cycle_hook, nullptr);
  render_pass_reset();
}

// Native code that crashes the program: the crash handler names the shard and the entry on the
// terminal, sets the shard aside in its sidecar, and the next start over the same cache runs that
// code interpreted with the right results.
TEST_F(NativeExec, ACrashingShardIsNamedAndSetAsideForTheNextStart) {
  struct Case {
    const char* name;
    const char* body;
    int signal;
  };
  const Case cases[] = {
      {"SIGILL", "__builtin_trap();", SIGILL},
      {"SIGSEGV", "{ volatile uintptr_t wild = 16; *(volatile uint32_t*)wild = ctx[4]; }", SIGSEGV},
      {"SIGFPE", "{ volatile uint32_t zero = 0; ctx[2] = ctx[4] / zero; ctx[32] = 0; }", SIGFPE},
  };
  const std::string pattern = "native code: %s in shard [^\n]*00100000_00000001\\.so at entry 0x80100000: that entry "
                              "is set aside and its code runs interpreted from the next start\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cache_name = std::string("cache-") + c.name;  // a library path of its own: the loader knows paths
    char expect[512];
    std::snprintf(expect, sizeof expect, pattern.c_str(), c.name);
    EXPECT_EXIT(
        {
          if (chdir(dir.path().c_str()) != 0) std::_Exit(3);
          install_crash_handlers();
          install(c.body);
          guest_run(&ctx, &run);
          std::_Exit(0);
        },
        ::testing::KilledBySignal(c.signal), expect);
    set_shard_cache_location(dir.file(cache_name).c_str(), "NATIVE", 0x77);
    const std::string so = shard_build_dir("gcc") + "/00100000_00000001.so";
    char record[32];
    std::snprintf(record, sizeof record, "F 80100000 %08X\n", crc32_buffer(kOverlay, 12));
    EXPECT_EQ(corvael_test::read_text(shard_side_path(so, ".crashed")), record);
    EXPECT_NE(corvael_test::read_text(dir.file("psx_crash.txt")).find(std::string("native code: ") + c.name),
              std::string::npos);

    restart();
    testing::internal::CaptureStderr();
    guest_run(&ctx, &run);
    const std::string told = testing::internal::GetCapturedStderr();
    EXPECT_EQ(guest_mailbox(0), 12u);
    EXPECT_EQ(guest_mailbox(1), 202u);
    EXPECT_EQ(guest_mailbox(2), 211u);
    EXPECT_EQ(native_exec_stats_snapshot().calls_total, 0u);
    ASSERT_EQ(loaded_native_entry_count(), 1u);
    EXPECT_EQ(loaded_native_entry(0)->crashed, 1u);
    EXPECT_TRUE(std::regex_search(told, std::regex("native code: entry 0x80100000 of [^\n]*00100000_00000001\\.so "
                                                   "set aside: its native code crashed the program")))
        << told;
    TearDown();
    SetUp();
  }
}

// A crash in the native code of an entry that another entry's native code reached (through the
// interpreter, which offered it natively): the line names the entry whose code was running, not
// the outer one, nor the one whose export lies nearest (the faulting code is a helper placed
// before every export). The next start keeps that entry interpreted and runs the outer one
// natively, with the interpreter's results.
TEST_F(NativeExec, ACrashIsBlamedOnTheEntryWhoseCodeRanAndOnlyThatEntryIsSetAside) {
  ASSERT_EQ(dma_inject_cdrom_block(0x100100, reinterpret_cast<const uint8_t*>(kOverlay), 12, -1), 1);
  auto build = [&] {
    const std::string root = dir.file(cache_name);
    set_shard_cache_location(root.c_str(), "NATIVE", 0x77);
    const std::string so = shard_build_dir("gcc") + "/00100000_00000001.so";
    ASSERT_EQ(std::system(("mkdir -p '" + shard_build_dir("gcc") + "'").c_str()), 0);
    TestShard shard;
    shard.prelude = "__attribute__((noinline, cold)) static void inner_fault(uint32_t* ctx) { (void)ctx; "
                    "__builtin_trap(); }\n";
    shard.functions = {0x80100000, 0x80100100};
    // The outer entry calls the inner one's guest code through the host (ra pointing at its own
    // last word, where that call ends), then returns a0 + 7 as the guest code does.
    shard.bodies = {"{ uint32_t ra = ctx[31]; ctx[31] = 0x80100008u; ((void (*)(uint32_t*, uint32_t, uint32_t))"
                    "((void* const*)table)[0])(ctx, 0x80100100u, 0x80100008u); ctx[31] = ra; } " +
                        std::string(kExactBody),
                    "inner_fault(ctx);"};
    std::string error;
    ASSERT_TRUE(build_test_shard(so, shard, &error)) << error;
    const uint32_t crc = crc32_buffer(kOverlay, 12);
    ASSERT_TRUE(corvael_test::write_file(
        shard_side_path(so, ".ranges"),
        test_manifest({{0x80100000, crc, {{0x80100000, 12}}}, {0x80100100, crc, {{0x80100100, 12}}}})));
    read_overlay_options(root.c_str(), "NATIVE", 0x77);
  };
  EXPECT_EXIT(
      {
        if (chdir(dir.path().c_str()) != 0) std::_Exit(3);
        install_crash_handlers();
        build();
        guest_run(&ctx, &run);
        std::_Exit(0);
      },
      ::testing::KilledBySignal(SIGILL),
      "native code: SIGILL in shard [^\n]*00100000_00000001\\.so at entry 0x80100100: that entry is set aside");
  set_shard_cache_location(dir.file(cache_name).c_str(), "NATIVE", 0x77);
  const std::string so = shard_build_dir("gcc") + "/00100000_00000001.so";
  char record[32];
  std::snprintf(record, sizeof record, "F 80100100 %08X\n", crc32_buffer(kOverlay, 12));
  EXPECT_EQ(corvael_test::read_text(shard_side_path(so, ".crashed")), record);

  restart();
  guest_run(&ctx, &run);
  EXPECT_EQ(guest_mailbox(0), 12u);
  EXPECT_EQ(guest_mailbox(1), 202u);
  EXPECT_EQ(guest_mailbox(2), 211u);
  EXPECT_EQ(native_exec_stats_snapshot().calls_total, 2u);  // the outer entry, at both calls
  ASSERT_EQ(loaded_native_entry_count(), 2u);
  for (uint32_t i = 0; i < 2; ++i) {
    const LoadedNativeEntry& e = *loaded_native_entry(i);
    EXPECT_EQ(e.crashed, e.guest_address == 0x00100100 ? 1u : 0u) << std::hex << e.guest_address;
  }
}
