// CPU hooks of the precision tracker: loads, stores, arithmetic, multiply/divide and COP2 moves
// carry the shadow records along with the values the guest moves. Each
// hook runs after the instruction's own effect and returns at once while tracking is not active.
#include <cmath>
#include <utility>

#include "geometry/pgxp.h"
#include "geometry/pgxp_internal.h"

using namespace pgxp;

namespace {

// HI and LO take the two slots after the 32 general registers in the cpu and pcpu arrays.
constexpr uint32_t kHi = 32, kLo = 33;

inline uint32_t rs_of(uint32_t i) { return (i >> 21) & 31; }
inline uint32_t rt_of(uint32_t i) { return (i >> 16) & 31; }
inline uint32_t rd_of(uint32_t i) { return (i >> 11) & 31; }
inline uint32_t half_of(uint32_t v, int hi) { return hi ? v >> 16 : v & 0xFFFF; }
// Returns a reference, so callers can write the chosen half's position through it.
inline int32_t& h16(PgxpValue& r, int hi) { return hi ? r.y16 : r.x16; }
inline uint16_t bit_of(int hi) { return hi ? kPgxpHigh : kPgxpLow; }
inline uint16_t loose_of(int hi) { return hi ? kPgxpLooseHigh : kPgxpLooseLow; }

// A precise half consistent with the integer half it belongs to.
bool half_consistent(int32_t p16, uint32_t half, bool loose) {
  const int32_t v = (int16_t)half;
  const int64_t d = (int64_t)p16 - (int64_t)v * 65536;
  if (loose) return d > -65536 && d < 2 * 65536;
  // With preserve_projection, a half whose bits 10 to 12 agree, as in a sign-extended 11-bit
  // screen coordinate, may differ by more than -4 and less than 5. The end values 1023 and -1024
  // are left out, since saturation can put them far from the true position.
  const uint32_t b = (half >> 10) & 7, low11 = half & 0x7FF;
  if (g_pgxp.preserve_projection && (b == 0 || b == 7) && low11 != 1023 && low11 != 1024)
    return d > -4 * 65536 && d < 5 * 65536;
  return (p16 >> 16) == v;
}

// Half-combine of the result r from operands a (record A) and b (record B, may be null).
PgxpValue half_combine(uint32_t r, uint32_t a, const PgxpValue* A, uint32_t b, const PgxpValue* B) {
  auto has_depth = [](const PgxpValue* p) { return p && live(*p) && (p->flags & kPgxpDepth) && p->z; };
  // Operand A is tried first, so the one that carries depth is moved there.
  if (B && has_depth(B) && !has_depth(A)) {
    std::swap(A, B);
    std::swap(a, b);
  }
  PgxpValue out = dead(r);
  int from[2] = {-1, -1};
  for (int hi = 0; hi < 2; ++hi) {
    const uint32_t rh = half_of(r, hi);
    for (int k = 0; k < 2; ++k) {
      const PgxpValue* p = k ? B : A;
      const uint32_t ov = k ? b : a;
      if (!p || !live(*p) || !(p->flags & bit_of(hi))) continue;
      const uint32_t oh = half_of(ov, hi);
      // The record must still describe the integer actually used; otherwise it belongs to an older
      // value.
      if (half_of(p->value, hi) != oh) continue;
      const int32_t ph = hi ? p->y16 : p->x16;
      const bool loose = p->flags & loose_of(hi);
      if (!half_consistent(ph, oh, loose)) continue;
      if ((rh & 0x7FF) != (oh & 0x7FF)) continue;
      // Bits above the low 11 may have changed, which moves the position by a whole number. With
      // an operand half of 0x0064 at 100.5 and a result half of 0x0864, the new position is
      // 2148.5.
      h16(out, hi) = ph + ((int32_t)(int16_t)rh - (int32_t)(int16_t)oh) * 65536;
      out.flags |= bit_of(hi) | (loose ? loose_of(hi) : 0);
      from[hi] = k;
      break;
    }
    // A zero half with no source is an exact 0.
    if (from[hi] < 0 && rh == 0) {
      h16(out, hi) = 0;
      out.flags |= bit_of(hi);
    }
  }
  // Depth belongs to a whole vertex, so it is passed on only if both halves came from the same
  // operand and the other has no depth of its own.
  if (from[0] >= 0 && from[0] == from[1]) {
    const PgxpValue* p = from[0] ? B : A;
    const PgxpValue* o = from[0] ? A : B;
    if (has_depth(p) && !has_depth(o)) {
      out.z = p->z;
      out.flags |= kPgxpDepth;
    }
  }
  return out;
}

// Precise value of register `reg` for the integer v (CPU mode); false when v is not precise.
bool precise_of(uint32_t reg, uint32_t v, bool shift_rule, double* out) {
  if (reg == 0) return false;
  if (precise_live(g_pgxp.pcpu[reg], v)) {
    *out = g_pgxp.pcpu[reg].precise;
    return true;
  }
  const PgxpValue& r = g_pgxp.cpu[reg];
  if (!live(r) || r.value != v || (r.flags & 3) != 3 || (uint32_t)r.y16 != (v & 0xFFFF0000)) return false;
  const bool sext = (uint32_t)(int32_t)(int16_t)v == v;
  const bool zext = v <= 0xFFFF;
  if (!shift_rule && !sext && !zext) return false;
  double p = r.x16 / 65536.0;
  // Halves are kept as signed values, so a zero-extended one needs 65536 added back: v = 0xFFF0
  // with x16 at -15.75 gives 65520.25.
  if (!sext && zext && (v & 0x8000)) p += 65536.0;
  *out = p;
  return true;
}

// Without a precise result the old double is killed, so it can't outlive the register's former
// value. word is the integer the double stands for.
void write_precise(uint32_t reg, bool have, double p, uint32_t word) {
  if (!reg) return;
  if (have) set_precise(g_pgxp.pcpu[reg], p, word);
  else kill_precise(g_pgxp.pcpu[reg]);
}

// ADD/ADDU/SUB/SUBU of two non-zero registers in CPU mode.
PgxpValue add_sub(uint32_t result, uint32_t rs, uint32_t a, uint32_t rt, uint32_t b, bool sub) {
  const uint32_t la = a & 0xFFFF, lb = b & 0xFFFF;
  // A carry or borrow between the halves means they can't be added separately. 0x0000FFFF + 1
  // carries into the upper half, so the result gets no precision.
  if (sub ? la < lb : la + lb > 0xFFFF) return dead(result);
  const PgxpValue& A = g_pgxp.cpu[rs];
  const PgxpValue& B = g_pgxp.cpu[rt];
  PgxpValue out = dead(result);
  out.flags = kPgxpLow | kPgxpHigh;
  for (int hi = 0; hi < 2; ++hi) {
    // Gives one operand half in 16.16, from its record if that matches the integer, else from the
    // integer itself. A loose source makes the result half loose.
    auto part = [&](const PgxpValue& R, uint32_t v) -> int64_t {
      if (live(R) && (R.flags & bit_of(hi)) && half_of(R.value, hi) == half_of(v, hi)) {
        if (R.flags & loose_of(hi)) out.flags |= loose_of(hi);
        return hi ? R.y16 : R.x16;
      }
      return (int64_t)(int16_t)half_of(v, hi) * 65536;
    };
    const int64_t pa = part(A, a), pb = part(B, b);
    h16(out, hi) = (int32_t)(sub ? pa - pb : pa + pb);
  }
  auto full = [](const PgxpValue& R, uint32_t v) {
    return live(R) && (R.flags & 3) == 3 && R.value == v && (R.flags & kPgxpDepth) && R.z;
  };
  auto any_depth = [](const PgxpValue& R) { return live(R) && (R.flags & kPgxpDepth) && R.z; };
  // A vertex plus or minus an offset keeps its depth. The other operand must carry none, and a
  // subtraction passes on only the depth of the value subtracted from.
  if (full(A, a) && !any_depth(B)) {
    out.z = A.z;
    out.flags |= kPgxpDepth;
  } else if (!sub && full(B, b) && !any_depth(A)) {
    out.z = B.z;
    out.flags |= kPgxpDepth;
  }
  return out;
}

}  // namespace

