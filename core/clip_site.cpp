// Clip-site code analysis: backward register scans over a window of guest code, the x-clip
// pattern matcher, the per-PC caches and the interpreter's consultation.
#include "core/clip_site.h"

#include <cstdlib>
#include <cstring>

#include "core/bus.h"
#include "core/cpu_context.h"
#include "core/insn_use.h"
#include "geometry/widescreen.h"

// The scans read their code from g_clip.window instead of taking it as an argument, so the window
// must be loaded before any of them is called.
ClipSiteState g_clip;

namespace {

using interp_x::op_of;
using interp_x::rd_of;
using interp_x::rs_of;
using interp_x::rt_of;
using interp_x::sa_of;
constexpr uint32_t fn_of(uint32_t w) { return interp_x::funct_of(w); }
// Signed here: the analysis adds it to word indices and compares it with small counts.
constexpr int32_t simm_of(uint32_t w) { return (int32_t)interp_x::simm_of(w); }

enum : uint32_t {
  kOpSpecial = 0, kOpRegimm = 1, kOpJ = 2, kOpJal = 3, kOpAddi = 8, kOpAddiu = 9, kOpOri = 0xD,
  kOpLui = 0xF, kOpLh = 0x21, kOpLhu = 0x25,
};
enum : uint32_t {
  kFnSll = 0, kFnSra = 3, kFnJr = 8, kFnJalr = 9, kFnMfhi = 0x10, kFnMult = 0x18, kFnAddu = 0x21,
  kFnSubu = 0x23, kFnOr = 0x25,
};

bool is_special(uint32_t w, uint32_t fn) { return op_of(w) == kOpSpecial && fn_of(w) == fn; }
bool is_call(uint32_t w) { return op_of(w) == kOpJal || is_special(w, kFnJalr); }
// REGIMM covers the linking forms too, so BLTZAL and BGEZAL count as branches and not as calls.
bool is_branch(uint32_t w) {
  uint32_t op = op_of(w);
  return op == kOpRegimm || (op >= 4 && op <= 7);
}
bool is_jump_register(uint32_t w) { return is_special(w, kFnJr) || is_special(w, kFnJalr); }
// ADDU or OR with exactly one r0 operand: a register move; returns the moved register.
bool is_move(uint32_t w, uint32_t* src) {
  if (!(is_special(w, kFnAddu) || is_special(w, kFnOr))) return false;
  uint32_t rs = rs_of(w), rt = rt_of(w);
  // Rejects both extremes: with two r0 operands the instruction clears its target, with none it
  // computes a new value.
  if ((rs == 0) == (rt == 0)) return false;
  *src = rs ? rs : rt;
  return true;
}

// The register an instruction writes, or 0 when none.
uint32_t written_register(uint32_t w) {
  uint32_t op = op_of(w);
  if (op == kOpSpecial) {
    uint32_t fn = fn_of(w);
    // The shifts, JALR, MFHI, MFLO and the ALU group name their target in rd. MULT and DIV write
    // HI and LO, so they report no register.
    if (fn <= 7 || fn == kFnJalr || fn == 0x10 || fn == 0x12 || (fn >= 32 && fn <= 43)) return rd_of(w);
    return 0;
  }
  // Immediate arithmetic including LUI, then the loads LB to LWR; these name their target in rt.
  if ((op >= 8 && op <= 15) || (op >= 32 && op <= 38)) return rt_of(w);
  // MFC and CFC of coprocessors 0 and 2 bring a value into rt; the moves the other way write no
  // general register.
  if ((op == 0x10 || op == 0x12) && rs_of(w) <= 2) return rt_of(w);
  return 0;
}

// Finds the last writer of reg before position, scanning toward floor. Returns its position or
// -1. Saved registers (r16-r23) survive calls; code after a J's delay slot is followed back to
// the one branch that reaches it.
int find_writer(uint32_t position, uint32_t floor, uint32_t reg) {
  const uint32_t* win = g_clip.window;
  int i = (int)position - 1;
  while (i >= (int)floor) {
    if (i - 1 >= 0 && op_of(win[i - 1]) == kOpJ) {
      // Word i is a J's delay slot: the word after it is reached only by a branch.
      const int target = i + 1;
      int found = -1, n = 0;
      // A branch counts from the word after it: at word 10 with offset 4 it lands on 15, just past
      // a J at 13 and its delay slot at 14.
      for (int b = (int)floor; b < i - 1; ++b)
        if (is_branch(win[b]) && b + 1 + simm_of(win[b]) == target) {
          found = b;
          ++n;
        }
      // With no branch, or with several, there is no single path to follow back, so the search
      // gives up.
      if (n != 1) return -1;
      // Resumes at the branch's delay slot, which runs on the taken path too. The words between it
      // and the J belong to the other path and are skipped.
      i = found + 1;
      continue;
    }
    const uint32_t w = win[i];
    // A called routine may change any register outside r16-r23, so a value from before the call
    // cannot be relied on.
    if (is_call(w) && !(reg >= 16 && reg <= 23)) return -1;
    if (written_register(w) == reg) return i;
    --i;
  }
  return -1;
}

}  // namespace

