#pragma once
// Clip-site code analysis: finds the game's screen-edge clipping code by looking at the guest
// code around the executing instruction, so that wide-screen mode can widen the values computed
// there.
//
// x-clip sites: the left and right clip bounds derived (ADDI/ADDIU with an immediate, or a move)
// from a horizontal position that is loaded from the scratchpad halfword at 0x1F800176 and
// divided by 5 with the reciprocal multiply (MULT by 0x66666667, MFHI, SRA 5).
// Clip-compare windows: code around an SLTI/SLTIU that compares against both configured sets
// of clip immediates.
//
// Both verdicts are cached per PC and revalidated against the code generation counter and the
// instruction word, so code loaded or patched at run time is analysed again.
//
// IMPORTANT: main thread only.
#include <cstdint>

struct CpuContext;

constexpr uint32_t kClipCacheSize = 8192;
constexpr uint32_t kClipWindowWords = 257;
constexpr uint32_t kClipMaxSites = 32;
constexpr uint32_t kXclipScratchHalf = 0x1F800176;
constexpr uint32_t kXclipReciprocal5 = 0x66666667;

struct XclipCacheRecord {
  uint32_t pc;
  uint32_t generation;
  uint32_t word;
  int8_t kind;  // 0 none, 1 lower bound, 2 upper bound
  int16_t delta;
  uint8_t valid;
};

struct ClipCompareRecord {
  uint32_t pc;
  uint32_t generation;
  uint32_t word;
  uint8_t verdict;
  uint8_t valid;
};

struct XclipSite {
  uint32_t addr;
  int32_t kind;
  int32_t delta;
};

struct ClipSiteState {
  XclipCacheRecord xclip[kClipCacheSize];
  ClipCompareRecord compare[kClipCacheSize];
  // The analysis window: guest words, word 0 at window_start.
  uint32_t window[kClipWindowWords];
  uint32_t window_count;
  uint32_t window_start;
  // Result table of the last analysis.
  XclipSite sites[kClipMaxSites];
  uint32_t site_count;
  uint64_t analyses;  // x-clip analyses run (cache misses)
};
extern ClipSiteState g_clip;

// Copies the window around pc from main RAM (512 bytes before, from 0 when lower, up to 516
// bytes after, bounded by the end of RAM) into g_clip.window.
void clip_window_load(uint32_t pc);
// Analyses the loaded window (count words from window_start) for x-clip sites; returns the kind
// for the instruction at pc and writes its delta.
int analyse_xclip_site(uint32_t count, uint32_t window_start, uint32_t pc, int32_t* delta_out);
// 1 when the value of reg just before the window word at position resolves to a constant.
int resolve_register_value(uint32_t position, uint32_t floor, uint32_t reg, int depth,
                           uint32_t* value_out);
// 1 when the value of reg just before position derives from the scratchpad halfword.
int register_from_scratch_word(uint32_t position, uint32_t floor, uint32_t reg, int depth);

// Cached x-clip verdict for the instruction word at pc.
int xclip_site_lookup(uint32_t pc, uint32_t word, int32_t* delta_out);
// The interpreter's consultation for ADDI, ADDIU, ADDU and OR while x-clip widening is active:
// 1 when pc is an x-clip site and the instruction was executed here (widened result written,
// trace record appended); 0 to execute it normally.
int xclip_site_step(CpuContext* ctx, uint32_t pc, uint32_t insn);

// Cached clip-compare verdict for pc.
int clip_compare_window(uint32_t pc);

// Empties both caches.
void clip_site_reset();