// ---- loads --------------------------------------------------------------------------------------
void pgxp_hook_load(CpuContext*, uint32_t insn, uint32_t address, uint32_t value) {
  if (!g_pgxp.active) return;
  const uint32_t rt = rt_of(insn), op = insn >> 26;
  if (!rt) return;
  kill_precise(g_pgxp.pcpu[rt]);
  // LW, or an LWL or LWR whose alignment makes it fetch the full word by itself. Other LWL and LWR
  // cases mix bytes of two words and end at the bottom without precision.
  const bool whole = op == 0x23 || (op == 0x22 && (address & 3) == 3) || (op == 0x26 && (address & 3) == 0);
  if (whole) {
    PgxpValue* m = record(address);
    if (!m || !live(*m)) {
      g_pgxp.cpu[rt] = dead(value);
      return;
    }
    // Journaled before revalidate gets the record, so a rollback finds it as it was.
    journal(m);
    revalidate(*m, value);
    g_pgxp.cpu[rt] = *m;
    return;
  }
  // LH and LHU: the upper half of the register is only the extension, so it is exact. The lower
  // half takes the position of the memory half chosen by address bit 1, if that still matches the
  // loaded integer.
  if (op == 0x21 || op == 0x25) {
    PgxpValue d = dead(value);
    d.y16 = (int32_t)(value & 0xFFFF0000);
    d.flags = kPgxpHigh;
    const int hi = (address & 2) ? 1 : 0;
    const PgxpValue* m = record(address);
    if (m && live(*m) && (m->flags & bit_of(hi)) && half_of(m->value, hi) == (value & 0xFFFF)) {
      d.x16 = hi ? m->y16 : m->x16;
      d.flags = (m->flags & loose_of(hi)) ? 0x13 : 3;
    }
    g_pgxp.cpu[rt] = d;
    return;
  }
  g_pgxp.cpu[rt] = dead(value);
}