// Follows LUI, ORI, ADDIU and register moves back to a constant; any other writer fails. depth is
// a budget: an ORI or ADDIU with a base costs 2, a move 1, a LUI nothing. A depth of 3 thus
// resolves an ORI on top of a move of a LUI.
int resolve_register_value(uint32_t position, uint32_t floor, uint32_t reg, int depth,
                           uint32_t* value_out) {
  if (reg == 0) {
    *value_out = 0;
    return 1;
  }
  int p = find_writer(position, floor, reg);
  if (p < 0) return 0;
  const uint32_t w = g_clip.window[p];
  const uint32_t op = op_of(w), rs = rs_of(w);
  if (op == kOpLui) {
    *value_out = (w & 0xFFFF) << 16;
    return 1;
  }
  // ORI zero-extends and ADDIU sign-extends: over LUI 0x1F80, ORI 0x10 gives 0x1F800010 and ADDIU
  // -4 gives 0x1F7FFFFC.
  if (op == kOpOri || op == kOpAddiu) {
    uint32_t base = 0;
    if (rs != 0) {
      if (depth < 2) return 0;
      // Searches back from p, not from position, so rs has the value it held before this
      // instruction, even when rs and the target are the same register.
      if (!resolve_register_value((uint32_t)p, floor, rs, depth - 2, &base)) return 0;
    }
    *value_out = op == kOpOri ? base | (w & 0xFFFF) : base + (uint32_t)simm_of(w);
    return 1;
  }
  uint32_t src;
  if (is_move(w, &src)) {
    if (depth < 1) return 0;
    return resolve_register_value((uint32_t)p, floor, src, depth - 1, value_out);
  }
  return 0;
}

// position must be that of the load w itself, so that the base register is taken as the load sees
// it.
static bool halfword_from_scratch(uint32_t position, uint32_t floor, uint32_t w) {
  uint32_t base;
  if (!resolve_register_value(position, floor, rs_of(w), 3, &base)) return false;
  return base + (uint32_t)simm_of(w) == kXclipScratchHalf;
}

// Tells whether reg comes from the scratchpad halfword through sums and moves. Each step spends
// one of depth, which also bounds the two-way recursion below.
int register_from_scratch_word(uint32_t position, uint32_t floor, uint32_t reg, int depth) {
  if (reg == 0 || depth <= 0) return 0;
  int p = find_writer(position, floor, reg);
  if (p < 0) return 0;
  const uint32_t w = g_clip.window[p];
  const uint32_t op = op_of(w);
  if (op == kOpLh || op == kOpLhu) return halfword_from_scratch((uint32_t)p, floor, w);
  if (op == kOpAddi || op == kOpAddiu)
    return register_from_scratch_word((uint32_t)p, floor, rs_of(w), depth - 1);
  if (is_special(w, kFnAddu) || is_special(w, kFnSubu) || is_special(w, kFnOr)) {
    const uint32_t rs = rs_of(w), rt = rt_of(w);
    // An OR of two real registers is not a move, and its result is no longer a position plus an
    // offset.
    if (is_special(w, kFnOr) && rs != 0 && rt != 0) return 0;
    if (register_from_scratch_word((uint32_t)p, floor, rs, depth - 1)) return 1;
    // Both sides of an addition may carry the halfword, but for SUBU just the value subtracted
    // from counts.
    if (!is_special(w, kFnSubu) && register_from_scratch_word((uint32_t)p, floor, rt, depth - 1))
      return 1;
  }
  return 0;
}

