// Decoded blocks: straight runs of guest code decoded once, so that the fallback run executes
// them without fetching, decoding and checking every word again.
//
// A block starts at the address it was entered at and ends after the first instruction that may
// leave the straight line (a branch or jump, SYSCALL, BREAK, a COP0 write or command, a word the
// step does not execute), at the end of its 4 KiB page or after kBlockMaxOps instructions. Each
// op keeps its word and the registers the per-instruction step clears; the instructions
// themselves still run through the step's own code (interp_exec<true>), so every result, charge
// and load-delay state is the step's. A closing branch or jump also keeps its delay slot when the
// slot lies in the same page and is no control transfer; the branch runs it from there.
//
// Exactness: an op runs from the block only while its word still equals the word in memory (each
// op compares before it runs, so stores, DMA and loads into code are seen at the next op). The
// executed-word marks and instruction-cache tags of the whole block are checked when it is
// entered: every word marked and every tag a hit, or the entry steps instead. They stay so until
// g_fetch_epoch moves; from then on each op does the step's marking and tag work itself.
//
// IMPORTANT: main thread only.
#pragma once

#include <cstdint>

#include "clock/cost.h"
#include "core/interp_exec.h"

namespace interp_x {

constexpr uint32_t kBlockMaxOps = 32;
constexpr uint32_t kBlockSlots = 4096;
constexpr uint32_t kNoBlockPc = 1;  // never a block start: blocks start at aligned addresses

struct DecodedBlock {
  uint32_t pc;        // guest address of the first op; kNoBlockPc when free
  uint32_t count;     // ops; 0: the word at pc is not run from a block
  uint32_t epoch;     // g_fetch_epoch at the last check that found every mark and tag in place
  uint32_t checked;   // epoch is meaningful
  const uint32_t* code;  // the words in host memory (main RAM or the boot ROM)
  uint32_t ram_mask;     // g_mem.ram_mask when code was taken
  const DecodedOp* slot; // &ops[count]: the delay slot of the closing branch or jump, or null
  DecodedOp ops[kBlockMaxOps + 1];
};

extern DecodedBlock g_blocks[kBlockSlots];
// 1 when the fallback run uses decoded blocks (PSX_INTERP_BLOCKS=0 turns them off), -1 until read.
extern int g_blocks_switch;

// Decodes the block at pc into b (out of line: once per block).
void block_build(DecodedBlock& b, uint32_t pc);
// Checks the marks and tags of an entered block (out of line: after the epoch moved).
bool block_check(DecodedBlock& b);
// Reads the switch; forgets every block.
int blocks_switch_read();
void blocks_clear();

// The block that starts at pc when it may run now, or null (the word at pc is then stepped).
inline DecodedBlock* block_enter(uint32_t pc) {
  if (g_blocks_switch <= 0) [[unlikely]] {
    if (g_blocks_switch == 0 || !blocks_switch_read()) return nullptr;
  }
  DecodedBlock& b = g_blocks[(pc >> 2) & (kBlockSlots - 1)];
  if (b.pc != pc || b.ram_mask != g_mem.ram_mask) [[unlikely]] block_build(b, pc);
  if (b.count == 0) return nullptr;
  // Switches under which every step does its own work: the probe, mod instruction hooks,
  // immediate substitution, draw-distance clamps, charging other than plain batching (clock
  // ratio, conservative mode, a block counter); the cache switch not read yet.
  if ((sched_probe_flag | mod_instruction_hooks_present | mod_immediate_active |
       draw_distance_active | (g_cycle_scale.factor ^ 0x10000u) | g_sched.conservative |
       g_sched.in_catch_up) != 0 ||
      g_sched.block_counter != nullptr || g_icache_switch < 0) [[unlikely]]
    return nullptr;
  if (b.checked && b.epoch == g_fetch_epoch) [[likely]] return &b;
  return block_check(b) ? &b : nullptr;
}

}  // namespace interp_x