// ---- stores -------------------------------------------------------------------------------------
void pgxp_hook_store(CpuContext*, uint32_t insn, uint32_t address, uint32_t value) {
  if (!g_pgxp.active) return;
  PgxpValue* m = record(address);
  if (!m) return;
  // Every path below may change the record, so it is journaled first.
  journal(m);
  const uint32_t rt = rt_of(insn), op = insn >> 26;
  const int hi = (address & 2) ? 1 : 0;
  PgxpValue& src = g_pgxp.cpu[rt];
  switch (op) {
    case 0x28:  // SB
      // The changed byte spoils the position of its own half and the depth and projection of the
      // pair; the other half keeps its position.
      if (live(*m)) {
        const uint32_t sh = (address & 3) * 8;
        m->value = (m->value & ~(0xFFu << sh)) | ((value & 0xFF) << sh);
        m->z = 0;
        m->flags &= hi ? (uint16_t)~(kPgxpHigh | kPgxpDepth | kPgxpProjection | kPgxpLooseHigh)
                       : (uint16_t)~(kPgxpLow | kPgxpDepth | kPgxpProjection | kPgxpLooseLow);
      }
      return;
    case 0x29: {  // SH
      const uint32_t hv = value & 0xFFFF;
      if (live(*m)) {
        m->value = hi ? (m->value & 0xFFFF) | (hv << 16) : (m->value & 0xFFFF0000) | hv;
        m->z = 0;
        m->flags &= hi ? 0xFFD1 : 0xFFE2;
      } else {
        *m = dead(hi ? hv << 16 : hv);
      }
      double p;
      const PgxpPrecise& pp = g_pgxp.pcpu[rt];
      // In CPU mode the register's double is preferred if its word has the same low 16 bits and it
      // lies more than -1 and less than 2 from the stored half. p is assigned inside this
      // condition.
      if (g_pgxp.cpu_mode && rt && pp.epoch == g_pgxp.epoch && (pp.word & 0xFFFF) == hv &&
          (p = pp.precise) - (int16_t)hv > -1.0 && p - (int16_t)hv < 2.0) {
        h16(*m, hi) = (int32_t)std::floor(p * 65536.0);
        m->flags |= bit_of(hi);
        // Loose means that the integer part differs from the stored half. For 100, a double of
        // 100.75 is not loose, while 101.25 and 99.5 are.
        if ((int32_t)std::floor(p) != (int16_t)hv) m->flags |= loose_of(hi);
        else m->flags &= (uint16_t)~loose_of(hi);
      } else if (live(src) && (src.flags & kPgxpLow) && (src.value & 0xFFFF) == hv) {
        // The source is always the register's low half, even when it is stored to the upper half
        // of the word.
        h16(*m, hi) = src.x16;
        m->flags |= bit_of(hi);
        if (src.flags & kPgxpLooseLow) m->flags |= loose_of(hi);
        else m->flags &= (uint16_t)~loose_of(hi);
      }
      store_trace(0x29, (uint8_t)rt, &src, address, value, m);
      return;
    }
    case 0x2B:
    case 0x2A:
    case 0x2E: {
      const bool whole = op == 0x2B || (op == 0x2A && (address & 3) == 3) || (op == 0x2E && (address & 3) == 0);
      // A partial SWL or SWR leaves a mix of old and new bytes, so the whole record is dropped.
      if (!whole) {
        m->epoch = 0;
        return;
      }
      if (rt && live(src)) {
        revalidate(src, value);
        *m = src;
      } else {
        *m = dead(value);
      }
      const PgxpPrecise& pp = g_pgxp.pcpu[rt];
      // For a word that is a sign-extended 16-bit number, the double replaces the record copied
      // above. This drops any depth, as the word then holds one number and not a vertex.
      if (g_pgxp.cpu_mode && rt && precise_live(pp, value) && (uint32_t)(int32_t)(int16_t)value == value) {
        const double d = pp.precise - (int32_t)value;
        if (d > -1.0 && d < 2.0) {
          PgxpValue n = dead(value);
          n.x16 = (int32_t)std::floor(pp.precise * 65536.0);
          n.y16 = (int32_t)(value & 0xFFFF0000);
          n.flags = (int32_t)std::floor(pp.precise) != (int32_t)value ? 0x13 : 3;
          *m = n;
        }
      }
      store_trace(0x2B, (uint8_t)rt, &src, address, value, m);
      return;
    }
    default:
      m->epoch = 0;
      return;
  }
}