namespace {

// The position operand of the MULT at m: derived from the scratchpad halfword, following
// ADDI/ADDIU chains through at most 8 writers.
bool position_operand_ok(uint32_t m, uint32_t floor, uint32_t reg) {
  uint32_t pos = m;
  for (int n = 0; n < 8 && reg != 0; ++n) {
    int p = find_writer(pos, floor, reg);
    if (p < 0) return false;
    const uint32_t w = g_clip.window[p];
    const uint32_t op = op_of(w);
    // Steps to the source as it stood before this instruction; pos moves along with reg so that a
    // later write to the source is not picked up.
    if (op == kOpAddi || op == kOpAddiu) {
      reg = rs_of(w);
      pos = (uint32_t)p;
      continue;
    }
    if (op == kOpLh || op == kOpLhu) return halfword_from_scratch((uint32_t)p, floor, w);
    // Passes pos, not p: the callee looks for the writer itself and finds this same instruction
    // again.
    if (is_special(w, kFnAddu) || is_special(w, kFnSubu) || is_special(w, kFnOr))
      return register_from_scratch_word(pos, floor, reg, 8) != 0;
    return false;
  }
  return false;
}

void add_site(uint32_t addr, int kind, int32_t delta) {
  // The same bound can be reached from more than one MULT; the first entry keeps its kind and
  // delta.
  for (uint32_t i = 0; i < g_clip.site_count; ++i)
    if (g_clip.sites[i].addr == addr) return;
  if (g_clip.site_count >= kClipMaxSites) return;
  g_clip.sites[g_clip.site_count++] = XclipSite{addr, kind, delta};
}

// The clamp idiom after a move of n: SLL n, n, 16; BGEZ n, +3; ADDIU n, p, imm; ADDU p, r0, r0;
// the same ADDIU again.
bool clamp_idiom_at(const uint32_t* w, uint32_t n) {
  // The shift moves bit 15 of n into the sign bit, so the BGEZ that follows tests n as a signed
  // halfword.
  if (!(is_special(w[0], kFnSll) && rd_of(w[0]) == n && rt_of(w[0]) == n && sa_of(w[0]) == 16))
    return false;
  // Offset 3 lands just past the repeated ADDIU. The first ADDIU is the branch's delay slot and
  // runs either way; when n is negative, p is cleared and n computed again from it.
  if (!(op_of(w[1]) == kOpRegimm && rt_of(w[1]) == 1 && rs_of(w[1]) == n && simm_of(w[1]) == 3))
    return false;
  if (!(op_of(w[2]) == kOpAddiu && rt_of(w[2]) == n)) return false;
  const uint32_t p = rs_of(w[2]);
  if (!(is_special(w[3], kFnAddu) && rd_of(w[3]) == p && rs_of(w[3]) == 0 && rt_of(w[3]) == 0))
    return false;
  return w[4] == w[2];
}

// Steps 4-6 for the MULT at m whose operands passed.
void find_bounds(uint32_t count, uint32_t m) {
  const uint32_t* win = g_clip.window;
  // MFHI, then SRA by 5 of its register.
  int h = -1, s = -1;
  uint32_t n = 0;
  for (uint32_t k = m + 1; k <= m + 15 && k < count; ++k) {
    const uint32_t w = win[k];
    // A jump or branch before the shift means the words that follow need not belong to this
    // product.
    if (is_branch(w) || op_of(w) == kOpJ || op_of(w) == kOpJal || is_jump_register(w)) return;
    if (h < 0 && is_special(w, kFnMfhi)) {
      h = (int)rd_of(w);
    } else if (h >= 0 && is_special(w, kFnSra) && rt_of(w) == (uint32_t)h && sa_of(w) == 5) {
      s = (int)k;
      n = rd_of(w);
      break;
    }
  }
  if (s < 0 || n == 0) return;

  struct Bound {
    uint32_t pos, dest;
    int32_t imm;
  } bounds[2];
  int nb = 0;
  uint32_t end = (uint32_t)s + 8;
  // Looks for two bounds within eight words of the shift; the clamp idiom and a J can move that
  // end.
  for (uint32_t k = (uint32_t)s + 1; k <= end && k < count && nb < 2; ++k) {
    const uint32_t w = win[k];
    const uint32_t op = op_of(w);
    if (op == kOpJ) {
      // A J still runs its delay slot, so the search ends after that word.
      if (k + 1 < end) end = k + 1;
      continue;
    }
    if (is_branch(w) || op == kOpJal || is_jump_register(w)) return;
    // n plus a constant in another register is a candidate bound. An add back into n is not: it
    // changes the value the bounds are built from.
    if ((op == kOpAddi || op == kOpAddiu) && rs_of(w) == n && rt_of(w) != n && rt_of(w) != 0) {
      bounds[nb++] = Bound{k, rt_of(w), simm_of(w)};
      continue;
    }
    uint32_t src;
    if (is_move(w, &src) && src == n && rd_of(w) != n && rd_of(w) != 0) {
      // Here the move belongs to the clamp, not to a bound. The five words after it are skipped
      // and the search is extended to make up for them.
      if (k + 5 < count && clamp_idiom_at(win + k + 1, n)) {
        end = k + 14;
        k += 5;
        continue;
      }
      bounds[nb++] = Bound{k, rd_of(w), 0};
      continue;
    }
    // Before the first bound, adding another register to n or subtracting one just carries the
    // value on, so the search continues with the result register.
    if (nb == 0 && (is_special(w, kFnAddu) || is_special(w, kFnSubu)) &&
        (rs_of(w) == n || rt_of(w) == n) && rs_of(w) != 0 && rt_of(w) != 0) {
      n = rd_of(w);
      continue;
    }
    const uint32_t wr = written_register(w);
    // Once n or the first bound's register is overwritten, a later match would no longer describe
    // the same pair.
    if ((op >= 8 && op <= 15) || op == kOpSpecial)
      if (wr != 0 && (wr == n || (nb > 0 && wr == bounds[0].dest))) return;
  }
  if (nb < 2 || bounds[0].imm == bounds[1].imm) return;
  // Immediates -16 and 16 give a delta of 32; the -16 instruction is recorded as kind 1, the lower
  // bound, and the other as kind 2.
  const int32_t delta = std::abs(bounds[1].imm - bounds[0].imm);
  const int lower = bounds[0].imm < bounds[1].imm ? 0 : 1;
  add_site(g_clip.window_start + 4 * bounds[lower].pos, 1, delta);
  add_site(g_clip.window_start + 4 * bounds[1 - lower].pos, 2, delta);
}

}  // namespace

