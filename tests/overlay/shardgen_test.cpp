// The shard generator end to end: a guest program of our own runs interpreted with capture on,
// the generator translates the captured functions into a shard, and the same program run again
// natively must leave the same registers, RAM, load-delay state and cycle count as a second
// interpreted run from the same start.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "clock/dma.h"
#include "clock/sched.h"
#include "core/bus.h"
#include "core/cpu_context.h"
#include "core/dispatch_fallback.h"
#include "core/function_entry.h"
#include "core/guest_runner.h"
#include "core/hash.h"
#include "core/interp.h"
#include "core/interp_exec.h"
#include "core/postmortem.h"
#include "debug/core_rings.h"
#include "debug/debug_internal.h"
#include "overlay/capture_store.h"
#include "overlay/host_table.h"
#include "overlay/native_exec.h"
#include "overlay/overlay_worker.h"
#include "overlay/shard_access.h"
#include "overlay/shard_cache.h"
#include "overlay/shard_loader.h"
#include "support/test_support.h"
#include "tests/debug/debug_client.h"
#include "tools/shardgen/shardgen.h"

using corvael_test::TempDir;

namespace {

struct EndState {
  CpuContext ctx;
  uint32_t ram_crc;
  uint64_t cycle;
  uint32_t result[12];

  // The interpreter's and the dispatcher's instruction counts and the bus's store count during the
  // run; the last store's address.
  uint64_t steps, insns, stores;
  uint32_t store_pc;
  // The steps since the last safe point at the end.
  uint64_t since_mark;
  uint64_t max_between;  // the most instructions between two safe points
  // The record of the last branch (its target and decision, kept for an exception in its slot).
  uint32_t slot_target, slot_taken;
  // Interrupts taken, and the cycle and interrupted address of each.
  uint64_t irqs;
  std::vector<std::pair<uint64_t, uint32_t>> irq_at;
  // The bus's marks of executed code and its store counts of pages with native code: a store into
  // code that skipped the bus leaves them different.
  uint32_t code_pages, code_words, page_writes;
};

// One run of the program from a fresh machine (overlay region from 64 KiB up, as with no
// translated game code).
EndState run_program(const std::string& exe, uint32_t passes, const OverlayWorkerSetup* capture = nullptr) {
  EndState out{};
  CpuContext ctx{};
  guest_machine_reset(&ctx);
  if (capture) {
    EXPECT_TRUE(overlay_worker_setup(*capture));
  }
  GuestRun run;
  std::string error;
  EXPECT_TRUE(guest_load_exe(&ctx, corvael_test::guest_path(exe), &run, &error)) << error;
  g_mem.overlay_region_floor = 0x10000;
  set_game_entered(1);
  if (capture) {
    // A data load after the game's entry, as a game's first CD-ROM read: capture starts with it.
    const uint8_t data[16] = {};
    EXPECT_EQ(dma_inject_cdrom_block(0x100000, data, sizeof data, -1), 1);
  }
  std::memcpy(bus_ram_base() + 0x1F0000, &passes, 4);
  const uint64_t steps = g_interp.step_count, insns = g_dispatch_stats.insns_run, stores = g_bus_counters.stores;
  g_dispatch_stats.max_steps_between_safe_points = 0;
  guest_run(&ctx, &run);
  out.max_between = g_dispatch_stats.max_steps_between_safe_points;
  out.since_mark = g_interp.step_count - g_interp.safe_point_mark;
  out.slot_target = interp_x::g_slot.target;
  out.slot_taken = interp_x::g_slot.taken;
  out.steps = g_interp.step_count - steps;
  out.insns = g_dispatch_stats.insns_run - insns;
  out.stores = g_bus_counters.stores - stores;
  out.store_pc = guest_store_pc;
  out.ctx = ctx;
  out.ram_crc = crc32_buffer(bus_ram_base(), bus_ram_size());
  out.cycle = sched_now();
  out.code_pages = crc32_buffer(reinterpret_cast<const uint8_t*>(g_mem.executed_pages), sizeof g_mem.executed_pages);
  out.code_words = crc32_buffer(reinterpret_cast<const uint8_t*>(g_mem.executed_words), sizeof g_mem.executed_words);
  out.page_writes = crc32_buffer(reinterpret_cast<const uint8_t*>(g_mem.page_write_counter), sizeof g_mem.page_write_counter);
  for (uint32_t i = 0; i < 12; ++i) out.result[i] = guest_mailbox(i);
  // The interrupts taken: the cycle and the interrupted address of each.
  uint64_t irqs = 0;
  const IrqEntryRecord* ring = sched_irq_ring(&irqs);
  out.irqs = irqs;
  for (uint64_t i = 0; i < irqs && i < kIrqRingSize; ++i) out.irq_at.push_back({ring[i].cycle, ring[i].real_epc});
  return out;
}

void expect_same(const EndState& native, const EndState& interp) {
  for (int i = 1; i < 12; ++i) EXPECT_EQ(native.result[i], interp.result[i]) << "mailbox " << i;
  for (int r = 0; r < 32; ++r) EXPECT_EQ(native.ctx.gpr[r], interp.ctx.gpr[r]) << "r" << r;
  EXPECT_EQ(native.ctx.hi, interp.ctx.hi);
  EXPECT_EQ(native.ctx.lo, interp.ctx.lo);
  EXPECT_EQ(native.ram_crc, interp.ram_crc);
  EXPECT_EQ(native.cycle, interp.cycle);
  EXPECT_EQ(native.steps, interp.steps);
  EXPECT_EQ(native.insns, interp.insns);
  EXPECT_EQ(native.stores, interp.stores);
  EXPECT_EQ(native.store_pc, interp.store_pc);
  EXPECT_EQ(native.since_mark, interp.since_mark);
  EXPECT_EQ(native.max_between, interp.max_between);
  EXPECT_EQ(native.slot_target, interp.slot_target);
  EXPECT_EQ(native.slot_taken, interp.slot_taken);
  EXPECT_EQ(native.irqs, interp.irqs);
  EXPECT_EQ(native.code_pages, interp.code_pages);
  EXPECT_EQ(native.code_words, interp.code_words);
  EXPECT_EQ(native.page_writes, interp.page_writes);
  for (size_t i = 0; i < native.irq_at.size() && i < interp.irq_at.size(); ++i) {
    EXPECT_EQ(native.irq_at[i].first, interp.irq_at[i].first) << "interrupt " << i << " cycle";
    EXPECT_EQ(native.irq_at[i].second, interp.irq_at[i].second) << "interrupt " << i << " address";
  }
  EXPECT_EQ(std::memcmp(native.ctx.ld_countdown, interp.ctx.ld_countdown, sizeof interp.ctx.ld_countdown), 0);
  EXPECT_EQ(native.ctx.ld_pending, interp.ctx.ld_pending);
  EXPECT_EQ(native.ctx.ld_latency, interp.ctx.ld_latency);
  EXPECT_EQ(native.ctx.muldiv_ready_cycle, interp.ctx.muldiv_ready_cycle);
}

// A program and its pass count. exits: whether its native run must hand runs over to the step
// for an address (scratchpad, device, a page of executed code) and for a full batch after a
// multiply or divide (shard_exit_counts 0 and 2; kinds 1 and 3 guard a deadline that the batch
// limit keeps ahead of the clock, and the program does not reach them). device_fn: whether it has
// the one timer routine of step 5.
// unit_bytes: the generator's unit size limit (0: its own); a small one cuts the program's bodies
// into pieces, which must give the same results.
struct Program {
  const char* exe;
  uint32_t passes;
  bool exits;
  bool device_fn;
  size_t unit_bytes = 0;
};

void PrintTo(const Program& p, std::ostream* os) { *os << p.exe << " " << p.unit_bytes; }

// The functions of every record of a captures file, as the generator takes them.
std::vector<std::pair<shardgen::CaptureRecord, std::vector<shardgen::Function>>> captured_functions(
    const std::string& path) {
  std::vector<shardgen::CaptureRecord> records;
  std::string error;
  EXPECT_TRUE(shardgen::parse_captures(corvael_test::read_text(path), &records, &error)) << error;
  std::vector<std::pair<shardgen::CaptureRecord, std::vector<shardgen::Function>>> out;
  for (const shardgen::CaptureRecord& r : records) {
    std::vector<shardgen::Function> fs;
    for (uint32_t e : r.entries) {
      shardgen::Function f;
      std::string why;
      if (shardgen::discover_function(r, e, &f, &why)) fs.push_back(f);
    }
    shardgen::merge_shared_code(r, &fs);
    if (!fs.empty()) out.push_back({r, fs});
  }
  return out;
}

class ShardGen : public ::testing::TestWithParam<Program> {
 protected:
  void TearDown() override {
    native_exec_reset();
    shard_loader_reset();
  }
  TempDir dir;
};

TEST_P(ShardGen, NativeRunMatchesTheInterpreter) {
  const std::string exe = GetParam().exe;
  const uint32_t passes = GetParam().passes;
  shard_loader_reset();
  native_exec_reset();
  // 1. An interpreted run with capture on; shutdown writes the captures file.
  OverlayWorkerSetup setup;
  setup.captures_path = dir.file("overlay_captures.json");
  setup.game_id = "SHARDGEN";
  run_program(exe, passes, &setup);
  overlay_capture_shutdown();

  // 2. The generator into this build's cache folder.
  const std::string root = dir.file("cache");
  set_shard_cache_location(root.c_str(), "SHARDGEN", 0x51);
  const std::string build = shard_build_dir("gcc");
  ASSERT_EQ(std::system(("mkdir -p '" + build + "'").c_str()), 0);
  shardgen::Toolchain tc;
  tc.include_dirs = {CORVAEL_SOURCE_DIR, CORVAEL_GENERATED_DIR};
  tc.optimise = "-O1";  // the same code, compiled quicker
  if (GetParam().unit_bytes) {
    tc.unit_bytes = GetParam().unit_bytes;
    // The bodies over the limit are cut: more units than whole bodies give, each within the limit.
    size_t whole_units = 0, cut_units = 0, largest = 0, third_pieces = 0;
    for (const auto& [record, fs] : captured_functions(setup.captures_path)) {
      whole_units += shardgen::emit_shard_sources(record, fs, 1).size();
      const std::vector<std::string> cut = shardgen::emit_shard_sources(record, fs, 1, tc.unit_bytes);
      cut_units += cut.size();
      for (const std::string& u : cut) {
        largest = std::max(largest, u.size());
        for (size_t at = u.find("_2(CpuContext* ctx) {"); at != std::string::npos; at = u.find("_2(CpuContext* ctx) {", at + 1)) ++third_pieces;
      }
    }
    EXPECT_GT(cut_units, whole_units);
    EXPECT_GE(third_pieces, 1u) << "a body in three pieces or more";
    EXPECT_LE(largest, tc.unit_bytes);
  }
  // (A copy of the generated sources, read below.)
  const std::string sources = dir.file("sources");
  ASSERT_EQ(std::system(("mkdir -p '" + sources + "'").c_str()), 0);
  setenv("PSX_SHARDGEN_SOURCE_DIR", sources.c_str(), 1);
  shardgen::RunResult result;
  std::string error;
  const bool generated = shardgen::generate_shards(setup.captures_path, build, tc, &result, &error);
  unsetenv("PSX_SHARDGEN_SOURCE_DIR");
  ASSERT_TRUE(generated) << error;
  for (const std::string& m : result.messages) std::printf("%s\n", m.c_str());
  EXPECT_GT(result.ok, 0u);
  EXPECT_EQ(result.failed, 0u);
  if (exe == "native_work.exe") {
    // Its timer 2 waits read the register in translated code (the word and the halfword through
    // the slow loads, at the load's label), with the words after the read that wait for its value.
    const std::string next = "      if (ctx->ld_latency == 0 || !batch_takes";
    for (const std::string read : {"= bus_load32_slow_at(ctx, ea_", "= bus_load16_slow(ctx, ea_"}) {
      bool found = false;
      for (const auto& e : std::filesystem::directory_iterator(sources)) {
        const std::string u = corvael_test::read_text(e.path().string());
        for (size_t at = u.find(read); at != std::string::npos && !found; at = u.find(read, at + 1))
          found = u.compare(u.find('\n', u.find('\n', at) + 1) + 1, next.size(), next) == 0;
      }
      EXPECT_TRUE(found) << read;
    }
  }

  // 3. The same start interpreted and native.
  read_overlay_options(root.c_str(), "SHARDGEN", 0x51);
  set_native_exec_enabled(false);
  const EndState interp = run_program(exe, passes);
  EXPECT_EQ(native_exec_stats_snapshot().calls_total, 0u);
  set_native_exec_enabled(true);
  uint64_t exits[4];
  std::memcpy(exits, shard_exit_counts, sizeof exits);
  core_rings_start();  // the event ring, as the debug server keeps it
  event_ring_clear();
  const EndState native = run_program(exe, passes);
  EXPECT_GT(native_exec_stats_snapshot().calls_total, 0u);
  expect_same(native, interp);
  // The timer interrupts raised during native calls are marked native in the event ring.
  if (GetParam().exits) {
    const std::string ring = debug_test::dispatch(R"({"cmd":"event_ring_tail","n":4000})");
    EXPECT_GT(debug_test::count_of(ring, "\"mode\":\"NATIVE_OVERLAY\""), 0u) << ring.substr(0, 2000);
  }
  // native_work's loop on a RAM word: 16 cycles a pass, each load waiting for the word the pass
  // before stored (the native run hands those loads to the step, which charges the wait).
  if (exe == "native_work.exe") {
    EXPECT_GE(interp.result[9], 16u * 200) << interp.result[9];
  }
  if (GetParam().exits) {
    EXPECT_GT(interp.result[8], 10u);  // timer interrupts taken inside the loops
    EXPECT_GT(shard_exit_counts[0], exits[0]);
    EXPECT_GT(shard_exit_counts[2], exits[2]);
  }

  // 4. The shadow comparison: every function is run both ways from the same start, the device
  // reads of the native half answered from the interpreted run's trace; nothing differs and the
  // guest goes on from the interpreted result.
  set_overlay_diff_mode(true);
  const NativeExecStats before = native_exec_stats_snapshot();
  const EndState shadow = run_program(exe, passes);
  const NativeExecStats after = native_exec_stats_snapshot();
  set_overlay_diff_mode(false);
  EXPECT_GT(after.shadow_calls, before.shadow_calls);
  EXPECT_EQ(after.divergences, before.divergences);
  for (size_t i = 0; i < shadow_divergence_count(); ++i) {
    ShadowDivergenceRecord d{};
    ASSERT_TRUE(shadow_divergence(i, &d));
    ADD_FAILURE() << "divergence at 0x" << std::hex << d.addr << " kind " << std::dec << d.kind << " index "
                  << d.index << " trace kind " << d.trace_kind << " at 0x" << std::hex << d.trace_addr << std::dec
                  << " values " << d.reg_native << "/" << d.reg_interp << " cycles " << d.cycle_native << "/"
                  << d.cycle_interp << " ops " << d.trace_ops << "/" << d.replay_ops;
  }
  expect_same(shadow, interp);  // the counters too: the native half's stores and steps are not the guest's
  if (!GetParam().device_fn) return;

  // 5. Only the routine that reads and writes timer 2 (the one entry holding "lui 0x1F80"),
  // compared at each call while the rest runs natively: its native half reads the counter values
  // the interpreted half read, and its stores match the trace.
  uint32_t device_fn = 0;
  for (uint32_t i = 0; i < loaded_native_entry_count(); ++i) {
    const LoadedNativeEntry& e = *loaded_native_entry(i);
    for (uint32_t r = 0; r < e.range_count; ++r)
      for (uint32_t a = e.range_start[r]; a < e.range_start[r] + e.range_length[r]; a += 4) {
        uint32_t w;
        std::memcpy(&w, bus_ram_base() + a, 4);
        if ((w & 0xFFE0FFFFu) == 0x3C001F80u) device_fn = e.guest_address | e.segment;
      }
  }
  ASSERT_NE(device_fn, 0u);
  set_overlay_diff_mode(true);
  set_overlay_diff_addr(device_fn);
  const NativeExecStats one_before = native_exec_stats_snapshot();
  const EndState one = run_program(exe, passes);
  const NativeExecStats one_after = native_exec_stats_snapshot();
  set_overlay_diff_mode(false);
  set_overlay_diff_addr(0);
  EXPECT_EQ(one_after.shadow_calls - one_before.shadow_calls, 1u);
  EXPECT_EQ(one_after.shadow_skipped, one_before.shadow_skipped);
  EXPECT_EQ(one_after.divergences, one_before.divergences);
  EXPECT_GT(one_after.calls_total, one_before.calls_total);  // the rest ran natively
  expect_same(one, interp);
}

INSTANTIATE_TEST_SUITE_P(Programs, ShardGen,
                         ::testing::Values(Program{"native_work.exe", 3, false, true},
                                           Program{"native_edge.exe", 3, true, false},
                                           Program{"native_work.exe", 3, false, true, 20 * 1024},
                                           Program{"native_edge.exe", 3, true, false, 20 * 1024}),
                         [](const ::testing::TestParamInfo<Program>& p) {
                           return std::string(p.param.exe).substr(0, 11) + (p.param.unit_bytes ? "_cut" : "");
                         });

// A translated routine entered by a call (the interpreter's JAL runs it as a nested call) whose
// own calls reach a stub that jumps into kernel code, which returns to the routine: the routine's
// native code finishes each such call and goes on natively, as the interpreter does; leaving its
// body at the jump instead handed its caller a return with the routine's own ra and sp, which the
// caller took for an unwind (the demo's start-up ended there). The program names its routines in
// mailbox words 3-5, which the test adds to the captured entries (its capture run is too short
// for the dispatcher to record them).
TEST(ShardGenCalls, ACallerWhoseCalleeJumpsIntoKernelCodeGoesOnNatively) {
  TempDir dir;
  shard_loader_reset();
  native_exec_reset();
  const std::string exe = "native_calls.exe";
  OverlayWorkerSetup setup;
  setup.captures_path = dir.file("overlay_captures.json");
  setup.game_id = "SHARDGEN";
  const EndState captured = run_program(exe, 3, &setup);
  overlay_capture_shutdown();
  std::string captures = corvael_test::read_text(setup.captures_path);
  // Each named routine into the entry list of the record that holds it.
  for (int word = 3; word <= 5; ++word) {
    const uint32_t fn = captured.result[word];
    bool added = false;
    for (size_t at = captures.find("\"load_addr\""); at != std::string::npos && !added;
         at = captures.find("\"load_addr\"", at + 1)) {
      const uint32_t load = uint32_t(std::strtoul(captures.c_str() + captures.find('"', at + 11) + 1, nullptr, 16));
      const size_t size_at = captures.find("\"size\"", at);
      const uint32_t size = uint32_t(std::strtoul(captures.c_str() + captures.find(':', size_at) + 1, nullptr, 10));
      const size_t list = captures.find("\"kseg0\": [", at);
      if (fn < load || fn - load >= size || list == std::string::npos) continue;
      char entry[16];
      std::snprintf(entry, sizeof entry, "\"0x%08X\",", fn);
      captures.insert(list + 10, entry);
      added = true;
    }
    ASSERT_TRUE(added) << std::hex << fn;
  }
  for (size_t at = captures.find(",]"); at != std::string::npos; at = captures.find(",]", at)) captures.erase(at, 1);
  std::ofstream(setup.captures_path, std::ios::binary | std::ios::trunc) << captures;
  const std::string root = dir.file("cache");
  set_shard_cache_location(root.c_str(), "SHARDGEN", 0x51);
  const std::string build = shard_build_dir("gcc");
  ASSERT_EQ(std::system(("mkdir -p '" + build + "'").c_str()), 0);
  shardgen::Toolchain tc;
  tc.include_dirs = {CORVAEL_SOURCE_DIR, CORVAEL_GENERATED_DIR};
  tc.optimise = "-O1";
  shardgen::RunResult result;
  std::string error;
  ASSERT_TRUE(shardgen::generate_shards(setup.captures_path, build, tc, &result, &error)) << error;
  for (const std::string& m : result.messages) std::printf("%s\n", m.c_str());
  EXPECT_GE(result.ok, 3u);
  EXPECT_EQ(result.failed, 0u);

  read_overlay_options(root.c_str(), "SHARDGEN", 0x51);
  set_native_exec_enabled(false);
  const EndState interp = run_program(exe, 3);
  set_native_exec_enabled(true);
  const EndState native = run_program(exe, 3);
  EXPECT_GT(native_exec_stats_snapshot().calls_total, 0u);
  expect_same(native, interp);
  EXPECT_EQ(interp.result[1], captured.result[1]);
  native_exec_reset();
  shard_loader_reset();
}

class ShardGenBroken : public ::testing::Test {
 protected:
  void SetUp() override {
    shard_loader_reset();
    native_exec_reset();
  }
  void TearDown() override {
    native_exec_reset();
    shard_loader_reset();
  }
  TempDir dir;
};

// A shard whose generated code is wrong (one word load reads 4 bytes further on) while the guest
// code it was made from is unchanged. The cache's guard checks the guest's bytes, and those still
// match, so with the comparison off the entry validates and runs, and the run differs from the
// interpreter's: only a comparison can catch it. With the comparison on the difference is found,
// the entry is disabled for the run, the guest ends as the interpreter leaves it, and later runs
// from the same library leave the entry to the interpreter.
TEST_F(ShardGenBroken, AWrongGeneratedLoadIsCaughtByTheComparisonAndDisabled) {
  const std::string exe = "native_work.exe";
  OverlayWorkerSetup setup;
  setup.captures_path = dir.file("overlay_captures.json");
  setup.game_id = "SHARDGEN";
  run_program(exe, 3, &setup);
  overlay_capture_shutdown();
  const std::string root = dir.file("cache"), kept = dir.file("sources");
  set_shard_cache_location(root.c_str(), "SHARDGEN", 0x51);
  const std::string build = shard_build_dir("gcc");
  ASSERT_EQ(std::system(("mkdir -p '" + build + "' '" + kept + "'").c_str()), 0);
  shardgen::Toolchain tc;
  tc.include_dirs = {CORVAEL_SOURCE_DIR, CORVAEL_GENERATED_DIR};
  tc.optimise = "-O1";
  tc.unit_bytes = size_t(1) << 30;  // whole bodies: the first unit holds the body whose load is broken below
  shardgen::RunResult result;
  std::string error;
  setenv("PSX_SHARDGEN_SOURCE_DIR", kept.c_str(), 1);
  const bool generated = shardgen::generate_shards(setup.captures_path, build, tc, &result, &error);
  unsetenv("PSX_SHARDGEN_SOURCE_DIR");
  ASSERT_TRUE(generated) << error;
  ASSERT_GT(result.ok, 0u);

  // The first word load of the first kept unit that has one reads 4 bytes further on; the
  // library is built again from the kept units.
  std::string library;
  std::vector<std::string> sources;
  uint32_t broken_word = 0;
  for (const std::string& name : corvael_test::list_dir(kept)) {
    const size_t at = name.find(".so.gen");
    if (at == std::string::npos || !library.empty()) continue;
    const std::string so = name.substr(0, at + 3);
    std::vector<std::string> units;
    for (int i = 0;; ++i) {
      const std::string text = corvael_test::read_text(kept + "/" + so + ".gen" + std::to_string(i) + ".cpp");
      if (text.empty()) break;
      units.push_back(text);
    }
    for (std::string& u : units) {
      if (broken_word) break;
      // (Not a load through the stack pointer: a saved register read from the next slot may
      // hold the same value.)
      const std::regex load("__builtin_memcpy\\(&v, g_mem\\.ram \\+ \\(ea_([0-9A-F]{8})");
      for (std::sregex_iterator it(u.begin(), u.end(), load), end; it != end && !broken_word; ++it) {
        const std::string ea = (*it)[1];
        const std::regex offset("(ea_" + ea + " = ([^;]*) \\+ 0x)([0-9A-F]{8})u;");
        std::smatch base;
        if (!std::regex_search(u, base, offset) || base[2].str().find("[29]") != std::string::npos) continue;
        broken_word = uint32_t(std::stoul(ea, nullptr, 16));
        std::string out;
        auto from = u.cbegin();
        for (std::sregex_iterator o(u.begin(), u.end(), offset); o != end; ++o) {
          char moved[9];
          std::snprintf(moved, sizeof moved, "%08X", uint32_t(std::stoul((*o)[3], nullptr, 16) + 4));
          out.append(from, (*o)[3].first);
          out += moved;
          from = (*o)[3].second;
        }
        out.append(from, u.cend());
        // The word's own step (the path a run takes when its fast form may not) gets the same
        // offset.
        const std::regex step("(interp_step\\(ctx, 0x" + ea + "u, 0x)([0-9A-F]{8})u");
        std::string stepped;
        from = out.cbegin();
        for (std::sregex_iterator o(out.begin(), out.end(), step); o != end; ++o) {
          char moved[9];
          std::snprintf(moved, sizeof moved, "%08X", uint32_t(std::stoul((*o)[2], nullptr, 16) + 4));
          stepped.append(from, (*o)[2].first);
          stepped += moved;
          from = (*o)[2].second;
        }
        stepped.append(from, out.cend());
        ASSERT_NE(stepped, u);
        u = stepped;
      }
    }
    if (broken_word) {
      library = build + "/" + so;
      sources = units;
    }
  }
  ASSERT_NE(broken_word, 0u) << "no word load in the generated code";
  ASSERT_TRUE(shardgen::compile_shard(tc, sources, library, &error)) << error;

  read_overlay_options(root.c_str(), "SHARDGEN", 0x51);
  set_native_exec_enabled(false);
  const EndState interp = run_program(exe, 3);
  set_native_exec_enabled(true);

  // The comparison off: the guard (the guest's bytes) passes, the wrong code runs, and the run
  // ends otherwise than the interpreter's.
  const EndState unguarded = run_program(exe, 3);
  EXPECT_GT(native_exec_stats_snapshot().calls_total, 0u);
  EXPECT_EQ(native_exec_stats_snapshot().failed_checks, 0u);
  bool differs = unguarded.ram_crc != interp.ram_crc;
  for (int i = 1; i < 12; ++i) differs |= unguarded.result[i] != interp.result[i];
  for (int r = 0; r < 32; ++r) differs |= unguarded.ctx.gpr[r] != interp.ctx.gpr[r];
  EXPECT_TRUE(differs);
  native_exec_reset();
  shard_loader_reset();
  read_overlay_options(root.c_str(), "SHARDGEN", 0x51);

  // Comparison on: found, named, disabled; the guest goes on from the interpreted results. (A
  // comparison covers its entry's own code, its callees interpreted in both halves: main, called
  // only from the program's start routine, is compared once that routine is trusted and runs
  // natively, after its passes.)
  set_overlay_diff_mode(true);
  NativeExecStats compared{};
  testing::internal::CaptureStderr();
  for (int run = 0; run < 40 && compared.divergences == 0; ++run) {
    const EndState shadow = run_program(exe, 3);
    compared = native_exec_stats_snapshot();
    expect_same(shadow, interp);
  }
  const std::string told = testing::internal::GetCapturedStderr();
  set_overlay_diff_mode(false);
  EXPECT_GT(compared.divergences, 0u);
  EXPECT_EQ(compared.disabled_divergent, 1u);
  // Found as a register or a RAM word that differs (the wrong load's value, or what the code
  // stored from it: main's wrong pass count leaves other bytes in the work buffers).
  ASSERT_GT(shadow_divergence_count(), 0u);
  ShadowDivergenceRecord d{};
  ASSERT_TRUE(shadow_divergence(0, &d));
  EXPECT_TRUE(d.kind == 2 || d.ram_off >= 0) << divergence_kind_name(d.kind) << ", RAM offset " << d.ram_off;
  uint32_t disabled = 0, broken_function = 0;
  for (uint32_t i = 0; i < loaded_native_entry_count(); ++i) {
    const LoadedNativeEntry& e = *loaded_native_entry(i);
    if (!e.diverged) continue;
    ++disabled;
    broken_function = e.guest_address | e.segment;
    EXPECT_EQ(e.device_touch, 1u);  // never run natively again
    bool holds = false;
    for (uint32_t r = 0; r < e.range_count; ++r)
      holds |= (broken_word & 0x1FFFFFFF) - e.range_start[r] < e.range_length[r];
    EXPECT_TRUE(holds) << "entry 0x" << std::hex << e.guest_address << " does not hold the broken load";
  }
  EXPECT_EQ(disabled, 1u);
  // The terminal names it.
  char line[96];
  std::snprintf(line, sizeof line, "native code: entry 0x%08X disabled for this run: its native run differs",
                broken_function);
  EXPECT_NE(told.find(line), std::string::npos) << told;
  // The run report names it.
  ASSERT_NE(g_pm_overlay_loader_section, nullptr);
  static char report[4096];
  PmText text{report, sizeof report - 1, 0};
  g_pm_overlay_loader_section(&text);
  report[text.len] = 0;
  char named[40];
  std::snprintf(named, sizeof named, "\"disabled\":[\"0x%08X\"]", broken_function);
  EXPECT_NE(std::string(report).find(named), std::string::npos) << report;
  // Disabled for the rest of the run: the comparison off, the entry stays interpreted.
  const EndState after = run_program(exe, 3);
  for (int i = 1; i < 12; ++i) EXPECT_EQ(after.result[i], interp.result[i]) << "mailbox " << i;
  EXPECT_EQ(after.ram_crc, interp.ram_crc);

  // A new run from the same cache, the comparison off: the library's ".diverged" sidecar keeps
  // the entry interpreted, and the run ends as the interpreter's.
  ASSERT_TRUE(corvael_test::read_text(library.substr(0, library.size() - 3) + ".diverged").find("D ") == 0);
  native_exec_reset();
  shard_loader_reset();
  read_overlay_options(root.c_str(), "SHARDGEN", 0x51);
  const EndState later = run_program(exe, 3);
  EXPECT_GT(native_exec_stats_snapshot().calls_total, 0u);  // the other entries run natively
  for (int i = 1; i < 12; ++i) EXPECT_EQ(later.result[i], interp.result[i]) << "mailbox " << i;
  EXPECT_EQ(later.ram_crc, interp.ram_crc);

  // The shards built again from the same guest code (as the -O2 pass builds over the -O1 ones):
  // the record stays, and so does the entry in the interpreter.
  shardgen::Toolchain full = tc;
  full.optimise = "-O2";
  shardgen::RunResult rebuilt;
  ASSERT_TRUE(shardgen::generate_shards(setup.captures_path, build, full, &rebuilt, &error)) << error;
  EXPECT_GT(rebuilt.ok, rebuilt.reused);
  ASSERT_TRUE(corvael_test::read_text(library.substr(0, library.size() - 3) + ".diverged").find("D ") == 0);
  // (Read from a copy of the cache: this process keeps the libraries it opened under their paths.)
  const std::string next_root = dir.file("next-start");
  ASSERT_EQ(std::system(("cp -a '" + root + "' '" + next_root + "'").c_str()), 0);
  native_exec_reset();
  shard_loader_reset();
  read_overlay_options(next_root.c_str(), "SHARDGEN", 0x51);
  const EndState after_rebuild = run_program(exe, 3);
  EXPECT_GT(native_exec_stats_snapshot().calls_total, 0u);
  uint32_t kept_interpreted = 0;
  for (uint32_t i = 0; i < loaded_native_entry_count(); ++i) {
    const LoadedNativeEntry& e = *loaded_native_entry(i);
    if ((e.guest_address | e.segment) == broken_function) kept_interpreted += e.diverged && e.device_touch;
  }
  EXPECT_EQ(kept_interpreted, 1u);
  for (int i = 1; i < 12; ++i) EXPECT_EQ(after_rebuild.result[i], interp.result[i]) << "mailbox " << i;
}

// A second run of the generator over the same captures and folder compiles nothing that a
// published shard holds for the same guest code and toolchain: it starts no compiler (a wrapper
// counts them) and leaves the libraries as they are. An -O2 run builds over the -O1 shards, and
// an -O1 run after it takes the -O2 code. A function the folder does not hold is compiled alone,
// into a shard beside the one that holds the others, which stays as it is.
TEST(ShardGenReuse, AWarmFolderStartsNoCompilerForWhatItHolds) {
  shard_loader_reset();
  native_exec_reset();
  TempDir dir;
  OverlayWorkerSetup setup;
  setup.captures_path = dir.file("overlay_captures.json");
  setup.game_id = "SHARDGEN";
  run_program("native_work.exe", 3, &setup);
  overlay_capture_shutdown();
  native_exec_reset();
  shard_loader_reset();
  const std::string root = dir.file("cache"), count = dir.file("compilers");
  set_shard_cache_location(root.c_str(), "SHARDGEN", 0x51);
  const std::string out = shard_build_dir("gcc");
  ASSERT_EQ(std::system(("mkdir -p '" + out + "'").c_str()), 0);
  const std::string wrapper = dir.file("cxx");
  ASSERT_TRUE(corvael_test::write_file(wrapper, "#!/bin/sh\necho \"$*\" >> '" + count + "'\nexec g++ \"$@\"\n"));
  ASSERT_EQ(chmod(wrapper.c_str(), 0755), 0);
  shardgen::Toolchain tc;
  tc.compiler = wrapper;
  tc.include_dirs = {CORVAEL_SOURCE_DIR, CORVAEL_GENERATED_DIR};
  tc.optimise = "-O1";
  auto compilers = [&] {
    const std::string text = corvael_test::read_text(count);
    return size_t(std::count(text.begin(), text.end(), '\n'));
  };
  auto generate = [&](const shardgen::Toolchain& t) {
    shardgen::RunResult r;
    std::string error;
    EXPECT_TRUE(shardgen::generate_shards(setup.captures_path, out, t, &r, &error)) << error;
    EXPECT_EQ(r.failed, 0u);
    return r;
  };
  auto libraries = [&] {
    std::map<std::string, int64_t> times;  // name -> modification time (ns)
    for (const std::string& name : corvael_test::list_dir(out))
      if (name.size() > 3 && name.compare(name.size() - 3, 3, ".so") == 0) {
        struct stat st{};
        EXPECT_EQ(stat((out + "/" + name).c_str(), &st), 0);
        times[name] = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
      }
    return times;
  };
  const shardgen::RunResult first = generate(tc);
  ASSERT_GT(first.ok, 0u);
  EXPECT_EQ(first.reused, 0u);
  const size_t first_compilers = compilers();
  ASSERT_GT(first_compilers, 0u);
  const auto built = libraries();
  ASSERT_FALSE(built.empty());

  const shardgen::RunResult again = generate(tc);
  EXPECT_EQ(compilers(), first_compilers) << corvael_test::read_text(count);
  EXPECT_EQ(again.ok, first.ok);
  EXPECT_EQ(again.reused, first.ok);
  EXPECT_EQ(libraries(), built);

  shardgen::Toolchain full = tc;
  full.optimise = "-O2";
  const shardgen::RunResult optimised = generate(full);
  EXPECT_GT(compilers(), first_compilers);
  EXPECT_EQ(optimised.reused, 0u);
  const size_t after_o2 = compilers();
  const auto rebuilt = libraries();
  EXPECT_EQ(rebuilt.size(), built.size());  // over the same names
  EXPECT_EQ(generate(tc).reused, first.ok);
  EXPECT_EQ(generate(full).reused, first.ok);
  EXPECT_EQ(compilers(), after_o2);

  // The last function of one manifest taken out: only it is compiled, into a shard of its own.
  const std::string library = out + "/" + rebuilt.begin()->first;
  const std::string manifest = library.substr(0, library.size() - 3) + ".ranges";
  std::string text = corvael_test::read_text(manifest);
  const size_t last = text.rfind("\nF ");
  ASSERT_NE(last, std::string::npos) << "a manifest of one function";
  const std::string dropped = text.substr(last + 1);
  text.erase(last + 1);
  ASSERT_TRUE(corvael_test::write_file(manifest, text));
  struct timespec same[2] = {{0, UTIME_OMIT}, {0, 0}};
  same[1].tv_sec = rebuilt.begin()->second / 1000000000;
  same[1].tv_nsec = rebuilt.begin()->second % 1000000000;
  ASSERT_EQ(utimensat(AT_FDCWD, manifest.c_str(), same, 0), 0);  // not newer than its library
  const shardgen::RunResult grown = generate(tc);
  EXPECT_EQ(grown.reused, first.ok - 1);
  EXPECT_GT(compilers(), after_o2);
  EXPECT_EQ(libraries().size(), rebuilt.size() + 1);
  // The -O2 pass builds that one over its -O1 shard, under the same name.
  EXPECT_EQ(generate(full).reused, first.ok - 1);
  const auto now = libraries();
  EXPECT_EQ(now.size(), rebuilt.size() + 1);
  for (const auto& [name, time] : rebuilt) EXPECT_EQ(now.at(name), time) << name;
  std::string added;
  for (const auto& [name, time] : now)
    if (!rebuilt.count(name)) added = name;
  ASSERT_EQ(added.size(), 29u) << added;
  const std::string added_manifest = corvael_test::read_text(out + "/" + added.substr(0, 26) + ".ranges");
  EXPECT_NE(added_manifest.find(dropped), std::string::npos) << added_manifest;
  size_t functions_in = 0;
  std::istringstream lines(added_manifest);
  for (std::string l; std::getline(lines, l);) functions_in += l.rfind("F ", 0) == 0;
  EXPECT_EQ(functions_in, 1u) << added_manifest;

  // What the warm runs left is loaded and runs natively, with the interpreter's results.
  read_overlay_options(root.c_str(), "SHARDGEN", 0x51);
  set_native_exec_enabled(false);
  const EndState interp = run_program("native_work.exe", 3);
  set_native_exec_enabled(true);
  const EndState native = run_program("native_work.exe", 3);
  EXPECT_GT(native_exec_stats_snapshot().calls_total, 0u);
  EXPECT_GE(loaded_library_count(), 1u);
  expect_same(native, interp);
  native_exec_reset();
  shard_loader_reset();
}

// Functions that share code get one body and the union's ranges (a change anywhere in the shared
// code invalidates each of them); the kernel's first 64 KiB are left to the interpreter.
TEST(ShardGenFunctions, SharedCodeIsMergedAndTheKernelAreaIsSkipped) {
  shardgen::CaptureRecord r;
  r.load_addr = 0x80010000u;
  // 0x80010000: addiu v0, v0, 1; bne v0, a0, 0x80010000; nop; jr ra; nop
  const uint32_t code[] = {0x24420001u, 0x1444FFFEu, 0x00000000u, 0x03E00008u, 0x00000000u};
  r.bytes.resize(sizeof code + 4);
  std::memcpy(r.bytes.data(), code, sizeof code);
  std::vector<shardgen::Function> fs(2);
  std::string why;
  ASSERT_TRUE(shardgen::discover_function(r, 0x80010000u, &fs[0], &why)) << why;
  ASSERT_TRUE(shardgen::discover_function(r, 0x80010004u, &fs[1], &why)) << why;  // entered in its loop
  EXPECT_EQ(fs[1].words.front(), 0x80010000u);  // code below its entry
  shardgen::merge_shared_code(r, &fs);
  for (const shardgen::Function& f : fs) {
    ASSERT_EQ(f.ranges.size(), 1u);
    EXPECT_EQ(f.ranges[0], std::make_pair(0x80010000u, 20u));
    EXPECT_EQ(f.crc, crc32_buffer(r.bytes.data(), 20));
  }
  EXPECT_EQ(fs[0].address, 0x80010000u);
  EXPECT_EQ(fs[1].address, 0x80010004u);
  shardgen::CaptureRecord k = r;
  k.load_addr = 0x80000100u;
  shardgen::Function kf;
  EXPECT_FALSE(shardgen::discover_function(k, 0x80000100u, &kf, &why));
  EXPECT_NE(why.find("kernel area"), std::string::npos) << why;
}

// A generator killed during a compile (kill -9, as the compile back end ends one that ignores
// SIGTERM) leaves its work files: a start while it still runs leaves them to it, the next start
// after it is gone removes every one, and a file merely named like one stays.
TEST(ShardGenLitter, AKilledGeneratorsWorkFilesGoAtTheNextStart) {
  namespace fs = std::filesystem;
  TempDir root;
  set_shard_cache_location(root.path().c_str(), "LITTER", 0x77);
  const std::string build = shard_build_dir("gcc");
  fs::create_directories(build);
  // A compiler that writes its object, says it started and then takes its time.
  const std::string started = root.file("started"), cc = root.file("slow-cc");
  {
    std::ofstream script(cc);
    script << "#!/bin/sh\nwhile [ $# -gt 0 ]; do [ \"$1\" = -o ] && : > \"$2\"; shift; done\necho up >> '" << started
           << "'\nexec sleep 300\n";
  }
  ASSERT_EQ(chmod(cc.c_str(), 0755), 0);
  const std::string so = build + "/00010000_00000001.so", ranges_tmp = build + "/00010000_00000001.ranges.tmp";
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    setpgid(0, 0);
    std::ofstream(ranges_tmp) << "P 0000000000000001\n";
    shardgen::Toolchain tc;
    tc.compiler = cc;
    tc.jobs = 2;
    std::string error;
    shardgen::compile_shard(tc, {"int a;", "int b;", "int c;"}, so, &error, ranges_tmp);
    _exit(0);
  }
  setpgid(child, child);
  auto work_files = [&] {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(build))
      if (e.path().filename() != kShardWorkLock) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  };
  for (int i = 0; i < 6000 && corvael_test::read_text(started).size() < 6; ++i) usleep(20000);
  ASSERT_EQ(corvael_test::read_text(started), "up\nup\n") << "two compilers side by side";
  const std::vector<std::string> during = work_files();
  for (const char* f : {"00010000_00000001.ranges.tmp", "00010000_00000001.so.gen0.cpp", "00010000_00000001.so.gen0.o",
                        "00010000_00000001.so.gen0.o.log", "00010000_00000001.so.gen2.cpp"})
    EXPECT_NE(std::find(during.begin(), during.end(), f), during.end()) << f;
  EXPECT_EQ(sweep_shard_work_files(build), 0) << "a live generator's files are its own";
  EXPECT_EQ(work_files(), during);

  kill(-child, SIGKILL);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));
  corvael_test::write_file(build + "/00010000_00000001.so.gen0.cpp.mine", "a player's copy");
  testing::internal::CaptureStderr();
  scan_shard_cache();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(work_files(), std::vector<std::string>{"00010000_00000001.so.gen0.cpp.mine"});
  EXPECT_NE(err.find("native code: removed " + std::to_string(during.size()) +
                     " work file(s) of a shard build that did not finish in " + build),
            std::string::npos)
      << err;
}

}  // namespace