// ---- arithmetic and logic -----------------------------------------------------------------------
void pgxp_hook_alu(CpuContext*, uint32_t insn, uint32_t result, uint32_t a, uint32_t b) {
  if (!g_pgxp.active) return;
  const uint32_t op = insn >> 26, rs = rs_of(insn), rt = rt_of(insn), rd = rd_of(insn);
  const bool cpu = g_pgxp.cpu_mode;
  PgxpValue* R = g_pgxp.cpu;
  double pa = 0, pb = 0;
  if (op != 0) {
    if (!rt) return;
    const int32_t k = (int32_t)(int16_t)(insn & 0xFFFF);
    switch (op) {
      case 0x08:
      case 0x09: {
        bool have = false;
        double p = 0;
        // Adding 0 is a register move, so the whole record is taken over.
        if (k == 0) {
          R[rt] = taken_over(R[rs], result);
          have = cpu && precise_of(rs, a, true, &p);
        } else if (cpu) {
          // The constant can be added to the low half alone only if nothing carries or borrows.
          // With a = 0x00100064 and k = -4 the sum is 96, so x goes from 100.5 to 96.5 and y
          // stays.
          const int32_t lowsum = (int32_t)(a & 0xFFFF) + k;
          const PgxpValue& S = R[rs];
          if (lowsum >= 0 && lowsum <= 0xFFFF && result == a + (uint32_t)k && live(S) && S.value == a &&
              (S.flags & 3)) {
            PgxpValue n = dead(result);
            // A half without a position of its own is filled in from the integer result, so both
            // halves end up valid.
            n.x16 = (S.flags & kPgxpLow) ? S.x16 + k * 65536 : (int32_t)(int16_t)(result & 0xFFFF) * 65536;
            n.y16 = (S.flags & kPgxpHigh) ? S.y16 : (int32_t)(result & 0xFFFF0000);
            n.flags = 3 | (S.flags & (kPgxpLooseLow | kPgxpLooseHigh));
            if ((S.flags & 3) == 3 && (S.flags & kPgxpDepth)) {
              n.z = S.z;
              n.flags |= kPgxpDepth;
            }
            R[rt] = n;
          } else {
            R[rt] = dead(result);
          }
          // The double covers the whole word, so a carry between the halves doesn't matter here.
          if (precise_of(rs, a, true, &p) && a + (uint32_t)k == result) {
            p += k;
            have = true;
          }
        } else {
          R[rt] = dead(result);
        }
        write_precise(rt, have, p, result);
        return;
      }
      case 0x0C:
      case 0x0D:
      case 0x0E: {
        PgxpValue n = half_combine(result, a, &R[rs], 0, nullptr);
        // ORI into a zero low half, as after LUI, simply places the immediate there, so the half
        // is exact.
        if (op == 0x0D && !(n.flags & kPgxpLow) && (a & 0xFFFF) == 0) {
          n.x16 = (int32_t)(b & 0xFFFF) * 65536;
          n.flags |= kPgxpLow;
        }
        R[rt] = n;
        kill_precise(g_pgxp.pcpu[rt]);
        return;
      }
      // LUI gives a constant: both halves are exact.
      case 0x0F: {
        PgxpValue n = dead(result);
        n.y16 = (int32_t)(result & 0xFFFF0000);
        n.flags = 3;
        R[rt] = n;
        kill_precise(g_pgxp.pcpu[rt]);
        return;
      }
      default:  // SLTI, SLTIU
        R[rt] = dead(result);
        kill_precise(g_pgxp.pcpu[rt]);
        return;
    }
  }
  const uint32_t fn = insn & 0x3F;
  // MTHI / MTLO write HI or LO, not rd.
  if (fn == 0x11 || fn == 0x13) {
    const uint32_t dst = fn == 0x11 ? kHi : kLo;
    // The value moved is a, the content of rs; result is not used for these two.
    R[dst] = cpu ? taken_over(R[rs], a) : dead(a);
    double p;
    if (cpu && precise_of(rs, a, false, &p)) set_precise(g_pgxp.pcpu[dst], p, a);
    else kill_precise(g_pgxp.pcpu[dst]);
    return;
  }
  if (!rd) return;
  bool have = false;
  double p = 0;
  switch (fn) {
    case 0x00: case 0x02: case 0x03: case 0x04: case 0x06: case 0x07: {
      // a = the shifted value (rt), b = the shift amount.
      const uint32_t s = b & 31;
      const PgxpValue& S = R[rt];
      PgxpValue n = dead(result);
      // A shift by 16 moves one half into the other's place, and its position and looseness go
      // with it. Shifting 0x00000064 at x = 100.5 left gives y = 100.5 and an exact 0 below. To
      // the right, the upper half is filled from the integer result.
      if (cpu && s == 16 && rt && live(S) && S.value == a) {
        if (fn == 0x00 || fn == 0x04) {
          if (S.flags & kPgxpLow) {
            n.y16 = S.x16;
            n.flags |= kPgxpHigh | ((S.flags & kPgxpLooseLow) ? kPgxpLooseHigh : 0);
          }
          n.x16 = 0;
          n.flags |= kPgxpLow;
        } else {
          if (S.flags & kPgxpHigh) {
            n.x16 = S.y16;
            n.flags |= kPgxpLow | ((S.flags & kPgxpLooseHigh) ? kPgxpLooseLow : 0);
          }
          n.y16 = (int32_t)(result & 0xFFFF0000);
          n.flags |= kPgxpHigh;
        }
      }
      R[rd] = n;
      // The double is scaled by a power of two for any shift amount: 3.5 shifted left by 4 becomes
      // 56. It counts only if the same shift of a gives the result.
      if (cpu && precise_of(rt, a, true, &pa)) {
        if (fn == 0x00 || fn == 0x04) {
          have = (a << s) == result;
          p = std::ldexp(pa, (int)s);
        } else if (fn == 0x03 || fn == 0x07) {
          have = (uint32_t)((int32_t)a >> s) == result;
          p = std::ldexp(pa, -(int)s);
        } else {
          // A logical right shift of a negative word doesn't divide its signed value, so the top
          // bit must be clear.
          have = !(a & 0x80000000u) && (a >> s) == result;
          p = std::ldexp(pa, -(int)s);
        }
      }
      break;
    }
    case 0x10: case 0x12: {  // MFHI, MFLO
      const uint32_t src = fn == 0x10 ? kHi : kLo;
      R[rd] = cpu ? taken_over(R[src], result) : dead(result);
      if (cpu && precise_live(g_pgxp.pcpu[src], result)) {
        have = true;
        p = g_pgxp.pcpu[src].precise;
      }
      break;
    }
    case 0x20: case 0x21: case 0x22: case 0x23: {
      const bool sub = fn >= 0x22;
      // Adding or subtracting register 0 is a move and keeps the whole record, outside CPU mode
      // too. 0 minus rt is not a move and goes to the general case.
      if (rt == 0) R[rd] = taken_over(R[rs], result);
      else if (!sub && rs == 0) R[rd] = taken_over(R[rt], result);
      else R[rd] = cpu ? add_sub(result, rs, a, rt, b, sub) : dead(result);
      if (cpu) {
        const bool ha = precise_of(rs, a, false, &pa), hb = precise_of(rt, b, false, &pb);
        // An operand without a double joins in with its integer value, but at least one of the two
        // must be precise for the result to count.
        if (!ha) pa = rs ? (double)(int32_t)a : 0.0;
        if (!hb) pb = rt ? (double)(int32_t)b : 0.0;
        if ((ha || hb) && (sub ? a - b : a + b) == result) {
          have = true;
          p = sub ? pa - pb : pa + pb;
        }
      }
      break;
    }
    case 0x24: case 0x25: case 0x26: case 0x27:
      // OR with register 0 is the other common move, so it skips the half-by-half comparison.
      if (fn == 0x25 && (rs == 0 || rt == 0)) {
        const uint32_t other = rs == 0 ? rt : rs;
        R[rd] = taken_over(R[other], result);
        if (cpu && precise_of(other, result, false, &p)) have = true;
      } else {
        R[rd] = half_combine(result, a, &R[rs], b, &R[rt]);
      }
      break;
    default:
      R[rd] = dead(result);
      break;
  }
  // Shared end of the register forms: if have is still false, this kills rd's old double.
  write_precise(rd, have, p, result);
}