namespace {

// The RAM words around pc (128 before it, pc's own and 128 after, cut at the ends of RAM) into
// `words`; returns their count and sets *back to the bytes from the first of them to pc's word.
uint32_t read_code_window(uint32_t pc, uint32_t words[kClipWindowWords], uint32_t* back) {
  const uint32_t ram_size = bus_ram_size();
  const uint32_t off = pc & g_mem.ram_mask & ~3u;
  // 512 bytes are the 128 words before pc; the 516 below adds pc's own word. At offset 0x100 the
  // window starts at 0, holds 193 words and back is 0x100.
  const uint32_t start = off >= 512 ? off - 512 : 0;
  uint32_t end = off + 516;
  if (end > ram_size) end = ram_size;
  uint32_t count = (end - start) / 4;
  if (count > kClipWindowWords) count = kClipWindowWords;
  for (uint32_t i = 0; i < count; ++i)
    std::memcpy(&words[i], g_mem.ram + ((start + 4 * i) & g_mem.ram_mask), 4);
  *back = off - start;
  return count;
}

}  // namespace

void clip_window_load(uint32_t pc) {
  uint32_t back;
  g_clip.window_count = read_code_window(pc, g_clip.window, &back);
  // Keeps pc's segment bits, so the site addresses can be compared with pc directly: pc 0x80010000
  // with back 512 starts at 0x8000FE00.
  g_clip.window_start = (pc & ~3u) - back;
}

// Expects count words already in g_clip.window, with window_start the address of the first.
// Records the sites it finds for each MULT there, but returns just the kind at pc: 1 for a lower
// bound, 2 for an upper one, 0 for neither.
int analyse_xclip_site(uint32_t count, uint32_t window_start, uint32_t pc, int32_t* delta_out) {
  g_clip.window_start = window_start;
  g_clip.site_count = 0;
  const uint32_t* win = g_clip.window;
  if (count > kClipWindowWords) count = kClipWindowWords;
  for (uint32_t m = 0; m < count; ++m) {
    const uint32_t w = win[m];
    if (!is_special(w, kFnMult) || rs_of(w) == rt_of(w)) continue;
    // Register searches go back at most 48 words from the MULT.
    const uint32_t floor = m > 48 ? m - 48 : 0;
    // The product is the same either way round, so both operand orders are tried for the constant.
    const uint32_t ops[2][2] = {{rs_of(w), rt_of(w)}, {rt_of(w), rs_of(w)}};
    for (const auto& o : ops) {
      uint32_t c;
      if (!resolve_register_value(m, floor, o[0], 3, &c) || c != kXclipReciprocal5) continue;
      if (!position_operand_ok(m, floor, o[1])) continue;
      find_bounds(count, m);
      break;
    }
  }
  for (uint32_t i = 0; i < g_clip.site_count; ++i)
    if (g_clip.sites[i].addr == pc) {
      if (delta_out) *delta_out = g_clip.sites[i].delta;
      return g_clip.sites[i].kind;
    }
  if (delta_out) *delta_out = 0;
  return 0;
}

