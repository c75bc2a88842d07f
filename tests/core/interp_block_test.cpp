// Decoded blocks against the step: every guest program ends with the same registers, memory,
// cycle count, load-delay state, interrupt registers, executed-word marks, cache tags and store
// count whether the fallback run executes it from decoded blocks with the inline RAM stores or one
// step at a time with every store through the bus's callback; and code changed under a block that
// is running is executed as it is in memory.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "cdrom/cdrom.h"
#include "clock/cost.h"
#include "clock/dma.h"
#include "clock/idle_skip.h"
#include "clock/mdec.h"
#include "clock/sched.h"
#include "clock/timers.h"
#include "core/bios_threads.h"
#include "core/bus.h"
#include "core/cpu_context.h"
#include "core/dispatch_fallback.h"
#include "core/function_entry.h"
#include "core/guest_runner.h"
#include "core/interp.h"
#include "core/interp_block.h"
#include "core/run_loop.h"
#include "gpu/gpu.h"
#include "gpu/renderer.h"
#include "modrt/mod_hooks.h"
#include "modrt/mod_runtime.h"
#include "overlay/native_exec.h"
#include "spu_sio/spu.h"
#include "support/test_support.h"

namespace {

struct Outcome {
  std::vector<uint8_t> ram, scratch;
  std::vector<uint32_t> cpu, executed, tags;
  uint64_t cycles = 0, steps = 0, stores = 0;
  uint32_t i_stat = 0, i_mask = 0;
};

// The bus's store callbacks behind another address: the interpreter then takes the callback for
// every store.
void callback_write32(uint32_t a, uint32_t v) { bus_write32(a, v); }
void callback_write16(uint32_t a, uint32_t v) { bus_write16(a, v); }
void callback_write8(uint32_t a, uint32_t v) { bus_write8(a, v); }
void use_store_callbacks(CpuContext& ctx) {
  ctx.write32 = callback_write32;
  ctx.write16 = callback_write16;
  ctx.write8 = callback_write8;
}

CpuContext& machine() {
  static CpuContext ctx;
  return ctx;
}

// A machine after reset with the decoded blocks on or off and no block decoded yet.
CpuContext& fresh_machine(bool blocks) {
  interp_x::g_blocks_switch = blocks ? 1 : 0;
  interp_x::blocks_clear();
  CpuContext& ctx = machine();
  ctx = CpuContext{};
  guest_machine_reset(&ctx);
  return ctx;
}

void no_frame() {}

Outcome run_program(const char* exe, bool loop, bool blocks, void (*frame)() = no_frame, void (*setup)() = nullptr) {
  CpuContext& ctx = fresh_machine(blocks);
  bios_threads_reset();
  run_loop_reset();
  idle_skip_reset();
  gpu_set_frame_callback(frame);
  GuestRun info;
  std::string error;
  Outcome o;
  EXPECT_TRUE(guest_load_exe(&ctx, corvael_test::guest_path(exe), &info, &error)) << error;
  if (!error.empty()) return o;
  if (!blocks) use_store_callbacks(ctx);
  if (std::strcmp(exe, "interp_bench_guest.exe") == 0) {
    const uint32_t passes = 3;
    std::memcpy(bus_ram_base() + 0x1F0000, &passes, 4);
  }
  if (std::strcmp(exe, "game_loop.exe") == 0) {
    // The devices its frames use (the drive answers without a disc), as game_loop_bench sets them
    // up, and three frames: GPUSTAT and root-counter polls made by groups, the step's slow loads
    // without the blocks.
    dma_reset();
    mdec_init();
    spu_reset();
    cdrom_init("");
    renderer_select(kRendererSoftware);
    gpu_reset(1);
    const uint32_t frames = 3;
    std::memcpy(bus_ram_base() + 0x1F0000, &frames, 4);
  }
  if (setup) setup();
  const uint64_t c0 = sched_now(), s0 = g_interp.step_count, w0 = g_bus_counters.stores;
  if (loop) {
    ctx.pc = info.entry;
    guest_run_loop(&ctx);
  } else {
    guest_run(&ctx, &info);
  }
  o.cycles = sched_now() - c0;
  o.steps = g_interp.step_count - s0;
  o.stores = g_bus_counters.stores - w0;
  o.ram.assign(bus_ram_base(), bus_ram_base() + 0x200000);
  o.scratch.assign(g_mem.scratchpad, g_mem.scratchpad + 0x400);
  const uint32_t* words = reinterpret_cast<const uint32_t*>(&ctx);
  o.cpu.assign(words, words + offsetof(CpuContext, read32) / 4);  // registers, COP0, GTE
  o.cpu.push_back(ctx.ld_index | ctx.ld_prev << 8 | ctx.ld_pending << 16);
  o.cpu.push_back(ctx.ld_latency);
  o.cpu.insert(o.cpu.end(), ctx.ld_countdown, ctx.ld_countdown + kLoadSlots);
  o.executed.assign(g_mem.executed_words, g_mem.executed_words + kWordBitmapWords);
  o.tags.assign(g_icache.tag, g_icache.tag + 1024);
  o.i_stat = g_irq.i_stat;
  o.i_mask = g_irq.i_mask;
  EXPECT_EQ(g_interp.abort.count, 0u) << exe << " aborted at 0x" << std::hex << g_interp.abort.pc;
  irq_set_cause_register(nullptr);
  bus_set_status_register_ref(nullptr);
  gpu_set_frame_callback(nullptr);
  return o;
}

struct Program {
  const char* exe;
  bool loop;  // through the run loop (interrupts delivered), else straight through the dispatcher
};
// The program's name in the test's own line, not its bytes.
void PrintTo(const Program& p, std::ostream* os) { *os << p.exe << (p.loop ? " (run loop)" : " (dispatcher)"); }

class BlocksAgainstSteps : public ::testing::TestWithParam<Program> {
 protected:
  void TearDown() override { interp_x::g_blocks_switch = -1; }
};

TEST_P(BlocksAgainstSteps, SameEndState) {
  const Program p = GetParam();
  const Outcome step = run_program(p.exe, p.loop, false);
  const Outcome block = run_program(p.exe, p.loop, true);
  EXPECT_GT(step.steps, 20u);
  EXPECT_EQ(block.steps, step.steps);
  EXPECT_EQ(block.cycles, step.cycles);
  EXPECT_EQ(block.stores, step.stores);
  EXPECT_EQ(block.cpu, step.cpu);
  EXPECT_TRUE(block.ram == step.ram) << "main RAM differs";
  EXPECT_TRUE(block.scratch == step.scratch) << "scratchpad differs";
  EXPECT_EQ(block.i_stat, step.i_stat);
  EXPECT_EQ(block.i_mask, step.i_mask);
  EXPECT_TRUE(block.executed == step.executed) << "executed-word marks differ";
  EXPECT_TRUE(block.tags == step.tags) << "instruction-cache tags differ";
}

// The groups take a block's device-page reads into the form that makes them only for the blocks
// that have such a read: game_loop's GPUSTAT and counter polls are marked (their block with them),
// while a program that reads only RAM leaves every block in the form without them.
TEST_F(BlocksAgainstSteps, DeviceReadsMarkOnlyTheirBlocks) {
  struct Case {
    const char* exe;
    bool reads;  // it polls GPUSTAT or a root counter
  };
  for (const Case c : {Case{"game_loop.exe", true}, Case{"interp_bench_guest.exe", false}}) {
    run_program(c.exe, false, true);
    uint32_t io_blocks = 0, io_ops = 0;
    for (const interp_x::DecodedBlock& b : interp_x::g_blocks) {
      if (b.pc == interp_x::kNoBlockPc || b.count == 0) continue;
      uint32_t marked = 0;
      for (uint32_t k = 0; k < b.count; ++k) {
        const uint8_t x = b.ops[k].xop;
        if (b.ops[k].io == 0) continue;
        ++marked;
        EXPECT_TRUE(x == interp_x::kXIoLoadW || x == interp_x::kXIoLoadH || x == interp_x::kXIoLoadHu)
            << c.exe << " block 0x" << std::hex << b.pc << " op " << std::dec << k;
      }
      if (marked) {
        EXPECT_EQ(b.io, 1u) << c.exe << " block 0x" << std::hex << b.pc;
      }
      io_blocks += b.io;
      io_ops += marked;
    }
    if (c.reads) {
      EXPECT_GT(io_blocks, 0u) << c.exe;
      EXPECT_GE(io_ops, io_blocks) << c.exe;
    } else {
      EXPECT_EQ(io_blocks, 0u) << c.exe;
    }
  }
}

// A switch that every step's charge depends on, changed by the frame hook, which a safe point
// inside a run calls: the clock ratio goes between 1 and 2 at every guest frame. Blocks entered
// after it (through links too) see it.
int s_ratio_frames;
void ratio_frame() {
  ++s_ratio_frames;
  g_cycle_scale.factor = g_cycle_scale.factor == 0x10000 ? 0x20000 : 0x10000;
}

TEST_F(BlocksAgainstSteps, TheFrameHookChangesTheClockRatio) {
  s_ratio_frames = 0;
  const Outcome step = run_program("irq_vblank.exe", true, false, ratio_frame);
  const int step_frames = s_ratio_frames;
  g_cycle_scale.factor = 0x10000;
  s_ratio_frames = 0;
  const Outcome block = run_program("irq_vblank.exe", true, true, ratio_frame);
  g_cycle_scale.factor = 0x10000;
  EXPECT_GT(step_frames, 1);
  EXPECT_EQ(s_ratio_frames, step_frames);
  EXPECT_EQ(block.steps, step.steps);
  EXPECT_EQ(block.cycles, step.cycles);
  EXPECT_EQ(block.cpu, step.cpu);
  EXPECT_TRUE(block.ram == step.ram) << "main RAM differs";
  EXPECT_EQ(block.i_stat, step.i_stat);
}

// What the dispatcher loop, the fallback runs, the function-entry hook and the safe points counted
// and recorded on the way (the dirty-block slots in table order).
std::vector<uint64_t> dispatch_records() {
  std::vector<uint64_t> v;
  const uint64_t* stats = reinterpret_cast<const uint64_t*>(&g_dispatch_stats);
  v.assign(stats, stats + sizeof(DispatchStats) / 8);
  const UnresolvedDispatchRecord& u = g_unresolved_dispatch;
  v.insert(v.end(), {u.valid, u.target, u.ra, u.in_handler, u.resume_hint});
  v.insert(v.end(), {g_fn_entry.entry_seq, g_fn_entry.stack_seq, g_fn_entry.last_sp,
                     g_fn_entry.trace_frozen, g_fn_entry.freeze_count});
  for (const FnEntryRecord& e : g_fn_entry.entry_ring) v.insert(v.end(), {e.cycle, e.addr, e.ra, e.sp});
  for (const DirtyBlockSlot& d : g_dirty_blocks)
    if (d.pc) v.insert(v.end(), {d.pc, d.hits, d.insns, d.entries, d.occ_crc, d.occ_ok, d.ext_ra});
  for (const auto& bits : g_mem.dispatch_entry_bits)
    for (uint32_t w : bits) v.push_back(w);
  const IrqDeliveryState& d = g_irq_delivery;
  v.insert(v.end(), {d.block_pc, d.hint_pc, d.last_check_cycle, d.check_count, d.masked_count,
                     d.last_istat, (uint64_t)(int64_t)d.gate_state, sched_checks_since_vblank});
  const uint64_t* irq_stats = reinterpret_cast<const uint64_t*>(&d.stats);
  v.insert(v.end(), irq_stats, irq_stats + sizeof(IrqDeliveryStats) / 8);
  v.insert(v.end(), {g_interp.step_count, g_interp.safe_point_mark, guest_dispatch_depth, interp_active,
                     exec_phase, bios_table_hits});
  return v;
}

// The host frame routine of the kernel-wait runs: counts the frame in mailbox word 9 and says in
// word 10 that it runs (the program's last wait, with SR.IEc clear, waits for it); it keeps the
// count of wait passes applied whole and SR.IEc at every frame.
struct WaitFrame {
  uint64_t applied;
  bool interrupts;
};
std::vector<WaitFrame> s_wait_frames;
void kernel_wait_frame() {
  uint8_t* const mb = bus_ram_base() + 0x1F0000;
  uint32_t w;
  std::memcpy(&w, mb + 36, 4);
  ++w;
  std::memcpy(mb + 36, &w, 4);
  w = 1;
  std::memcpy(mb + 40, &w, 4);
  s_wait_frames.push_back({g_wait_passes_applied, (machine().cop0[kCop0Status] & 1) != 0});
}

// The kernel-area VBlank waits with the runs taking the dispatcher loop's round trips themselves
// (with the wait passes applied whole, and pass by pass with that switched off) and with every
// round trip through the loop, on the block and the step path: the same end state and the same
// counts, rings, slots and safe-point marks. The VBlank interrupt arrives in the middle of every
// wait, one loop rewrites its own code on every pass and the handler rewrites another's while it
// spins. The loop that counts nothing has its passes applied whole in the run (blocks on, the
// switch on), with interrupts enabled and with SR.IEc clear.
TEST_F(BlocksAgainstSteps, KernelWaitRoundTripsInTheRunAsThroughTheLoop) {
  // {round trips in the run, wait passes applied whole}; the first is the reference.
  const struct {
    int trips, whole;
  } modes[] = {{0, 1}, {1, 1}, {1, 0}};
  constexpr int kModes = 3;
  for (const bool blocks : {false, true}) {
    Outcome out[kModes];
    std::vector<uint64_t> records[kModes];
    uint32_t passes[kModes][4];
    uint64_t applied[kModes], applied_before[kModes];
    std::vector<WaitFrame> frames[kModes];
    for (int m = 0; m < kModes; ++m) {
      g_loop_round_trips = modes[m].trips;
      g_wait_passes_on = modes[m].whole;
      s_wait_frames.clear();
      applied_before[m] = g_wait_passes_applied;
      out[m] = run_program("kernel_wait.exe", true, blocks, kernel_wait_frame);
      applied[m] = g_wait_passes_applied - applied_before[m];
      frames[m] = s_wait_frames;
      records[m] = dispatch_records();
      std::memcpy(passes[m], bus_ram_base() + 0xE100, sizeof passes[m]);
    }
    g_loop_round_trips = 1;
    g_wait_passes_on = 1;
    EXPECT_EQ(applied[0], 0u);
    EXPECT_EQ(applied[2], 0u);
    for (int m = 1; m < kModes; ++m) {
      SCOPED_TRACE(::testing::Message() << "blocks " << blocks << ", wait passes whole " << modes[m].whole);
      const Outcome& a = out[0];
      const Outcome& b = out[m];
      for (int i = 0; i < 4; ++i) {
        EXPECT_GT(passes[0][i], 100u) << "loop " << i << " ran too few passes to test";
        EXPECT_EQ(passes[m][i], passes[0][i]) << "loop " << i;
      }
      ASSERT_EQ(frames[m].size(), frames[0].size());
      ASSERT_GE(frames[m].size(), 2u);
      // The last frame ends the wait with SR.IEc clear, which began after the frame before it.
      const WaitFrame& last = frames[m].back();
      const WaitFrame& before = frames[m][frames[m].size() - 2];
      EXPECT_FALSE(last.interrupts);
      if (blocks && modes[m].whole) {
        EXPECT_GT(before.applied - applied_before[m], 1000u) << "no passes applied with interrupts enabled";
        EXPECT_GT(last.applied - before.applied, 1000u) << "no passes applied with SR.IEc clear";
      } else {
        EXPECT_EQ(applied[m], 0u);
      }
      EXPECT_GE(guest_mailbox(4), 8u);  // two rounds of three waits, then two VBlanks
      EXPECT_EQ(b.steps, a.steps);
      EXPECT_EQ(b.cycles, a.cycles);
      EXPECT_EQ(b.stores, a.stores);
      EXPECT_EQ(b.cpu, a.cpu);
      EXPECT_TRUE(b.ram == a.ram) << "main RAM differs";
      EXPECT_TRUE(b.scratch == a.scratch) << "scratchpad differs";
      EXPECT_EQ(b.i_stat, a.i_stat);
      EXPECT_EQ(b.i_mask, a.i_mask);
      EXPECT_TRUE(b.executed == a.executed) << "executed-word marks differ";
      EXPECT_TRUE(b.tags == a.tags) << "instruction-cache tags differ";
      ASSERT_EQ(records[m].size(), records[0].size());
      for (size_t k = 0; k < records[0].size(); ++k) EXPECT_EQ(records[m][k], records[0][k]) << "record word " << k;
    }
  }
}

// The same with the instruction freeze armed at the wait loop that counts nothing, to trip in the
// middle of its first wait: every dispatch there counts, in the run as through the loop.
void arm_freeze_at_the_wait() {
  g_fn_entry.freeze_addr = 0xE140;
  g_fn_entry.freeze_nth = 20000;
  g_fn_entry.freeze_count = 0;
}

TEST_F(BlocksAgainstSteps, KernelWaitWithTheInstructionFreezeArmedAtTheWait) {
  std::vector<uint64_t> records[2];
  Outcome out[2];
  for (const int trips : {0, 1}) {
    g_loop_round_trips = trips;
    out[trips] = run_program("kernel_wait.exe", true, true, kernel_wait_frame, arm_freeze_at_the_wait);
    records[trips] = dispatch_records();
    EXPECT_EQ(g_fn_entry.trace_frozen, 1u);
    EXPECT_GT(g_fn_entry.freeze_count, 20000u);
  }
  g_loop_round_trips = 1;
  g_fn_entry.freeze_addr = 0;
  EXPECT_EQ(out[1].cycles, out[0].cycles);
  EXPECT_EQ(out[1].cpu, out[0].cpu);
  ASSERT_EQ(records[1].size(), records[0].size());
  for (size_t k = 0; k < records[0].size(); ++k) EXPECT_EQ(records[1][k], records[0][k]) << "record word " << k;
}

// A run with the round trips in the run (index 1) ends as the one with every round trip through
// the loop (index 0): the same steps, cycles, CPU state, main RAM and dispatch records.
void expect_same_run(const Outcome (&out)[2], const std::vector<uint64_t> (&records)[2]) {
  EXPECT_EQ(out[1].steps, out[0].steps);
  EXPECT_EQ(out[1].cycles, out[0].cycles);
  EXPECT_EQ(out[1].cpu, out[0].cpu);
  EXPECT_TRUE(out[1].ram == out[0].ram) << "main RAM differs";
  ASSERT_EQ(records[1].size(), records[0].size());
  for (size_t k = 0; k < records[0].size(); ++k) EXPECT_EQ(records[1][k], records[0][k]) << "record word " << k;
}

// The same with a mod plan's boot trigger armed (a match arms one for the boot of every game):
// at another address the runs still take their round trips and apply the wait passes whole, and
// at the wait loop's own head the loop's step still meets it once, applies the (empty) plan and
// disarms it; the end state is the one every round trip through the loop gives.
uint32_t s_boot_trigger = 0;
void arm_boot_trigger() {
  ModRuntimeState& m = mod_runtime_state();
  m.mods_active = true;
  m.boot_patches_done = false;
  m.boot_trigger_address = s_boot_trigger;
  mod_boot_trigger_rearm();
}

TEST_F(BlocksAgainstSteps, KernelWaitRoundTripsWithABootTriggerArmed) {
  const struct {
    uint32_t trigger;
    bool armed_after;  // the trigger is never entered
  } cases[] = {{0x001FF000, true}, {0xE140, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "trigger 0x" << std::hex << c.trigger);
    s_boot_trigger = c.trigger;
    std::vector<uint64_t> records[2];
    Outcome out[2];
    uint64_t applied[2];
    uint32_t armed[2];
    for (const int trips : {0, 1}) {
      g_loop_round_trips = trips;
      const uint64_t before = g_wait_passes_applied;
      out[trips] = run_program("kernel_wait.exe", true, true, kernel_wait_frame, arm_boot_trigger);
      applied[trips] = g_wait_passes_applied - before;
      armed[trips] = mod_boot_trigger_armed;
      records[trips] = dispatch_records();
    }
    g_loop_round_trips = 1;
    ModRuntimeState& m = mod_runtime_state();
    m.mods_active = false;
    m.boot_patches_done = false;
    m.boot_trigger_address = 0;
    mod_boot_trigger_rearm();
    EXPECT_EQ(armed[0], c.armed_after ? 1u : 0u);
    EXPECT_EQ(armed[1], armed[0]);
    EXPECT_EQ(applied[0], 0u);
    EXPECT_GT(applied[1], 2000u) << "no wait passes applied with the boot trigger armed";
    expect_same_run(out, records);
  }
}

// The same with the native overlay layer on and no entry loaded (an overlay cache with nothing
// compiled yet, or native execution switched off): its refusal of the wait loops' targets, once
// cached, lets the runs take their round trips and apply the wait passes whole as without it, with
// the same end state, records and refusal counts as every round trip through the loop.
void activate_native_layer() {
  native_exec_reset();
  native_exec_activate(true);
}

TEST_F(BlocksAgainstSteps, KernelWaitRoundTripsWithTheNativeLayerOn) {
  std::vector<uint64_t> records[2];
  Outcome out[2];
  uint64_t applied[2], refused[2], alias[2];
  for (const int trips : {0, 1}) {
    g_loop_round_trips = trips;
    const uint64_t before = g_wait_passes_applied;
    out[trips] = run_program("kernel_wait.exe", true, true, kernel_wait_frame, activate_native_layer);
    applied[trips] = g_wait_passes_applied - before;
    records[trips] = dispatch_records();
    const NativeExecStats st = native_exec_stats_snapshot();
    refused[trips] = st.refused;
    alias[trips] = st.segment_alias_interp;
  }
  g_loop_round_trips = 1;
  native_exec_reset();
  EXPECT_EQ(applied[0], 0u);
  EXPECT_GT(applied[1], 2000u) << "no wait passes applied with the native layer on";
  EXPECT_GT(refused[0], applied[1]);
  EXPECT_EQ(refused[1], refused[0]);
  EXPECT_EQ(alias[1], alias[0]);
  expect_same_run(out, records);
}

INSTANTIATE_TEST_SUITE_P(
    GuestPrograms, BlocksAgainstSteps,
    ::testing::Values(Program{"interp_alu.exe", false}, Program{"interp_edge.exe", false},
                      Program{"interp_regimm.exe", false},
                      Program{"interp_bench_guest.exe", false}, Program{"gte_cop2.exe", false},
                      Program{"dma_list.exe", false}, Program{"clip_site.exe", false},
                      Program{"guest_hello.exe", false}, Program{"irq_vblank.exe", true},
                      Program{"irq_nested.exe", true}, Program{"thread_pingpong.exe", true},
                      Program{"kernel_wait.exe", true}, Program{"game_loop.exe", false},
                      Program{"write_queue.exe", false}),
    [](const ::testing::TestParamInfo<Program>& i) {
      std::string n = i.param.exe;
      return n.substr(0, n.find('.'));
    });

// A routine whose block stores into its own page on later passes: the first pass (the store goes
// to another page) marks the words executed, so later passes enter the decoded block. On the
// second pass the store rewrites the very next word, which must run as it is in memory; on the
// fourth (the third marked the words again) it hits a data word of the same page, which clears
// the page's executed-word marks, and the ops after it must mark themselves again as the step
// does.
TEST(DecodedBlocks, StoresIntoTheRunningBlocksPage) {
  std::vector<uint32_t> marks[2];
  uint64_t cycles[2] = {0, 0};
  for (int blocks = 0; blocks < 2; ++blocks) {
    CpuContext& ctx = fresh_machine(blocks != 0);
    constexpr uint32_t kCode = 0x80100000;
    const uint32_t code[] = {
        0x8CA90040,  // lw    t1, 0x40(a1)      t1 = the replacement word
        0x00000000,  // nop
        0xAC890000,  // sw    t1, 0(a0)         into data, or into the next word
        0x24020001,  // addiu v0, zero, 1       replaced by addiu v0, zero, 2
        0x24030003,  // addiu v1, zero, 3
        0x03E00008,  // jr    ra
        0x00000000,  // nop
    };
    guest_poke_words(kCode, code, 7);
    const uint32_t replacement = 0x24020002;
    guest_poke_words(kCode + 0x40, &replacement, 1);
    ctx.gpr[5] = kCode;
    const uint64_t c0 = sched_now();
    const uint32_t targets[] = {0x80180000, kCode + 12, 0x80180000, kCode + 0x80};
    for (int pass = 0; pass < 4; ++pass) {
      ctx.gpr[4] = targets[pass];
      ctx.gpr[31] = 0;
      guest_dispatch_entry(&ctx, kCode);
      EXPECT_EQ(ctx.gpr[2], pass == 0 ? 1u : 2u) << "pass " << pass << " blocks " << blocks;
      EXPECT_EQ(ctx.gpr[3], 3u);
    }
    cycles[blocks] = sched_now() - c0;
    marks[blocks].assign(g_mem.executed_words, g_mem.executed_words + kWordBitmapWords);
  }
  EXPECT_EQ(cycles[1], cycles[0]);
  EXPECT_TRUE(marks[1] == marks[0]) << "executed-word marks differ";
  interp_x::g_blocks_switch = -1;
}

// Runs code (poked at kCode, data at kCode + 0x400) from a fresh machine `passes` times through
// the dispatcher, the first pass marking the words so that later passes enter decoded blocks;
// returns the registers, the load-delay state, the multiply/divide unit's ready cycle, the cycles,
// the steps, the store count, the last
// store's address and the words at kStoreData and the scratchpad's first word after every pass.
// before(pass), when given, runs before each pass.
constexpr uint32_t kCode = 0x80100000;
constexpr uint32_t kStoreData = 0x80180000;  // a page without code

std::vector<uint64_t> run_fixture(bool blocks, const std::vector<uint32_t>& code,
                                  const std::vector<uint32_t>& data, int passes, uint32_t code_at = kCode,
                                  const std::function<void(int)>& before = nullptr) {
  CpuContext& ctx = fresh_machine(blocks);
  guest_poke_words(code_at, code.data(), (uint32_t)code.size());
  guest_poke_words(kCode + 0x400, data.data(), (uint32_t)data.size());
  std::vector<uint64_t> out;
  const uint64_t c0 = sched_now();
  for (int pass = 0; pass < passes; ++pass) {
    // Each pass starts the batch at another distance from its limit.
    for (int k = 0; k < pass * 7; ++k) interp_charge_cycles(1);
    if (before) before(pass);
    ctx.gpr[5] = kCode + 0x400;
    ctx.gpr[31] = 0;
    guest_dispatch_entry(&ctx, code_at);
    out.insert(out.end(), ctx.gpr, ctx.gpr + 32);
    out.insert(out.end(), ctx.ld_countdown, ctx.ld_countdown + kLoadSlots);
    out.push_back(ctx.ld_index | ctx.ld_prev << 8 | ctx.ld_pending << 16);
    out.push_back(ctx.ld_latency);
    out.push_back(ctx.muldiv_ready_cycle);
    out.push_back(sched_now() - c0);
    out.push_back(g_interp.step_count);
    out.push_back(g_bus_counters.stores);
    out.push_back(guest_store_pc);
    uint32_t words[8], scratch;
    std::memcpy(words, bus_ram_base() + (kStoreData & 0x1FFFFF), sizeof words);
    std::memcpy(&scratch, g_mem.scratchpad, 4);
    out.insert(out.end(), words, words + 8);
    out.push_back(scratch);
    // The executed-word marks of the data page (a store into a page with executed code clears them).
    const uint32_t page = (kStoreData & 0x1FFFFF) >> 12;
    out.insert(out.end(), g_mem.executed_words + page * 32, g_mem.executed_words + page * 32 + 32);
    out.push_back((g_mem.executed_pages[page >> 5] >> (page & 31)) & 1);
  }
  EXPECT_EQ(g_interp.abort.count, 0u);
  interp_x::g_blocks_switch = -1;
  return out;
}

// Runs the fixture on both paths and expects the same outcome; returns the steps' outcome.
std::vector<uint64_t> same_on_both_paths(const std::vector<uint32_t>& code, const std::vector<uint32_t>& data,
                                         int passes, uint32_t code_at = kCode,
                                         const std::function<void(int)>& before = nullptr) {
  const std::vector<uint64_t> step = run_fixture(false, code, data, passes, code_at, before);
  const std::vector<uint64_t> block = run_fixture(true, code, data, passes, code_at, before);
  EXPECT_EQ(block.size(), step.size());
  for (size_t k = 0; k < step.size() && k < block.size(); ++k) EXPECT_EQ(block[k], step[k]) << "word " << k;
  return step;
}

// Every shift, ALU, set and immediate instruction on negative and positive operands, straight
// after loads (the first op of a run retires the load; later ones sit in its shadow, use the
// loaded register or overwrite it), after a load into r0, and byte loads and multiply and divide
// waits among them: blocks and steps agree on every result, countdown, charge and step count.
TEST(DecodedBlocks, PlainOpsLoadsAndWaitsInAndOutOfLoadShadows) {
  const std::vector<uint32_t> code = {
      0x10000001,  // b     +2              blocks after a transfer in the run's page run quiet
      0x00000000,  // nop
      0x8CA80000,  // lw    t0, 0(a1)       t0 = 0xF0000123
      0x8CA90004,  // lw    t1, 4(a1)       t1 = 5
      0x000850C3,  // sra   t2, t0, 3
      0x000858C2,  // srl   t3, t0, 3
      0x00096140,  // sll   t4, t1, 5
      0x01286807,  // srav  t5, t0, t1
      0x01287006,  // srlv  t6, t0, t1
      0x01097804,  // sllv  t7, t1, t0
      0x01098020,  // add   s0, t0, t1
      0x01098822,  // sub   s1, t0, t1
      0x8CB20008,  // lw    s2, 8(a1)       s2 = 0x0F0F0F0F
      0x02489824,  // and   s3, s2, t0      uses the loaded register in its shadow
      0x0248A025,  // or    s4, s2, t0
      0x0248A826,  // xor   s5, s2, t0
      0x0248B027,  // nor   s6, s2, t0
      0x0109B82A,  // slt   s7, t0, t1
      0x0109C02B,  // sltu  t8, t0, t1
      0x8CA0000C,  // lw    zero, 12(a1)    a load into r0
      0x2119FFF0,  // addi  t9, t0, -16
      0x80120400,  // lb    s2, 0x400(zero) a byte load based on r0, right after a load into r0
      0x90A90002,  // lbu   t1, 2(a1)
      0x80BA0000,  // lb    k0, 0(a1)
      0x2902FFFF,  // slti  v0, t0, -1
      0x2D03FFFF,  // sltiu v1, t0, -1
      0x3104FF0F,  // andi  a0, t0, 0xFF0F
      0x3506F0F0,  // ori   a2, t0, 0xF0F0
      0x39070FF0,  // xori  a3, t0, 0x0FF0
      0x3C08ABCD,  // lui   t0, 0xABCD      overwrites a source of the ops above
      0x01004821,  // addu  t1, t0, zero
      0x8CA90000,  // lw    t1, 0(a1)
      0x00000000,  // nop
      0x01294821,  // addu  t1, t1, t1
      0x01090018,  // mult  t0, t1
      0x8CB00000,  // lw    s0, 0(a1)
      0x00008812,  // mflo  s1              waits for the product inside the load's shadow
      0x02109021,  // addu  s2, s0, s0
      0x0109001A,  // div   t0, t1
      0x00009810,  // mfhi  s3
      0x03E00008,  // jr    ra
      0x24420001,  // addiu v0, v0, 1
  };
  const std::vector<uint32_t> data = {0xF0000123, 5, 0x0F0F0F0F, 0x12345678};
  const std::vector<uint64_t> step = same_on_both_paths(code, data, 12);
  EXPECT_EQ(step[10], 0xFE000024u);  // t2 = sra
  EXPECT_EQ(step[11], 0x1E000024u);  // t3 = srl
}

// Groups that start while countdowns set by stepped ops still run: after two partial-word loads
// (never grouped; the group retires the second while the first one's shadow runs), after a load
// retired by a scratchpad store (stepped; nothing pending at the group's start) and after a
// scratchpad load (dropped from the groups), each followed by plain ops that read the loaded
// register at once, some ops later or not at all: blocks and steps agree.
TEST(DecodedBlocks, GroupsStartingInsideAStepsLoadShadow) {
  const std::vector<uint32_t> code = {
      0x10000001,  // b     +2
      0x00000000,  // nop
      0x3C0D1F80,  // lui   t5, 0x1F80      the scratchpad
      0x88A80003,  // lwl   t0, 3(a1)       stepped
      0x88A90007,  // lwl   t1, 7(a1)       stepped: retires t0
      0x016B5021,  // addu  t2, t3, t3      a group: retires t1, t0's shadow runs
      0x014A5821,  // addu  t3, t2, t2
      0x010B6025,  // or    t4, t0, t3      reads t0 in its shadow
      0x01897021,  // addu  t6, t4, t1
      0x88AF0003,  // lwl   t7, 3(a1)       stepped
      0xADAE0000,  // sw    t6, 0(t5)       stepped (the bus's callback): retires t7
      0x01CE8021,  // addu  s0, t6, t6      a group with nothing pending, t7's shadow running
      0x02108821,  // addu  s1, s0, s0
      0x02309026,  // xor   s2, s1, s0
      0x01F29821,  // addu  s3, t7, s2      reads t7 late in its shadow
      0x0273A021,  // addu  s4, s3, s3
      0x8DB50000,  // lw    s5, 0(t5)       a scratchpad load: stepped
      0x0294B021,  // addu  s6, s4, s4
      0x02D6B821,  // addu  s7, s6, s6
      0x02F7C021,  // addu  t8, s7, s7
      0x02B8C821,  // addu  t9, s5, t8      reads s5 after its shadow
      0x03E00008,  // jr    ra
      0x24420001,  // addiu v0, v0, 1
  };
  const std::vector<uint32_t> data = {0xF0000123, 5, 0x0F0F0F0F, 0x12345678};
  const std::vector<uint64_t> step = same_on_both_paths(code, data, 12);
}

// Blocks whose groups run from their memo (the load-delay steps made once per entry state) in
// every way one may leave it: a store and a load that reach the scratchpad on some passes (the
// group stops there with countdowns running, and the load is dropped from the groups), a delay
// slot's store that does, multiply and divide folds with the batch at every distance from its
// limit, a move from LO in a load's shadow (a memo refused), and a load-free block entered from
// two paths with no countdown running but another ld_index each, which it must leave as it found
// it: blocks and steps agree after every pass.
TEST(DecodedBlocks, GroupsFromTheirMemoInEveryEntryState) {
  const std::vector<uint32_t> code = {
      0x10000001,  // b     +2
      0x00000000,  // nop
      0x8CAB0010,  // lw    t3, 16(a1)      the path to the last block
      0x8CB20014,  // lw    s2, 20(a1)      where the stores go: RAM or the scratchpad
      0x8CB60018,  // lw    s6, 24(a1)      where the load reads: RAM or the scratchpad
      0x00000000,  // nop
      0x10000001,  // b     Y
      0x00000000,  // nop
      0x8CB30000,  // Y: lw s3, 0(a1)
      0x0273A021,  // addu  s4, s3, s3
      0xAE540000,  // sw    s4, 0(s2)       the group stops here on some passes, s3's shadow running
      0x0292A821,  // addu  s5, s4, s2
      0x8ED70000,  // lw    s7, 0(s6)       and here (then dropped from the groups)
      0x02F76821,  // addu  t5, s7, s7
      0x000D6880,  // sll   t5, t5, 2
      0x10000001,  // beq   zero, zero, W
      0xAE4D0008,  // sw    t5, 8(s2)       a slot's store
      0x02B30018,  // W: mult s5, s3
      0x02B54021,  // addu  t0, s5, s5
      0x01144021,  // addu  t0, t0, s4
      0x00007812,  // mflo  t7              waits for the product
      0x010F4026,  // xor   t0, t0, t7
      0x01150019,  // multu t0, s5
      0x0000C810,  // mfhi  t9
      0x03281021,  // addu  v0, t9, t0
      0x10000001,  // beq   zero, zero, Z
      0x00000000,  // nop
      0x02B30018,  // Z: mult s5, s3
      0x8CAE0000,  // lw    t6, 0(a1)
      0x00007812,  // mflo  t7              in t6's shadow
      0x01EEC021,  // addu  t8, t7, t6
      0x1560000A,  // bne   t3, zero, PA
      0x0318C021,  // addu  t8, t8, t8
      0x8CAA0004,  // PB: lw t2, 4(a1)      ld_index names t2 from here
      0x014A3021,  // addu  a2, t2, t2
      0x00E73821,  // addu  a3, a3, a3
      0x00E73821,  // addu  a3, a3, a3
      0x00E73821,  // addu  a3, a3, a3
      0x00E73821,  // addu  a3, a3, a3
      0x00E73821,  // addu  a3, a3, a3      t2's countdown has run out
      0x1000000A,  // beq   zero, zero, X
      0x00000000,  // nop
      0x8CA90004,  // PA: lw t1, 4(a1)      ld_index names t1 from here
      0x01293021,  // addu  a2, t1, t1
      0x00E73821,  // addu  a3, a3, a3
      0x00E73821,  // addu  a3, a3, a3
      0x00E73821,  // addu  a3, a3, a3
      0x00E73821,  // addu  a3, a3, a3
      0x00E73821,  // addu  a3, a3, a3
      0x10000001,  // beq   zero, zero, X
      0x00000000,  // nop
      0x00C78021,  // X: addu s0, a2, a3    no load: ld_index stays as the path left it
      0x02108821,  // addu  s1, s0, s0
      0x02268026,  // xor   s0, s1, a2
      0x02308821,  // addu  s1, s1, s0
      0x03E00008,  // jr    ra
      0x00000000,  // nop
  };
  std::vector<uint32_t> data = {0x12345, 7, 0, 0, 0, 0, 0};
  const auto before = [](int pass) {
    const uint32_t words[3] = {(uint32_t)pass & 1, pass % 3 == 2 ? 0x1F800000u : kStoreData,
                               pass % 4 == 3 ? 0x1F800010u : kCode + 0x400};
    guest_poke_words(kCode + 0x400 + 16, words, 3);
  };
  const std::vector<uint64_t> step = same_on_both_paths(code, data, 24, kCode, before);
  // ld_index at the end of every pass but the first two (which fill the instruction cache): the
  // register of the path's load.
  const size_t per_pass = step.size() / 24;
  for (int pass = 2; pass < 24; ++pass)
    EXPECT_EQ(step[pass * per_pass + 32 + kLoadSlots] & 0xFF, (pass & 1) ? 9u : 10u) << "pass " << pass;
}

// A group's store into a data page that later holds executed code: on the passes before, the
// store finds the page plain RAM (and a memo run keeps that); a routine in that page then runs,
// and from the next pass the store takes the bus's path, which clears the page's marks: blocks
// and steps agree on the marks after every pass.
TEST(DecodedBlocks, StoresIntoAPageThatGainsCode) {
  const std::vector<uint32_t> code = {
      0x10000001,  // b     +2
      0x00000000,  // nop
      0x8CA80010,  // lw    t0, 16(a1)      1: call the routine this pass
      0x8CB20014,  // lw    s2, 20(a1)      the data page
      0x03E0B821,  // addu  s7, ra, zero
      0x10000001,  // b     +2
      0x00000000,  // nop
      0x01084821,  // addu  t1, t0, t0
      0x01295021,  // addu  t2, t1, t1
      0xAE4A0040,  // sw    t2, 0x40(s2)
      0x014A5821,  // addu  t3, t2, t2
      0x11000003,  // beq   t0, zero, +4
      0x264C0100,  // addiu t4, s2, 0x100   the routine
      0x0180F809,  // jalr  t4
      0x00000000,  // nop
      0x02E00008,  // jr    s7
      0x00000000,  // nop
  };
  const std::vector<uint32_t> data = {0, 0, 0, 0, 0, kStoreData};
  const auto before = [](int pass) {
    if (pass == 0) {
      const uint32_t routine[2] = {0x03E00008, 0x00000000};  // jr ra; nop
      guest_poke_words(kStoreData + 0x100, routine, 2);
    }
    const uint32_t call = pass == 4 ? 1 : 0;
    guest_poke_words(kCode + 0x400 + 16, &call, 1);
  };
  const std::vector<uint64_t> step = same_on_both_paths(code, data, 8, kCode, before);
  const size_t per_pass = step.size() / 8;
  EXPECT_EQ(step[5 * per_pass - 1], 1u);  // the routine's page marked after it ran
  EXPECT_EQ(step[6 * per_pass - 1], 0u);  // and cleared by the store of the next pass
}

// A run entered in the kernel area (every transfer ends it) whose only block is entered with the
// run's page cache still empty: with no kernel patch range it runs without the per-step rules,
// its kernel-area loads through the software load slot (the next op sees the old value): blocks
// and steps agree.
TEST(DecodedBlocks, KernelAreaRunsFromTheirFirstBlock) {
  const std::vector<uint32_t> code = {
      0x8CA80000,  // lw    t0, 0(a1)
      0x01084821,  // addu  t1, t0, t0      the old t0
      0x01085021,  // addu  t2, t0, t0      the loaded t0
      0x8CAB0004,  // lw    t3, 4(a1)
      0x00000000,  // nop
      0x01696021,  // addu  t4, t3, t1
      0x000C6880,  // sll   t5, t4, 2
      0xACAD0010,  // sw    t5, 16(a1)
      0x03E00008,  // jr    ra
      0x24420001,  // addiu v0, v0, 1
  };
  const std::vector<uint32_t> data = {0xF0000123, 5, 0x0F0F0F0F, 0x12345678};
  const uint32_t kKernelCode = 0x8000E000;
  const std::vector<uint64_t> step = same_on_both_paths(code, data, 12, kKernelCode);
  EXPECT_EQ(step[9], 0u);             // t1 from t0 as it was before the load
  EXPECT_EQ(step[10], 0xE0000246u);  // t2 from the loaded t0
}

// Kernel-area loads in groups: a word that changes on every pass (deferred by the software load
// slot, so stepped, with the next op reading the old value), words, halves and bytes that read
// what their register holds already (run in the group, on from the second pass), one read at once
// by the next op, and a wait loop's load, NOP and branch back: blocks and steps agree.
TEST(DecodedBlocks, KernelAreaLoadsThatLeaveTheirRegister) {
  const std::vector<uint32_t> code = {
      0x8CA80000,  // lw    t0, 0(a1)       changes on every pass
      0x01084821,  // addu  t1, t0, t0      the old t0 on a changing pass
      0x8CAB0004,  // lw    t3, 4(a1)       the same word from the second pass on
      0x016B6021,  // addu  t4, t3, t3      t3 at once
      0x84AD0008,  // lh    t5, 8(a1)
      0x90AE000B,  // lbu   t6, 11(a1)
      0x01AE7821,  // addu  t7, t5, t6
      0x25100001,  // addiu s0, t0, 1
      0xACB00000,  // sw    s0, 0(a1)       the next pass's t0
      0x8CB10004,  // lw    s1, 4(a1)
      0x00000000,  // nop
      0x1620FFFD,  // bnez  s1, -3          back to the load while the word is nonzero
      0x2652FFFF,  // addiu s2, s2, -1
      0x03E00008,  // jr    ra
      0x24420001,  // addiu v0, v0, 1
  };
  // Word 1 is zero, so the wait loop falls through at once; its load still runs each pass.
  const std::vector<uint32_t> data = {0xF0000123, 0, 0x8001FF80, 0x12345678};
  const uint32_t kKernelCode = 0x8000E000;
  const std::vector<uint64_t> step = same_on_both_paths(code, data, 12, kKernelCode);
  EXPECT_EQ(step[9], 0u);             // t1 from t0 as it was before the first pass's load
  EXPECT_EQ(step[13], 0xFFFFFF80u);  // t5: the half sign-extended
  EXPECT_EQ(step[14], 0x80u);        // t6: the byte
}

// Word, half and byte stores inside runs of plain ops, as a group's first op and later ones, in
// and out of load shadows, into a page without code (the group's inline stores) and beside stores
// that take the bus's callback (the scratchpad, the kernel's RAM), and in a delay slot: blocks and
// steps agree on every register, countdown, charge, step, store count and stored byte.
TEST(DecodedBlocks, StoresInRunsOfPlainOps) {
  const std::vector<uint32_t> code = {
      0x10000001,  // b     +2
      0x00000000,  // nop
      0x3C068018,  // lui   a2, 0x8018      kStoreData
      0x8CA80000,  // lw    t0, 0(a1)
      0xACC80000,  // sw    t0, 0(a2)       in the load's shadow, first op of a group
      0x25090001,  // addiu t1, t0, 1
      0xA4C90004,  // sh    t1, 4(a2)
      0x01095021,  // addu  t2, t0, t1
      0xA0CA0006,  // sb    t2, 6(a2)
      0x3C0B1F80,  // lui   t3, 0x1F80
      0xAD690000,  // sw    t1, 0(t3)       the scratchpad: through the callback, ends the group
      0x000A6040,  // sll   t4, t2, 1
      0xACCC0008,  // sw    t4, 8(a2)
      0x8CAD0004,  // lw    t5, 4(a1)
      0xA0CD0009,  // sb    t5, 9(a2)       byte store in the load's shadow
      0xA4CD000A,  // sh    t5, 10(a2)
      0xACCD000C,  // sw    t5, 12(a2)
      0x24C70002,  // addiu a3, a2, 2
      0xA4ED0000,  // sh    t5, 0(a3)
      0xACC60010,  // sw    a2, 16(a2)
      0xA0C00014,  // sb    zero, 20(a2)
      0xAC0D7FF0,  // sw    t5, 0x7FF0(zero) the kernel's RAM: through the callback
      0x25AD0001,  // addiu t5, t5, 1
      0x03E00008,  // jr    ra
      0xACC80018,  // sw    t0, 24(a2)      a store in the delay slot
  };
  const std::vector<uint32_t> data = {0x89ABCDEF, 0x01020304};
  const std::vector<uint64_t> step = same_on_both_paths(code, data, 12);
  // After the first pass: the words stored at kStoreData and into the scratchpad.
  const size_t w = 32 + kLoadSlots + 7;
  const uint64_t stored[9] = {0x0304CDEF, 0x00DFCDF0, 0x030404BE, 0x01020304, 0x80180000, 0, 0x89ABCDEF, 0,
                              0x89ABCDF0};
  for (size_t k = 0; k < 9; ++k) EXPECT_EQ(step[w + k], stored[k]) << "word " << k;
}

// Loads, multiply/divide starts and the moves from and to HI and LO inside runs of plain ops:
// back-to-back loads into one register, a load through the register the previous load fills, half
// and byte loads, loads based on r0 right after a load into r0, loads from the scratchpad and an I/O register (through the bus, ending the
// group), products and quotients read at once, a cycle late and many cycles late, division by
// zero and the overflowing quotient, and MTHI/MTLO read back: blocks and steps agree on every
// register, countdown, charge, step count and store.
TEST(DecodedBlocks, LoadsAndMultiplyDivideInRunsOfPlainOps) {
  const std::vector<uint32_t> code = {
      0x10000001,  // b     +2
      0x00000000,  // nop
      0x8CA80000,  // lw    t0, 0(a1)
      0x8CA80004,  // lw    t0, 4(a1)       the same register again, back to back
      0x8CA0000C,  // lw    zero, 12(a1)    a load into r0: the next op starts r0's countdown
      0x01084821,  // addu  t1, t0, t0
      0x8C100400,  // lw    s0, 0x400(zero) based on r0 while its countdown runs
      0x8CA0000C,  // lw    zero, 12(a1)
      0x01084821,  // addu  t1, t0, t0
      0x90140400,  // lbu   s4, 0x400(zero) a byte load based on r0
      0x8CAA0008,  // lw    t2, 8(a1)       t2 = a1
      0x8D4B0000,  // lw    t3, 0(t2)       through the register the load before filled
      0x84AC0002,  // lh    t4, 2(a1)
      0x94AD0002,  // lhu   t5, 2(a1)
      0x80AE0003,  // lb    t6, 3(a1)
      0x90AF0003,  // lbu   t7, 3(a1)
      0x26110001,  // addiu s1, s0, 1
      0x84120400,  // lh    s2, 0x400(zero)
      0x84120402,  // lh    s2, 0x402(zero) the same register again
      0x00129880,  // sll   s3, s2, 2
      0x3C181F80,  // lui   t8, 0x1F80
      0x8F150000,  // lw    s5, 0(t8)       the scratchpad: through the bus
      0x02A8B021,  // addu  s6, s5, t0
      0x8F171070,  // lw    s7, 0x1070(t8)  I_STAT: through the bus
      0x01090018,  // mult  t0, t1
      0x00001012,  // mflo  v0              at once: waits
      0x01280019,  // multu t1, t0
      0x24430003,  // addiu v1, v0, 3
      0x00003010,  // mfhi  a2
      0x01000011,  // mthi  t0
      0x01200013,  // mtlo  t1
      0x00003810,  // mfhi  a3
      0x0000C812,  // mflo  t9
      0x0100001A,  // div   t0, zero
      0x00002012,  // mflo  a0
      0x0000D010,  // mfhi  k0
      0x0120001B,  // divu  t1, zero
      0x8CA80000,  // lw    t0, 0(a1)
      0x0000D812,  // mflo  k1              waits inside the load's shadow
      0x3C088000,  // lui   t0, 0x8000
      0x2409FFFF,  // addiu t1, zero, -1
      0x0109001A,  // div   t0, t1          the overflowing quotient
      0x3C068018,  // lui   a2, 0x8018      kStoreData
      0xACC80000,  // sw    t0, 0(a2)
      0x8CBC000C,  // lw    gp, 12(a1)
      0x0388E021,  // addu  gp, gp, t0
      0x00005810,  // mfhi  t3
      0x00006012,  // mflo  t4
      0x018C0018,  // mult  t4, t4
      0x256B0001,  // addiu t3, t3, 1
      0x256B0001,  // addiu t3, t3, 1
      0x256B0001,  // addiu t3, t3, 1
      0x256B0001,  // addiu t3, t3, 1
      0x256B0001,  // addiu t3, t3, 1
      0x00006812,  // mflo  t5              many cycles later
      0x24010003,  // addiu at, zero, 3
      0x00210018,  // mult  at, at          7 cycles
      0x256B0001,  // addiu t3, t3, 1
      0x256B0001,  // addiu t3, t3, 1
      0x256B0001,  // addiu t3, t3, 1
      0x256B0001,  // addiu t3, t3, 1
      0x256B0001,  // addiu t3, t3, 1
      0x0000A812,  // mflo  s5              one cycle early: ready as it issues
      0x0000B010,  // mfhi  s6
      0x03E00008,  // jr    ra
      0x24420001,  // addiu v0, v0, 1
  };
  const std::vector<uint32_t> data = {0x80F01234, 0x00007FFF, kCode + 0x400, 0xFFFFFFFE};
  const std::vector<uint64_t> step = same_on_both_paths(code, data, 12);
  EXPECT_EQ(step[14], 0xFFFFFF80u);  // t6 = lb of the high byte, sign-extended
  EXPECT_EQ(step[15], 0x80u);        // t7 = lbu
  EXPECT_EQ(step[4], 0xFFFFFFFFu);   // a0 = 0x7FFF / 0 (positive): -1
}

// Groups that end with the block's closing branch or jump: BNE and BEQ comparing two registers,
// BLEZ, BGTZ, BLTZ, BGEZ and J, taken and not, with a plain op, a nop, a plain-RAM store and a
// store through the bus's callback (the scratchpad) in the delay slot: blocks and steps agree.
TEST(DecodedBlocks, GroupsEndingWithTheClosingBranch) {
  const std::vector<uint32_t> code = {
      0x10000001,  // b     +2
      0x00000000,  // nop
      0x24080005,  // addiu t0, zero, 5
      0x2409FFFD,  // addiu t1, zero, -3
      0x3C068018,  // lui   a2, 0x8018      kStoreData
      0x3C181F80,  // lui   t8, 0x1F80
      0x2508FFFF,  // addiu t0, t0, -1      loop:
      0x00481021,  // addu  v0, v0, t0
      0x15090002,  // bne   t0, t1, +3
      0xACC20000,  // sw    v0, 0(a2)
      0x24630064,  // addiu v1, v1, 100
      0x25290001,  // addiu t1, t1, 1
      0x00E93821,  // addu  a3, a3, t1
      0x11090002,  // beq   t0, t1, +3
      0x00E83821,  // addu  a3, a3, t0
      0x00681821,  // addu  v1, v1, t0
      0x00088040,  // sll   s0, t0, 1
      0x02308821,  // addu  s1, s1, s0
      0x19000002,  // blez  t0, +3
      0xAF070000,  // sw    a3, 0(t8)       the scratchpad: through the callback
      0x26730001,  // addiu s3, s3, 1
      0x26940001,  // addiu s4, s4, 1
      0x02A8A826,  // xor   s5, s5, t0
      0x1D00FFEE,  // bgtz  t0, loop
      0xA4D40004,  // sh    s4, 4(a2)
      0x26D60001,  // addiu s6, s6, 1
      0x0009B843,  // sra   s7, t1, 1
      0x05200002,  // bltz  t1, +3
      0x00000000,  // nop
      0x26D60002,  // addiu s6, s6, 2
      0x0389E021,  // addu  gp, gp, t1
      0x05010002,  // bgez  t0, +3
      0x0348D025,  // or    k0, k0, t0
      0x277B0001,  // addiu k1, k1, 1
      0x24210001,  // addiu at, at, 1
      0x01415021,  // addu  t2, t2, at
      0x08040027,  // j     kCode + 0x9C
      0xA0CA0008,  // sb    t2, 8(a2)
      0x256B0001,  // addiu t3, t3, 1
      0x258C0003,  // addiu t4, t4, 3
      0x01AC6821,  // addu  t5, t5, t4
      0x03E00008,  // jr    ra
      0x00000000,  // nop
  };
  const std::vector<uint32_t> data = {0};
  const std::vector<uint64_t> step = same_on_both_paths(code, data, 12);
  EXPECT_EQ(step[2], 10u);   // v0: 4 + 3 + 2 + 1 + 0
  EXPECT_EQ(step[3], 9u);    // v1: the BNE is always taken, the BEQ once (t0 = t1 = 1): 4 + 3 + 2 + 0
}

// A loop of loads, a divide and a multiply with their moves, polling I_STAT until the next VBlank:
// the event runs at the same cycle on both paths (a wait that would reach the deadline is stepped),
// so every pass ends after the same number of iterations.
TEST(DecodedBlocks, WaitsAndLoadsRunUpToTheNextEvent) {
  const std::vector<uint32_t> code = {
      0x10000001,  // b     +2
      0x00000000,  // nop
      0x3C181F80,  // lui   t8, 0x1F80
      0xAF001070,  // sw    zero, 0x1070(t8) acknowledge every interrupt
      0x24090007,  // addiu t1, zero, 7
      0x00007825,  // or    t7, zero, zero
      0x8CA80000,  // lw    t0, 0(a1)       loop:
      0x0109001A,  // div   t0, t1
      0x25EF0001,  // addiu t7, t7, 1
      0x00005012,  // mflo  t2
      0x8CAB0004,  // lw    t3, 4(a1)
      0x014B5021,  // addu  t2, t2, t3
      0x014B0018,  // mult  t2, t3
      0x00006010,  // mfhi  t4
      0x8F101070,  // lw    s0, 0x1070(t8)
      0x00000000,  // nop
      0x32100001,  // andi  s0, s0, 1
      0x1200FFF4,  // beq   s0, zero, loop
      0x00000000,  // nop
      0x03E00008,  // jr    ra
      0x00000000,  // nop
  };
  const std::vector<uint32_t> data = {0x7FFFFFF0, 0x12345};
  const std::vector<uint64_t> step = same_on_both_paths(code, data, 3);
  EXPECT_GT(step[15], 100u);  // t7: the loop ran until the VBlank
}

// A store that rewrites a word two ops further on, inside a straight run of plain ops: the
// rewritten word runs as it is in memory.
TEST(DecodedBlocks, StoreRewritesAWordInsideAPlainRun) {
  const std::vector<uint32_t> code = {
      0x10000001,  // b     +2
      0x00000000,  // nop
      0x8CA90000,  // lw    t1, 0(a1)       t1 = the replacement word
      0x00000000,  // nop
      0xAC890000,  // sw    t1, 0(a0)       into data, or into the addiu v1 below
      0x24020001,  // addiu v0, zero, 1
      0x24420002,  // addiu v0, v0, 2
      0x24030003,  // addiu v1, zero, 3     replaced by addiu v1, zero, 7
      0x24630004,  // addiu v1, v1, 4
      0x03E00008,  // jr    ra
      0x00000000,  // nop
  };
  std::vector<uint64_t> results[2];
  for (int blocks = 0; blocks < 2; ++blocks) {
    CpuContext& ctx = fresh_machine(blocks != 0);
    guest_poke_words(kCode, code.data(), (uint32_t)code.size());
    const uint32_t replacement = 0x24030007;
    guest_poke_words(kCode + 0x400, &replacement, 1);
    const uint64_t c0 = sched_now();
    for (int pass = 0; pass < 4; ++pass) {
      ctx.gpr[4] = pass == 2 ? kCode + 28 : 0x80180000;
      ctx.gpr[5] = kCode + 0x400;
      ctx.gpr[31] = 0;
      guest_dispatch_entry(&ctx, kCode);
      EXPECT_EQ(ctx.gpr[3], pass < 2 ? 7u : 11u) << "pass " << pass << " blocks " << blocks;
      results[blocks].push_back(ctx.gpr[2]);
      results[blocks].push_back(sched_now() - c0);
    }
  }
  EXPECT_EQ(results[1], results[0]);
  interp_x::g_blocks_switch = -1;
}

// A store into the running block's page (not into its words) forgets the page's executed-word
// marks; the group of plain ops after it in the same block runs after the block was entered, so
// it must see that and leave the marking to the step: the marks, cycles and results agree.
TEST(DecodedBlocks, GroupAfterAStoreIntoTheBlocksPage) {
  const std::vector<uint32_t> code = {
      0x10000001,  // b     +2
      0x00000000,  // nop
      0xAC800000,  // sw    zero, 0(a0)     into the block's page, or into a page without code
      0x24020001,  // addiu v0, zero, 1
      0x24420002,  // addiu v0, v0, 2
      0x24430003,  // addiu v1, v0, 3
      0x24630004,  // addiu v1, v1, 4
      0x03E00008,  // jr    ra
      0x00000000,  // nop
  };
  std::vector<uint64_t> results[2];
  std::vector<uint32_t> marks[2];
  for (int blocks = 0; blocks < 2; ++blocks) {
    CpuContext& ctx = fresh_machine(blocks != 0);
    guest_poke_words(kCode, code.data(), (uint32_t)code.size());
    const uint64_t c0 = sched_now();
    for (int pass = 0; pass < 5; ++pass) {
      ctx.gpr[4] = pass == 1 ? kStoreData : kCode + 0x300;
      ctx.gpr[31] = 0;
      guest_dispatch_entry(&ctx, kCode);
      EXPECT_EQ(ctx.gpr[3], 10u) << "pass " << pass << " blocks " << blocks;
      results[blocks].push_back(sched_now() - c0);
      results[blocks].push_back(g_interp.step_count);
      const uint32_t w = (kCode & 0x1FFFFF) >> 7;
      marks[blocks].insert(marks[blocks].end(), g_mem.executed_words + w, g_mem.executed_words + w + 32);
    }
  }
  EXPECT_EQ(results[1], results[0]);
  EXPECT_TRUE(marks[1] == marks[0]) << "executed-word marks differ";
  interp_x::g_blocks_switch = -1;
}

// The inline RAM store against the bus's callback under each condition that sends a store to the
// callback's side effects: the same memory, store count, store record, watch calls, dirty pages,
// code generation, fixed-word records and executed-word marks either way.
uint32_t g_watch_calls = 0;
void count_watch(uint32_t, uint32_t) { ++g_watch_calls; }

// Two blocks on two pages that jump to each other 40 times a pass, so that each transfer after the
// first finds what the last one found about its target (the block there and the rules' answers).
constexpr uint32_t kLinkedB = kCode + 0x1800;  // cache lines apart from the first block's
std::vector<uint32_t> linked_blocks_code() {
  std::vector<uint32_t> code(0x600 + 7, 0);
  const uint32_t a[] = {
      0x10000001,  // b     +2
      0x00000000,  // nop
      0x24080028,  // addiu t0, zero, 40
      0x3C068018,  // lui   a2, 0x8018      kStoreData
      0x2508FFFF,  // addiu t0, t0, -1      loop:
      0x00481021,  // addu  v0, v0, t0
      0x00084880,  // sll   t1, t0, 2
      0x08040600,  // j     kLinkedB
      0x00691821,  // addu  v1, v1, t1
  };
  const uint32_t b[] = {
      0x26100001,  // addiu s0, s0, 1      kLinkedB:
      0x02288826,  // xor   s1, s1, t0
      0xACD10000,  // sw    s1, 0(a2)
      0x1500FA00,  // bne   t0, zero, loop
      0x26520003,  // addiu s2, s2, 3
      0x03E00008,  // jr    ra
      0x00000000,  // nop
  };
  std::copy(std::begin(a), std::end(a), code.begin());
  std::copy(std::begin(b), std::end(b), code.begin() + 0x600);
  return code;
}

// Between passes: the second block's first word is rewritten in memory with its executed-word
// marks left in place (as a load into code can), and the clock ratio that makes every op charge
// on its own is switched on for a pass and off again. Both paths run the word in memory and
// charge the same cycles.
TEST(DecodedBlocks, LinkedTransfersAcrossACodeWriteAndASwitchChange) {
  const std::vector<uint32_t> code = linked_blocks_code();
  auto before = [](int pass) {
    if (pass == 2) {
      const uint32_t w = 0x26100002;  // addiu s0, s0, 2
      std::memcpy(bus_ram_base() + (kLinkedB & 0x1FFFFF), &w, 4);
    }
    if (pass == 3) g_cycle_scale.factor = 0x20000;
    if (pass == 4) g_cycle_scale.factor = 0x10000;
  };
  const std::vector<uint64_t> step = same_on_both_paths(code, {0}, 5, kCode, before);
  g_cycle_scale.factor = 0x10000;
  const size_t record = step.size() / 5;
  EXPECT_EQ(step[4 * record + 16], 40u * 2 + 80u * 3);  // s0
  EXPECT_EQ(step[4 * record + 18], 40u * 3 * 5);         // s2
}

// The same blocks with interrupts enabled and none pending, as a game's main loop runs: every
// transfer's safe point makes the full check's marks and counts on both paths alike (the last
// check's address and cycle, the check counts, the gate), also across the count at which the
// debug poll is due, which falls inside the second pass. In the third pass a frame is due at the
// first safe point, whose VBlank poll raises the (masked) VBlank and runs the frame callback,
// which switches the clock ratio on: the block after it, entered through a link, must see the
// switch. The run starts at the first block's third word, so that its first transfer closes a
// group.
TEST(DecodedBlocks, LinkedTransfersWithInterruptsEnabled) {
  static std::vector<uint64_t> marks;
  auto take_marks = []() {
    const IrqDeliveryState& d = g_irq_delivery;
    marks.insert(marks.end(), {d.check_count, d.block_pc, d.last_check_cycle, d.stats.q_nothing,
                               uint64_t(sched_checks_since_vblank), uint64_t(uint16_t(d.gate_state)),
                               g_irq.i_stat});
  };
  auto before = [&](int pass) {
    if (pass == 0) {
      marks.clear();
      s_ratio_frames = 0;
      machine().cop0[kCop0Status] |= 0x401;  // IEc and IM2
      g_irq.i_mask = 0;
      idle_skip_configure(0, 0);  // the switch read (else the first check reads it)
      g_irq_delivery.check_count = 16384 - 120;
    } else {
      take_marks();
    }
    if (pass == 2) {
      sched_set_frame_callback(ratio_frame);
      vblank_set_accumulator(g_video_timing.cycles_per_frame + 10);
    }
  };
  const std::vector<uint32_t> all = linked_blocks_code();
  const std::vector<uint32_t> code(all.begin() + 2, all.end());
  std::vector<uint64_t> out[2], seen[2];
  for (int blocks = 0; blocks < 2; ++blocks) {
    out[blocks] = run_fixture(blocks != 0, code, {0}, 3, kCode + 8, before);
    take_marks();
    seen[blocks] = marks;
    sched_set_frame_callback(nullptr);
    g_cycle_scale.factor = 0x10000;
    EXPECT_EQ(s_ratio_frames, 1);
  }
  machine().cop0[kCop0Status] &= ~0x401u;
  g_irq.i_stat = 0;
  EXPECT_EQ(out[1], out[0]);
  EXPECT_EQ(seen[1], seen[0]);
  ASSERT_EQ(seen[0].size(), 21u);
  EXPECT_LT(seen[0][0], 16384u);
  EXPECT_GT(seen[0][7], 16384u);  // the poll's count passed in the second pass
  EXPECT_GE(seen[0][10], seen[0][3] + 79);  // a check at (nearly) each of the pass's 80 transfers
  EXPECT_EQ(seen[0][20] & 1, 1u);  // the VBlank raised in the third pass
}

// Translated game code: the two blocks lie in the game text, entered without a translation; from
// the third pass on the tables name a translated function at the second block, which the first
// transfer there must enter on both paths (ending the pass), although earlier transfers found none.
int s_linked_fn_calls;
int linked_game_fn(CpuContext* ctx) {
  ++s_linked_fn_calls;
  ctx->gpr[2] = 0x777;
  ctx->pc = 0;  // back through r31
  return 0;
}

// Tables naming one translated game function over the game text 0x100000-0x10FFFF, with a game
// index slot at `slot` (0: none).
void install_game_tables(DispatchTables& tables, uint16_t (&index)[0x4000], const GameTableEntry* game,
                         uint32_t slot) {
  tables = generated_dispatch_tables;
  std::memset(index, 0, sizeof index);
  if (slot) index[((slot & 0x1FFFFFFF) - 0x100000) >> 2] = 1;
  tables.game_index = index;
  tables.game_index_lo = 0x100000;
  tables.game_index_hi = 0x10FFFC;
  tables.game = game;
  tables.game_count = 1;
  tables.game_text_lo = 0x100000;
  tables.game_text_hi = 0x10FFFF;
  dispatch_tables_install(&tables);
}

TEST(DecodedBlocks, LinkedTransfersSeeANewDispatchTable) {
  static uint16_t index[0x4000];
  static const GameTableEntry game[1] = {{kLinkedB, 0, 0, 0, linked_game_fn}};
  static DispatchTables tables;
  auto before = [](int pass) {
    if (pass != 0 && pass != 2) return;
    if (pass == 0) s_linked_fn_calls = 0;
    install_game_tables(tables, index, game, pass == 2 ? kLinkedB : 0);
  };
  const std::vector<uint32_t> code = linked_blocks_code();
  const std::vector<uint64_t> step = run_fixture(false, code, {0}, 4, kCode, before);
  const int step_calls = s_linked_fn_calls;
  const std::vector<uint64_t> block = run_fixture(true, code, {0}, 4, kCode, before);
  const int block_calls = s_linked_fn_calls;
  dispatch_tables_install(nullptr);
  EXPECT_EQ(step_calls, 2);
  EXPECT_EQ(block_calls, step_calls);
  EXPECT_EQ(block.size(), step.size());
  for (size_t k = 0; k < step.size() && k < block.size(); ++k) EXPECT_EQ(block[k], step[k]) << "word " << k;
  const size_t record = step.size() / 4;
  EXPECT_EQ(step[3 * record + 2], 0x777u);  // v0
  EXPECT_EQ(step[1 * record + 16], 80u);    // s0 before the tables changed
  EXPECT_EQ(step[3 * record + 16], 80u);    // s0: the function runs in place of the second block
}

// Three blocks on three pages (and cache lines apart) in the game text: the entry block jumps to
// the second, which jumps to the third, whose BNE goes back to the second 40 times a pass and then
// falls through to the return. From the second pass on every transfer but the entry's closes a
// group in a block entered through a link, so that the group carries on into the next block
// itself. Between passes (each of these starts with every link made at the present generation but
// the one to the return): a data word in the third block's page is stored to, which forgets the
// page's executed-word marks and moves the fetch epoch (pass 2); the third block's first word is
// rewritten in memory with its marks in place (pass 3); the tables name a translated function at
// the return, which only the last transfer of a pass reaches, through a link made before (pass 4);
// the third block's page no longer has to be interpreted, so that the transfer there ends the run
// (pass 5: a verdict found in an earlier group must not be taken for it).
// Both paths run the word in memory, make the same executed-word marks and cache tags, call the
// function in the last two passes and make the same safe-point marks, counts and runs.
int s_carry_fn_calls;
int carry_game_fn(CpuContext* ctx) {
  ++s_carry_fn_calls;
  ctx->gpr[2] = 0x777;
  ctx->pc = 0;  // back through r31
  return 0;
}

TEST(DecodedBlocks, GroupsCarryingOnIntoLinkedBlocks) {
  constexpr uint32_t kY = kCode + 0x2800, kRet = kY + 0x14;  // kX: kCode + 0x1400
  std::vector<uint32_t> code(0xA00 + 7, 0);
  const uint32_t e[] = {
      0x24080028,  // addiu t0, zero, 40
      0x3C068018,  // lui   a2, 0x8018      kStoreData
      0x24150007,  // addiu s5, zero, 7
      0x08040500,  // j     kX
      0x00000000,  // nop
  };
  const uint32_t x[] = {
      0x26100001,  // addiu s0, s0, 1      kX:
      0x02288826,  // xor   s1, s1, t0
      0x02709821,  // addu  s3, s3, s0
      0x08040A00,  // j     kY
      0xACD10000,  // sw    s1, 0(a2)
  };
  const uint32_t y[] = {
      0x26940001,  // addiu s4, s4, 1      kY: (addiu s4, s4, 2 from pass 2 on)
      0x2508FFFF,  // addiu t0, t0, -1
      0x00084880,  // sll   t1, t0, 2
      0x1500FAFC,  // bne   t0, zero, kX
      0x00691821,  // addu  v1, v1, t1
      0x03E00008,  // jr    ra             kRet
      0x00000000,  // nop
  };
  std::copy(std::begin(e), std::end(e), code.begin());
  std::copy(std::begin(x), std::end(x), code.begin() + 0x500);
  std::copy(std::begin(y), std::end(y), code.begin() + 0xA00);
  static uint16_t index[0x4000];
  static const GameTableEntry game[1] = {{kRet, 0, 0, 0, carry_game_fn}};
  static DispatchTables tables;
  static std::vector<uint64_t> marks;
  auto take_marks = []() {
    marks.insert(marks.end(), {g_irq_delivery.stats.q_nothing, g_interp.safe_point_mark,
                               g_dispatch_stats.max_steps_between_safe_points, g_dispatch_stats.blocks_run,
                               g_dispatch_stats.dirty_dispatches, g_dispatch_stats.native_handoffs});
    marks.insert(marks.end(), g_icache.tag, g_icache.tag + 1024);
    const uint32_t* y_marks = g_mem.executed_words + ((kY & 0x1FFFFF) >> 7);
    marks.insert(marks.end(), y_marks, y_marks + 32);
  };
  auto before = [&](int pass) {
    if (pass == 0) {
      marks.clear();
      s_carry_fn_calls = 0;
      g_dispatch_stats.max_steps_between_safe_points = 0;
    } else {
      take_marks();
    }
    if (pass == 2) bus_write32(kY + 0x400, 5);  // a data word: the page's marks go, the epoch moves
    if (pass == 3) {
      const uint32_t w = 0x26940002;  // addiu s4, s4, 2
      std::memcpy(bus_ram_base() + (kY & 0x1FFFFF), &w, 4);
    }
    if (pass == 5) {  // the third block's page no longer has to be interpreted
      const uint32_t page = (kY & 0x1FFFFF) >> 12;
      g_mem.overlay_region_floor = (page + 1) << 12;
      g_mem.dirty_pages[page >> 5] &= ~(1u << (page & 31));
    }
    if (pass != 0 && pass != 4) return;
    install_game_tables(tables, index, game, pass == 4 ? kRet : 0);
  };
  std::vector<uint64_t> out[2], seen[2];
  int calls[2];
  const uint32_t floor = g_mem.overlay_region_floor;
  for (int blocks = 0; blocks < 2; ++blocks) {
    g_mem.overlay_region_floor = floor;
    out[blocks] = run_fixture(blocks != 0, code, {0}, 6, kCode, before);
    take_marks();
    seen[blocks] = marks;
    calls[blocks] = s_carry_fn_calls;
  }
  dispatch_tables_install(nullptr);
  g_mem.overlay_region_floor = floor;
  EXPECT_EQ(calls[0], 2);
  EXPECT_EQ(calls[1], calls[0]);
  ASSERT_EQ(out[1].size(), out[0].size());
  for (size_t k = 0; k < out[0].size(); ++k) EXPECT_EQ(out[1][k], out[0][k]) << "word " << k;
  ASSERT_EQ(seen[1].size(), seen[0].size());
  for (size_t k = 0; k < seen[0].size(); ++k) EXPECT_EQ(seen[1][k], seen[0][k]) << "mark " << k;
  const size_t record = out[0].size() / 6;
  EXPECT_EQ(out[0][4 * record + 20], 40u * 3 + 40u * 2 * 2);  // s4
  EXPECT_EQ(out[0][4 * record + 2], 0x777u);                  // v0
}

// Three blocks on three pages (and cache lines apart) in a ring, after an entry block: the first
// of them is entered from the entry block (not through a link after a group), so each pass's first
// group starts in the second and carries on into the third, which it meets first there. Between
// passes a word in the third block's middle (pass 1) and its delay slot (pass 2) are rewritten in
// memory with their executed-word marks in place: the carry into it must compare its words before
// the group runs them, and a changed slot leaves the branch to the step.
TEST(DecodedBlocks, CarriedIntoABlockWhoseWordsChanged) {
  constexpr uint32_t kZ = kCode + 0x3C00;  // kX: kCode + 0x1400, kY: kCode + 0x2800
  std::vector<uint32_t> code(0xF00 + 7, 0);
  const uint32_t e[] = {
      0x24080014,  // addiu t0, zero, 20
      0x3C068018,  // lui   a2, 0x8018      kStoreData
      0x08040500,  // j     kX
      0x00000000,  // nop
  };
  const uint32_t x[] = {
      0x26100001,  // addiu s0, s0, 1      kX:
      0x02288826,  // xor   s1, s1, t0
      0x02709821,  // addu  s3, s3, s0
      0x08040A00,  // j     kY
      0xACD10000,  // sw    s1, 0(a2)
  };
  const uint32_t y[] = {
      0x26520003,  // addiu s2, s2, 3      kY:
      0x00085040,  // sll   t2, t0, 1
      0x02AAA821,  // addu  s5, s5, t2
      0x08040F00,  // j     kZ
      0x02C8B026,  // xor   s6, s6, t0
  };
  const uint32_t z[] = {
      0x26940001,  // addiu s4, s4, 1      kZ:
      0x2508FFFF,  // addiu t0, t0, -1
      0x00084880,  // sll   t1, t0, 2      (sll t1, t0, 3 from pass 1 on)
      0x1500F5FC,  // bne   t0, zero, kX
      0x00691821,  // addu  v1, v1, t1     (subu v1, v1, t1 from pass 2 on)
      0x03E00008,  // jr    ra
      0x00000000,  // nop
  };
  std::copy(std::begin(e), std::end(e), code.begin());
  std::copy(std::begin(x), std::end(x), code.begin() + 0x500);
  std::copy(std::begin(y), std::end(y), code.begin() + 0xA00);
  std::copy(std::begin(z), std::end(z), code.begin() + 0xF00);
  auto before = [](int pass) {
    const uint32_t w = pass == 1 ? 0x000848C0 : 0x00691823;
    if (pass == 1 || pass == 2) std::memcpy(bus_ram_base() + ((kZ + 4 * (pass == 1 ? 2 : 4)) & 0x1FFFFF), &w, 4);
  };
  const std::vector<uint64_t> step = same_on_both_paths(code, {0}, 4, kCode, before);
  const size_t record = step.size() / 4;
  EXPECT_EQ(step[3 * record + 20], 20u * 4);  // s4
  EXPECT_EQ(step[1 * record + 3], step[0 * record + 3] * 3);  // v1: twice the shifted sums again
}

TEST(InlineStores, AgreeWithTheBusCallbackUnderEveryCondition) {
  const std::vector<uint32_t> code = {
      0xAC850000,  // sw    a1, 0(a0)
      0xA4850004,  // sh    a1, 4(a0)
      0xA0850007,  // sb    a1, 7(a0)
      0x03E00008,  // jr    ra
      0x00000000,  // nop
  };
  struct Case {
    const char* name;
    uint32_t target;
    int condition;  // 0 none, 1 store watch, 2 store record, 3 cache isolated, 4 DMA depth,
                    // 5 host store depth, 6 executed words on the target page
  };
  const Case cases[] = {
      {"plain", 0x80180000, 0},          {"store watch", 0x80180000, 1},
      {"store record", 0x80180000, 2},   {"cache isolated", 0x80180000, 3},
      {"inside DMA", 0x80180000, 4},     {"host store", 0x80180000, 5},
      {"executed page", 0x80100100, 6},  {"kernel area", 0x80008000, 0},
      {"fixed word", 0x80079D44, 0},     {"uncached segment", 0xA0180000, 0},
  };
  for (const Case& c : cases) {
    std::vector<uint64_t> out[2];
    for (int inline_path = 0; inline_path < 2; ++inline_path) {
      CpuContext& ctx = fresh_machine(true);
      if (!inline_path) use_store_callbacks(ctx);
      guest_poke_words(kCode, code.data(), (uint32_t)code.size());
      g_watch_calls = 0;
      uint64_t fixed0 = 0;
      bus_fixed_word_ring(&fixed0);
      const uint64_t w0 = g_bus_counters.stores;
      for (int pass = 0; pass < 3; ++pass) {
        const bool on = pass == 2;  // the first passes mark the words and enter the block
        if (on && c.condition == 1) g_store_watch = count_watch;
        if (on && c.condition == 2) g_store_record.enable = 1;
        if (on && c.condition == 3) ctx.cop0[kCop0Status] |= 0x10000;
        if (on && c.condition == 4) dma_depth = 1;
        if (on && c.condition == 5) g_host_store_depth = 1;
        ctx.gpr[4] = c.target;
        ctx.gpr[5] = 0x12345678u + (uint32_t)pass;
        ctx.gpr[31] = 0;
        guest_dispatch_entry(&ctx, kCode);
      }
      g_store_watch = nullptr;
      g_store_record.enable = 0;
      ctx.cop0[kCop0Status] &= ~0x10000u;
      dma_depth = 0;
      g_host_store_depth = 0;
      uint64_t fixed = 0;
      bus_fixed_word_ring(&fixed);
      std::vector<uint64_t>& o = out[inline_path];
      const uint8_t* ram = bus_ram_base() + (c.target & 0x1FFFFF);
      for (int k = 0; k < 8; ++k) o.push_back(ram[k]);
      o.push_back(g_bus_counters.stores - w0);
      o.push_back(g_store_record.last_addr);
      o.push_back(g_store_record.last_value);
      o.push_back(g_watch_calls);
      o.push_back(g_mem.code_generation);
      o.push_back(fixed - fixed0);
      o.insert(o.end(), g_mem.dirty_pages, g_mem.dirty_pages + 4);
      o.insert(o.end(), g_mem.executed_words + (0x100000 >> 7), g_mem.executed_words + (0x100000 >> 7) + 32);
      o.push_back(g_interp.step_count);
      o.push_back(sched_now());
    }
    EXPECT_EQ(out[1], out[0]) << c.name;
  }
  interp_x::g_blocks_switch = -1;
}

}  // namespace