// ---- multiply and divide ------------------------------------------------------------------------
void pgxp_hook_muldiv(CpuContext*, uint32_t insn, uint32_t hi, uint32_t lo, uint32_t a, uint32_t b) {
  if (!g_pgxp.active) return;
  g_pgxp.cpu[kHi] = dead(hi);
  g_pgxp.cpu[kLo] = dead(lo);
  kill_precise(g_pgxp.pcpu[kHi]);
  kill_precise(g_pgxp.pcpu[kLo]);
  if (!g_pgxp.cpu_mode) return;
  const uint32_t fn = insn & 0x3F, rs = rs_of(insn), rt = rt_of(insn);
  // The operands are converted as signed numbers, which equals the unsigned reading only while the
  // top bit is clear.
  if ((fn == 0x19 || fn == 0x1B) && ((a | b) & 0x80000000u)) return;
  double pa, pb;
  const bool ha = precise_of(rs, a, false, &pa), hb = precise_of(rt, b, false, &pb);
  if (!ha && !hb) return;
  if (!ha) pa = (double)(int32_t)a;
  if (!hb) pb = (double)(int32_t)b;
  if (fn == 0x18 || fn == 0x19) {
    const int64_t prod = (int64_t)(int32_t)a * (int64_t)(int32_t)b;
    // LO holds the full product only if that fits in 32 signed bits; otherwise the double would
    // not match the word.
    if (prod == (int64_t)(int32_t)lo) set_precise(g_pgxp.pcpu[kLo], pa * pb, lo);
  } else if (fn == 0x1A || fn == 0x1B) {
    // Excludes division by zero and the one quotient that overflows, -2^31 / -1. The fraction the
    // integer loses is kept: 7 / 2 stores 3.5 beside the word 3.
    if (b != 0 && pb != 0.0 && !(a == 0x80000000u && b == 0xFFFFFFFFu)) set_precise(g_pgxp.pcpu[kLo], pa / pb, lo);
  }
}