int xclip_site_lookup(uint32_t pc, uint32_t word, int32_t* delta_out) {
  XclipCacheRecord& r = g_clip.xclip[(pc >> 2) & (kClipCacheSize - 1)];
  // The slot is chosen by address bits alone, so the full pc must match as well. Comparing the
  // instruction word catches code that changed while the generation did not.
  if (!(r.valid && r.pc == pc && r.generation == g_mem.code_generation && r.word == word)) {
    ++g_clip.analyses;
    clip_window_load(pc);
    int32_t delta = 0;
    int kind = analyse_xclip_site(g_clip.window_count, g_clip.window_start, pc, &delta);
    // A result of 0 is cached too, so an instruction that is no site is not analysed again while
    // its record holds.
    r = XclipCacheRecord{pc, g_mem.code_generation, word, (int8_t)kind, (int16_t)delta, 1};
  }
  *delta_out = r.delta;
  return r.kind;
}

// Returns 0 with nothing changed when pc is no site. On 1 the instruction has been carried out
// here with the adjusted result, so it must not be executed a second time.
int xclip_site_step(CpuContext* ctx, uint32_t pc, uint32_t insn) {
  int32_t delta;
  const int kind = xclip_site_lookup(pc, insn, &delta);
  if (kind == 0) return 0;
  uint32_t* r = ctx->gpr;
  const uint32_t op = op_of(insn);
  uint32_t value, dest;
  if (op == kOpAddi || op == kOpAddiu) {
    value = r[rs_of(insn)] + (uint32_t)simm_of(insn);
    dest = rt_of(insn);
  } else {
    // Takes the operand that is not r0, since a site of this form is a register move.
    value = rt_of(insn) ? r[rt_of(insn)] : r[rs_of(insn)];
    dest = rd_of(insn);
  }
  ws_xclip_adjust_flag = true;
  const uint32_t widened = ws_xclip_adjust(value, kind == 2, delta);
  r[dest] = widened;
  r[0] = 0;
  // Read after the result is stored, so a site that writes r16, r20 or r23 is seen here with its
  // new value.
  const uint32_t r16 = r[16], r20 = r[20];
  const int32_t r23_low = (int16_t)(r[23] & 0xFFFF);
  // The halfword is the upper half of its aligned word, so the word 2 bytes lower is read and
  // shifted.
  const uint32_t scratch_half = ctx->read32(kXclipScratchHalf - 2) >> 16;
  const uint32_t byte_addr = r16 + 3;
  // Picks one byte out of an aligned word: with r16 = 0x80100002 the address ends in 5, so lane 1
  // is shifted down by 8.
  const uint32_t byte = (ctx->read32(byte_addr & ~3u) >> (8 * (byte_addr & 3))) & 0xFF;
  ws_xclip_trace(pc, (uint32_t)kind, delta, value, widened, (uint32_t)r23_low, scratch_half, byte,
                 r20, r16);
  // The test keeps the table read within 256 words of r20; a value of 3 reads r20 + 12. Outside
  // the range the bounds keep their previous values.
  if (r23_low >= 1 && r23_low <= 256) {
    const uint32_t word = ctx->read32(r20 + 4 * (uint32_t)r23_low);
    ws_xclip_bounds[0] = r20;
    ws_xclip_bounds[1] = r20 + word + 1024;
  }
  return 1;
}

int clip_compare_window(uint32_t pc) {
  uint32_t word;
  std::memcpy(&word, g_mem.ram + (pc & g_mem.ram_mask & ~3u), 4);
  ClipCompareRecord& r = g_clip.compare[(pc >> 2) & (kClipCacheSize - 1)];
  if (r.valid && r.pc == pc && r.generation == g_mem.code_generation && r.word == word)
    return r.verdict;
  // A local window, so a check here does not overwrite the one in g_clip that the x-clip analysis
  // works on.
  uint32_t words[kClipWindowWords], back;
  const uint32_t count = read_code_window(pc, words, &back);
  const int verdict = ws_interp_check_store_site(words, count) ? 1 : 0;
  r = ClipCompareRecord{pc, g_mem.code_generation, word, (uint8_t)verdict, 1};
  return verdict;
}

// Zero also clears the valid flags, so both caches start empty and the first lookup of an address
// analyses it again.
void clip_site_reset() { std::memset(&g_clip, 0, sizeof g_clip); }