// ---- coprocessor 2 transfers --------------------------------------------------------------------
void pgxp_hook_cop2(CpuContext*, uint32_t insn, uint32_t value, uint32_t address) {
  if (!g_pgxp.active) return;
  const uint32_t op = insn >> 26, rt = rt_of(insn), rd = rd_of(insn);
  PgxpValue* gd = g_pgxp.gd;
  // Data registers 14 and 15 are kept as mirrors: a write to one copies its record to the other.
  auto fifo_copy = [&](uint32_t reg) {
    if (reg == 14) gd[15] = gd[14];
    else if (reg == 15) gd[14] = gd[15];
  };
  if (op == 0x32) {  // LWC2
    PgxpValue* m = record(address);
    if (m && live(*m)) {
      journal(m);
      revalidate(*m, value);
      gd[rt] = *m;
    } else {
      gd[rt] = dead(value);
    }
    kill_precise(g_pgxp.pgd[rt]);
    fifo_copy(rt);
    return;
  }
  if (op == 0x3A) {  // SWC2
    PgxpValue* m = record(address);
    // No shadow record covers this address, so there is nothing to update.
    if (!m) return;
    journal(m);
    *m = taken_over(gd[rt], value);
    store_trace(0x3A, (uint8_t)rt, &gd[rt], address, value, m);
    return;
  }
  const bool cpu = g_pgxp.cpu_mode;
  switch (rs_of(insn)) {
    case 0x00:  // MFC2
    case 0x02:  // CFC2
      if (!rt) return;
      // Control registers carry precision only in CPU mode; without it a read gives a plain
      // integer.
      if (rs_of(insn) == 0x02 && !cpu) {
        g_pgxp.cpu[rt] = dead(value);
        kill_precise(g_pgxp.pcpu[rt]);
        return;
      } else {
        const bool ctrl = rs_of(insn) == 0x02;
        const PgxpValue& src = ctrl ? g_pgxp.gc[rd] : gd[rd];
        const PgxpPrecise& ps = ctrl ? g_pgxp.pgc[rd] : g_pgxp.pgd[rd];
        g_pgxp.cpu[rt] = taken_over(src, value);
        // The double is copied along only if it still stands for the word that was read.
        if (cpu && precise_live(ps, value)) g_pgxp.pcpu[rt] = ps;
        else kill_precise(g_pgxp.pcpu[rt]);
      }
      return;
    case 0x04:  // MTC2
      gd[rd] = rt ? taken_over(g_pgxp.cpu[rt], value) : dead(value);
      kill_precise(g_pgxp.pgd[rd]);
      // Only data registers 8 to 11 take over a double here, and only for a sign-extended 16-bit
      // value, since these registers hold 16-bit numbers.
      if (cpu && rd >= 8 && rd <= 11 && precise_live(g_pgxp.pcpu[rt], value) &&
          (uint32_t)(int32_t)(int16_t)value == value)
        g_pgxp.pgd[rd] = g_pgxp.pcpu[rt];
      fifo_copy(rd);
      return;
    case 0x06:  // CTC2
      // Outside CPU mode only the plain value is noted, and pgc is left alone.
      if (!cpu) {
        g_pgxp.gc[rd] = dead(value);
        return;
      }
      g_pgxp.gc[rd] = rt ? taken_over(g_pgxp.cpu[rt], value) : dead(value);
      if (precise_live(g_pgxp.pcpu[rt], value)) g_pgxp.pgc[rd] = g_pgxp.pcpu[rt];
      else kill_precise(g_pgxp.pgc[rd]);
      return;
    default:
      return;
  }
}

const PgxpCpuHooks pgxp_cpu_hooks = {
    .on_load = pgxp_hook_load,
    .on_store = pgxp_hook_store,
    .on_alu = pgxp_hook_alu,
    .on_muldiv = pgxp_hook_muldiv,
    .on_cop2_move = pgxp_hook_cop2,
};
