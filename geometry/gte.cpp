// Geometry coprocessor (COP2): register file, transfers, command dispatch and the commands.
//
// Arithmetic follows the published GTE documentation: products accumulate in 44-bit signed
// accumulators with an overflow check after every addition, IR/colour/screen results saturate
// with FLAG bits, and the perspective division uses the 257-entry reciprocal table. Where this
// implementation departs from that documentation it says so next to the code (GPL).
#include "geometry/gte.h"

#include <cstdlib>
#include <initializer_list>

#include "clock/cost.h"
#include "core/cpu_context.h"
#include "geometry/geom_pass_internal.h"
#include "geometry/pgxp.h"
#include "geometry/widescreen.h"
#include "geometry/widescreen_perspective.h"

// When set, gte_execute calls it before RTPS and RTPT. It may edit RT and TR in the context's
// control registers; a nonzero return makes gte_execute put the old values back after the command,
// while after a zero return any change stays.
GteTransformHook gte_transform_hook = nullptr;
// While set, commands still compute their results, but vertex captures, vertex counts, cache
// entries and SXY notices to the precision tracker are skipped. gte_suspend_tracking and
// gte_resume_tracking change it together with the tracker's own state.
bool tracking_suspended = false;
// Guest return address (r31) of the latest RTPS or RTPT, updated even while tracking is suspended.
uint32_t gte_call_site = 0;

namespace {

// ---- register numbering ---------------------------------------------------------------------
enum : uint32_t {
  kVZ0 = 1, kVZ1 = 3, kVZ2 = 5, kRGBC = 6, kOTZ = 7, kIR0 = 8, kIR1 = 9, kIR2 = 10, kIR3 = 11,
  kSXY0 = 12, kSXY1 = 13, kSXY2 = 14, kSXYP = 15, kSZ0 = 16, kSZ3 = 19, kRGB0 = 20, kRES1 = 23,
  kMAC0 = 24, kIRGB = 28, kORGB = 29, kLZCS = 30, kLZCR = 31,
};
enum : uint32_t { kCtrlFlag = 31 };

// Control registers stored and read back sign-extended from bits 0-15: RT33, L33, LB3, H, DQA,
// ZSF3, ZSF4 (bit n set for register n).
constexpr uint32_t kCtrlSext16Mask = 0x6C101010u;
// FLAG bits that feed the error summary in bit 31: 13-18 and 23-30.
constexpr uint32_t kFlagSummaryMask = 0x7F87E000u;
// Bits 12 to 30. Bit 31 is left out because flag_with_summary derives it from the others.
constexpr uint32_t kFlagWritableMask = 0x7FFFF000u;

// FLAG bits.
constexpr uint32_t kFlagMacPos[4] = {0, 1u << 30, 1u << 29, 1u << 28};
// Entry 0 of both MAC tables is a filler, so that MAC numbers 1 to 3 index them directly.
constexpr uint32_t kFlagMacNeg[4] = {0, 1u << 27, 1u << 26, 1u << 25};
constexpr uint32_t kFlagIr[4] = {1u << 12, 1u << 24, 1u << 23, 1u << 22};
constexpr uint32_t kFlagColor[3] = {1u << 21, 1u << 20, 1u << 19};
constexpr uint32_t kFlagSzOtz = 1u << 18;
constexpr uint32_t kFlagDivide = 1u << 17;
constexpr uint32_t kFlagMac0Pos = 1u << 16;
constexpr uint32_t kFlagMac0Neg = 1u << 15;
constexpr uint32_t kFlagSx2 = 1u << 14;
constexpr uint32_t kFlagSy2 = 1u << 13;

constexpr uint32_t kFnRtps = 1, kFnMvmva = 18, kFnRtpt = 48;

inline uint32_t sext16(uint32_t v) { return (uint32_t)(int32_t)(int16_t)(v & 0xFFFF); }
inline uint32_t zext16(uint32_t v) { return v & 0xFFFF; }
inline int16_t lo16(uint32_t v) { return (int16_t)(v & 0xFFFF); }
inline int16_t hi16(uint32_t v) { return (int16_t)(v >> 16); }
inline uint32_t pack16(int16_t lo, int16_t hi) { return (uint16_t)lo | ((uint32_t)(uint16_t)hi << 16); }

// IR0, IR3 and the colour bits lie outside the summary mask: an IR3 saturation alone stays
// 0x00400000, while an IR1 saturation becomes 0x81000000.
inline uint32_t flag_with_summary(uint32_t flag) {
  return (flag & kFlagSummaryMask) ? (flag | 0x80000000u) : flag;
}

// ---- reciprocal table -------------------------------------------------------------------------
uint8_t g_unr[257];
bool g_unr_built = false;

void build_unr() {
  for (int i = 0; i < 257; i++) {
    // Entry 0 is (0x400 + 1) / 2 - 0x101 = 0xFF. Entry 256 works out as -1, and without the clamp
    // the cast would turn it into 0xFF instead of 0.
    int v = (0x40000 / (i + 0x100) + 1) / 2 - 0x101;
    g_unr[i] = (uint8_t)(v > 0 ? v : 0);
  }
  g_unr_built = true;
}

// ---- canonical form ---------------------------------------------------------------------------
void canonicalize(CpuContext* ctx) {
  // Brings the raw arrays to the form in which registers read back: 16-bit fields extended, and
  // SXYP, IRGB, ORGB and LZCR recomputed from the registers they mirror. Running it twice changes
  // nothing more, so the write functions can call it each time.
  uint32_t* d = ctx->gte_data;
  uint32_t* c = ctx->gte_ctrl;
  d[kVZ0] = sext16(d[kVZ0]);
  d[kVZ1] = sext16(d[kVZ1]);
  d[kVZ2] = sext16(d[kVZ2]);
  d[kOTZ] = zext16(d[kOTZ]);
  for (uint32_t n = kIR0; n <= kIR3; n++) d[n] = sext16(d[n]);
  d[kSXYP] = d[kSXY2];
  for (uint32_t n = kSZ0; n <= kSZ3; n++) d[n] = zext16(d[n]);
  d[kIRGB] = d[kORGB] = gte_color_conversion((int16_t)d[kIR1], (int16_t)d[kIR2], (int16_t)d[kIR3]);
  d[kLZCR] = gte_leading_count(d[kLZCS]);
  for (uint32_t n = 0; n < 32; n++) {
    if (kCtrlSext16Mask & (1u << n)) c[n] = sext16(c[n]);
  }
}

void refresh_color(CpuContext* ctx) {
  uint32_t* d = ctx->gte_data;
  d[kIRGB] = d[kORGB] = gte_color_conversion((int16_t)d[kIR1], (int16_t)d[kIR2], (int16_t)d[kIR3]);
}

// ---- working record ---------------------------------------------------------------------------
void load_matrix(int16_t m[9], const uint32_t* c) {
  // Each of the first four words holds two elements, low half first, and the ninth element sits
  // alone in the fifth word. The result is row-major, so row n starts at m[3 * (n - 1)], which the
  // commands rely on.
  for (int i = 0; i < 4; i++) {
    m[2 * i] = lo16(c[i]);
    m[2 * i + 1] = hi16(c[i]);
  }
  m[8] = lo16(c[4]);
}

void store_matrix(const int16_t m[9], uint32_t* c) {
  for (int i = 0; i < 4; i++) c[i] = pack16(m[2 * i], m[2 * i + 1]);
  c[4] = sext16((uint16_t)m[8]);
}

void work_load(GteWork& w, const CpuContext* ctx) {
  const uint32_t* d = ctx->gte_data;
  const uint32_t* c = ctx->gte_ctrl;
  for (int i = 0; i < 3; i++) {
    w.v[i].x = lo16(d[2 * i]);
    w.v[i].y = hi16(d[2 * i]);
    w.v[i].z = lo16(d[2 * i + 1]);
  }
  w.rgbc = d[kRGBC];
  w.otz = (uint16_t)d[kOTZ];
  for (int i = 0; i < 4; i++) w.ir[i] = lo16(d[kIR0 + i]);
  for (int i = 0; i < 3; i++) w.sxy[i] = d[kSXY0 + i];
  // Taken from SXY2 rather than the stored SXYP, so a stale mirror in the raw array has no effect.
  w.sxy[3] = d[kSXY2];
  for (int i = 0; i < 4; i++) w.sz[i] = (uint16_t)d[kSZ0 + i];
  for (int i = 0; i < 3; i++) w.rgb[i] = d[kRGB0 + i];
  w.res1 = d[kRES1];
  for (int i = 0; i < 4; i++) w.mac[i] = (int32_t)d[kMAC0 + i];
  w.lzcs = d[kLZCS];
  w.lzcr = gte_leading_count(w.lzcs);

  load_matrix(w.rt, c + 0);
  w.trx = (int32_t)c[5];
  w.try_ = (int32_t)c[6];
  w.trz = (int32_t)c[7];
  load_matrix(w.l, c + 8);
  w.rbk = (int32_t)c[13];
  w.gbk = (int32_t)c[14];
  w.bbk = (int32_t)c[15];
  load_matrix(w.lc, c + 16);
  w.rfc = (int32_t)c[21];
  w.gfc = (int32_t)c[22];
  w.bfc = (int32_t)c[23];
  w.ofx = (int32_t)c[24];
  w.ofy = (int32_t)c[25];
  // H is unsigned in the arithmetic although it is stored sign-extended: a register of 0xFFFF8000
  // counts as 32768 here, and work_store writes it back as 0xFFFF8000.
  w.h = (uint16_t)c[26];
  w.dqa = lo16(c[27]);
  w.dqb = (int32_t)c[28];
  w.zsf3 = lo16(c[29]);
  w.zsf4 = lo16(c[30]);
  w.flag = c[kCtrlFlag] & kFlagWritableMask;
}

// Writes back the control registers as well as the data registers. RT and TR supplied by a
// transform hook therefore land in the context too, which is why gte_execute restores the saved
// ones only after this call.
void work_store(const GteWork& w, CpuContext* ctx) {
  uint32_t* d = ctx->gte_data;
  uint32_t* c = ctx->gte_ctrl;
  for (int i = 0; i < 3; i++) {
    d[2 * i] = pack16(w.v[i].x, w.v[i].y);
    d[2 * i + 1] = sext16((uint16_t)w.v[i].z);
  }
  d[kRGBC] = w.rgbc;
  d[kOTZ] = w.otz;
  for (int i = 0; i < 4; i++) d[kIR0 + i] = (uint32_t)(int32_t)w.ir[i];
  for (int i = 0; i < 3; i++) d[kSXY0 + i] = w.sxy[i];
  d[kSXYP] = w.sxy[2];
  for (int i = 0; i < 4; i++) d[kSZ0 + i] = w.sz[i];
  for (int i = 0; i < 3; i++) d[kRGB0 + i] = w.rgb[i];
  d[kRES1] = w.res1;
  for (int i = 0; i < 4; i++) d[kMAC0 + i] = (uint32_t)w.mac[i];
  d[kIRGB] = d[kORGB] = gte_color_conversion(w.ir[1], w.ir[2], w.ir[3]);
  d[kLZCS] = w.lzcs;
  d[kLZCR] = gte_leading_count(w.lzcs);

  store_matrix(w.rt, c + 0);
  c[5] = (uint32_t)w.trx;
  c[6] = (uint32_t)w.try_;
  c[7] = (uint32_t)w.trz;
  store_matrix(w.l, c + 8);
  c[13] = (uint32_t)w.rbk;
  c[14] = (uint32_t)w.gbk;
  c[15] = (uint32_t)w.bbk;
  store_matrix(w.lc, c + 16);
  c[21] = (uint32_t)w.rfc;
  c[22] = (uint32_t)w.gfc;
  c[23] = (uint32_t)w.bfc;
  c[24] = (uint32_t)w.ofx;
  c[25] = (uint32_t)w.ofy;
  c[26] = sext16(w.h);
  c[27] = (uint32_t)(int32_t)w.dqa;
  c[28] = (uint32_t)w.dqb;
  c[29] = (uint32_t)(int32_t)w.zsf3;
  c[30] = (uint32_t)(int32_t)w.zsf4;
  c[kCtrlFlag] = w.flag;
}

// ---- arithmetic conventions -------------------------------------------------------------------
struct Op {
  GteWork& w;
  uint32_t word;
  int sf;    // 12 when bit 19 is set, else 0
  bool lm;   // bit 10: IR results saturate to 0..0x7FFF
};

// One 44-bit accumulator step for MACn (n = 1..3): flags overflow, then wraps to 44 bits.
inline int64_t acc(Op& op, int n, int64_t v) {
  // The limits are 2^43 - 1 and -2^43. The shift pair keeps bits 0 to 43 and extends bit 43:
  // 0x80000000000 sets the positive flag and continues as -0x80000000000. The left shift is done
  // unsigned so that lost high bits are no signed overflow.
  if (v > 0x7FFFFFFFFFFLL) op.w.flag |= kFlagMacPos[n];
  else if (v < -0x80000000000LL) op.w.flag |= kFlagMacNeg[n];
  return (int64_t)((uint64_t)v << 20) >> 20;
}

// A(t0 + t1 + t2 + t3) with a check after every addition.
inline int64_t acc_sum(Op& op, int n, int64_t t0, int64_t t1, int64_t t2, int64_t t3) {
  // The order of the terms matters for the flags: a partial sum that leaves the range sets its
  // flag even if a later term brings the total back. Callers therefore pass the translation first
  // and then the x, y and z products.
  int64_t s = acc(op, n, t0);
  s = acc(op, n, s + t1);
  s = acc(op, n, s + t2);
  return acc(op, n, s + t3);
}

// Keeps the low 32 bits after the shift and sets no flag; overflow was already judged at 44 bits
// by acc.
inline int32_t mac_of(const Op& op, int64_t v) { return (int32_t)(v >> op.sf); }

// IR saturation Lm_B for IRn (n = 1..3).
inline int16_t lm_b(Op& op, int n, int64_t v, bool lm) {
  // A clamp at either end sets the same flag. With lm set, -5 becomes 0 and is flagged; without lm
  // it passes unchanged.
  const int64_t lo = lm ? 0 : -0x8000;
  if (v < lo) {
    op.w.flag |= kFlagIr[n];
    return (int16_t)lo;
  }
  if (v > 0x7FFF) {
    op.w.flag |= kFlagIr[n];
    return 0x7FFF;
  }
  return (int16_t)v;
}

// MAC keeps the full 32-bit value and only IR is saturated. This overwrites IRn, so a step that
// uses IR1 to IR3 as input for several rows has to read them before its first call.
inline void set_mac_ir(Op& op, int n, int32_t mac) {
  op.w.mac[n] = mac;
  op.w.ir[n] = lm_b(op, n, mac, op.lm);
}

// Turns MAC1 to MAC3 into 8-bit components and pushes them into the three-entry colour FIFO, under
// the top byte of RGBC. MAC 0x7F0 gives 0x7F; MAC -1 gives 0 and sets the flag. MAC itself is not
// changed.
void color_push(Op& op) {
  GteWork& w = op.w;
  uint32_t out = w.rgbc & 0xFF000000u;
  for (int i = 0; i < 3; i++) {
    int32_t c = w.mac[i + 1] >> 4;
    if (c < 0) {
      c = 0;
      w.flag |= kFlagColor[i];
    } else if (c > 0xFF) {
      c = 0xFF;
      w.flag |= kFlagColor[i];
    }
    out |= (uint32_t)c << (8 * i);
  }
  w.rgb[0] = w.rgb[1];
  w.rgb[1] = w.rgb[2];
  w.rgb[2] = out;
}

inline int32_t rgbc_component(const GteWork& w, int i) { return (int32_t)((w.rgbc >> (8 * i)) & 0xFF); }

const int16_t* light_row(const GteWork& w, int n) { return &w.l[3 * (n - 1)]; }

// LV: light matrix times vertex V.
void step_light(Op& op, const GteVector& v) {
  for (int n = 1; n <= 3; n++) {
    const int16_t* m = light_row(op.w, n);
    int64_t s = acc_sum(op, n, 0, (int64_t)m[0] * v.x, (int64_t)m[1] * v.y, (int64_t)m[2] * v.z);
    set_mac_ir(op, n, mac_of(op, s));
  }
}

// BK: background colour plus light colour matrix times IR.
void step_back_color(Op& op) {
  GteWork& w = op.w;
  const int32_t bk[3] = {w.rbk, w.gbk, w.bbk};
  // All three rows need the old IR values, so they are copied here and the results are stored in a
  // second loop once the sums are complete.
  const int64_t ir1 = w.ir[1], ir2 = w.ir[2], ir3 = w.ir[3];
  int32_t mac[3];
  for (int n = 1; n <= 3; n++) {
    const int16_t* m = &w.lc[3 * (n - 1)];
    // Matrix elements carry 12 fraction bits; multiplying by 0x1000 brings the background colour
    // to the scale of the products.
    int64_t s = acc_sum(op, n, (int64_t)bk[n - 1] * 0x1000, m[0] * ir1, m[1] * ir2, m[2] * ir3);
    mac[n - 1] = mac_of(op, s);
  }
  for (int n = 1; n <= 3; n++) set_mac_ir(op, n, mac[n - 1]);
}

// CP: colour times IR, shifted left by 4.
void step_color_product(Op& op) {
  GteWork& w = op.w;
  // Leaves the product unshifted in MAC and touches neither IR nor FLAG, so step_shift or
  // step_far_color_from_mac has to follow. An IR of 0x1000 counts as 1.0: 0x80 * 0x1000 << 4 is
  // 0x800000, the same as 0x80 << 16 in cmd_dpcs.
  for (int n = 1; n <= 3; n++) w.mac[n] = (int32_t)(((int64_t)rgbc_component(w, n - 1) * w.ir[n]) << 4);
}

// FC: interpolation of the 44-bit input vector toward the far colour by IR0. The difference is
// saturated into IR from its 32-bit MAC value (the console cuts the shifted sum to 32 bits, with
// no flag for the cut), not from the full sum.
void step_far_color(Op& op, const int64_t in[3]) {
  // Computes in + IR0 * (FC - in), with IR0 0x1000 as 1.0. With sf 12, in = 0x800000, FC = 0xFF0
  // and IR0 = 0x800, the difference is 0x7F0 and MAC becomes 0xBF8, which color_push turns into
  // 0xBF, midway between 0x80 and 0xFF.
  GteWork& w = op.w;
  const int32_t fc[3] = {w.rfc, w.gfc, w.bfc};
  for (int n = 1; n <= 3; n++) {
    const int64_t t = acc(op, n, (int64_t)fc[n - 1] * 0x1000);
    // lm is passed as false whatever the command word says, because the difference is negative
    // when the input lies above the far colour.
    w.ir[n] = lm_b(op, n, mac_of(op, acc(op, n, t - in[n - 1])), false);
  }
  for (int n = 1; n <= 3; n++) {
    int64_t s = acc(op, n, in[n - 1]);
    s = acc(op, n, s + (int64_t)w.ir[n] * w.ir[0]);
    set_mac_ir(op, n, mac_of(op, s));
  }
}

void step_far_color_from_mac(Op& op) {
  // A copy is needed, since step_far_color overwrites MAC while it still reads its input.
  const int64_t in[3] = {op.w.mac[1], op.w.mac[2], op.w.mac[3]};
  step_far_color(op, in);
}

// SH: shift the colour product by sf and saturate.
void step_shift(Op& op) {
  // Ends the colour commands that have no depth cue, where step_far_color would otherwise do the
  // shift.
  for (int n = 1; n <= 3; n++) set_mac_ir(op, n, op.w.mac[n] >> op.sf);
}

// ---- perspective transformation ---------------------------------------------------------------
// Division of RTPS/RTPT: H / SZ3 as 1.16 fixed point through the reciprocal table; saturates to
// 0x1FFFF with the divide flag when H >= 2 * SZ3.
uint32_t divide(Op& op, uint32_t h, uint32_t sz3) {
  // With sz3 of 0 this test fails for any h, so the count of leading zeros below never sees 0.
  if (h < sz3 * 2) {
    if (!g_unr_built) build_unr();
    // Shifts sz3 until bit 15 is set and h by the same amount, which keeps the ratio. d then lies
    // in 0x8000 to 0xFFFF, and (d - 0x7FC0) >> 7 runs from 0 to 256, just the size of the table.
    uint32_t z = (uint32_t)__builtin_clz(sz3) - 16;  // sz3 is non-zero here
    uint64_t n = (uint64_t)h << z;
    int64_t d = (int64_t)(sz3 << z);
    int64_t u = (int64_t)g_unr[(d - 0x7FC0) >> 7] + 0x101;
    // Two steps refine the table's estimate of the reciprocal. For h = 256 and sz3 = 512, z is 6,
    // d is 0x8000 and u is 0x200; d becomes 0x10000, then 0x20000, and q is 0x8000, which is 0.5.
    d = (0x2000080 - d * u) >> 8;
    d = (0x80 + d * u) >> 8;
    uint64_t q = (n * (uint64_t)d + 0x8000) >> 16;
    return q > 0x1FFFF ? 0x1FFFFu : (uint32_t)q;
  }
  op.w.flag |= kFlagDivide;
  return 0x1FFFF;
}

// Returns the quotient q used for the screen position (and by the depth cue).
uint32_t perspective(Op& op, const GteVector& v) {
  // Projects one vertex and pushes one entry into both the SZ and the SXY FIFO. MAC0 and IR0 are
  // left to depth_cue, which takes the returned quotient.
  GteWork& w = op.w;
  const int32_t tr[3] = {w.trx, w.try_, w.trz};
  int64_t trans[3];
  gte_camera_translation(tr, trans);  // TR plus the camera offsets
  int64_t sum[3];
  for (int n = 1; n <= 3; n++) {
    const int16_t* m = &w.rt[3 * (n - 1)];
    // No factor of 0x1000 is applied here, unlike in cmd_mvmva, so gte_camera_translation has to
    // deliver trans at the scale of the products.
    sum[n - 1] = acc_sum(op, n, trans[n - 1], (int64_t)m[0] * v.x,
                         (int64_t)m[1] * v.y, (int64_t)m[2] * v.z);
  }
  if (gte_camera_armed()) [[unlikely]] {
    gte_camera_reaim(sum);
    // The re-aimed sums have not passed through the accumulator, so they are checked and wrapped
    // to 44 bits again before MAC, IR and SZ are derived from them.
    for (int n = 1; n <= 3; n++) sum[n - 1] = acc(op, n, sum[n - 1]);
  }
  for (int n = 1; n <= 3; n++) w.mac[n] = mac_of(op, sum[n - 1]);
  w.ir[1] = lm_b(op, 1, w.mac[1], op.lm);
  w.ir[2] = lm_b(op, 2, w.mac[2], op.lm);
  // IR3 saturates on MAC3, but its flag follows sum3 >> 12 (documented hardware behaviour; for
  // sf = 0 the two differ).
  {
    const int32_t lo = op.lm ? 0 : -0x8000;
    int32_t m3 = w.mac[3];
    // Example with sf 0: a sum of 0x10000 puts 0x7FFF into IR3 but sets no flag, because 0x10000
    // >> 12 is only 0x10.
    w.ir[3] = (int16_t)(m3 < lo ? lo : (m3 > 0x7FFF ? 0x7FFF : m3));
    int64_t f = sum[2] >> 12;
    if (f < -0x8000 || f > 0x7FFF) w.flag |= kFlagIr[3];
  }
  // Screen Z FIFO.
  int64_t z = sum[2] >> 12;
  uint16_t sz3;
  // The depth is always shifted by 12, whatever sf says, so SZ3 keeps one scale for the division
  // and for AVSZ3 and AVSZ4.
  if (z < 0) {
    sz3 = 0;
    w.flag |= kFlagSzOtz;
  } else if (z > 0xFFFF) {
    sz3 = 0xFFFF;
    w.flag |= kFlagSzOtz;
  } else {
    sz3 = (uint16_t)z;
  }
  // Three pushes by RTPT leave its vertices in SZ1 to SZ3, the entries that cmd_avsz3 adds up.
  w.sz[0] = w.sz[1];
  w.sz[1] = w.sz[2];
  w.sz[2] = w.sz[3];
  w.sz[3] = sz3;

  const uint32_t h_eff = gte_effective_h(w.h);  // field-of-view scale
  uint32_t q = divide(op, h_eff, sz3);

  int64_t x, y;
  if (!gte_custom_projection(w.ofx, w.ofy, w.ir[1], w.ir[2], sz3, h_eff, &x, &y)) {
    // The widescreen squash (or dome widening) scales the X term only.
    x = gte_scale_x_term((int64_t)q * w.ir[1], sz3, nullptr, nullptr) + w.ofx;
    y = (int64_t)q * w.ir[2] + w.ofy;
  }
  // Only flags come from this test. The screen position below is taken from the full 64-bit x and
  // y, so an overflow here ends in the clamp instead of wrapping to the other side.
  for (int64_t s : {x, y}) {
    if (s > 0x7FFFFFFFLL) w.flag |= kFlagMac0Pos;
    else if (s < -0x80000000LL) w.flag |= kFlagMac0Neg;
  }
  // x and y have 16 fraction bits. An x of 0x5000000 is pixel 0x500, which clamps to 0x3FF and
  // sets the SX2 flag.
  int64_t sx = x >> 16, sy = y >> 16;
  if (sx < -0x400) { sx = -0x400; w.flag |= kFlagSx2; }
  else if (sx > 0x3FF) { sx = 0x3FF; w.flag |= kFlagSx2; }
  if (sy < -0x400) { sy = -0x400; w.flag |= kFlagSy2; }
  else if (sy > 0x3FF) { sy = 0x3FF; w.flag |= kFlagSy2; }
  w.sxy[0] = w.sxy[1];
  w.sxy[1] = w.sxy[2];
  // Entry 3 is the SXYP mirror of the newest point; it is written along with SXY2 to keep the
  // record consistent.
  w.sxy[2] = w.sxy[3] = pack16((int16_t)sx, (int16_t)sy);
  // Precise captures of the vertex: the precision tracker's SXY copies and the screen table.
  if (!tracking_suspended) {
    PgxpVertexCapture c{};
    // The capture gets the 64-bit values before the shift and the clamp, which the packed SXY word
    // has lost. Its h is the register value, not the scaled h_eff.
    c.sum_x = x;
    c.sum_y = y;
    for (int n = 0; n < 3; n++) c.mac[n] = sum[n];
    c.shift = op.sf;
    c.lm = op.lm;
    c.ir1 = w.ir[1];
    c.ir2 = w.ir[2];
    c.mac1 = w.mac[1];
    c.mac2 = w.mac[2];
    c.sz3 = sz3;
    c.h = w.h;
    c.ofx = w.ofx;
    c.ofy = w.ofy;
    c.num = c.den = 1;
    c.sxy2 = w.sxy[2];
    pgxp_capture_vertex(&c);
  }
  return q;
}

void depth_cue(Op& op, uint32_t q) {
  GteWork& w = op.w;
  // Range tests use the 64-bit sum, since MAC0 keeps only its low half: a sum of 0x80000000 makes
  // MAC0 negative, yet IR0 must become 0x1000. In the normal case q = 0x8000, DQA = 0x100 and DQB
  // = 0 give 0x800000 >> 12 = 0x800.
  int64_t s = (int64_t)q * w.dqa + w.dqb;
  w.mac[0] = (int32_t)s;
  if (s > 0x7FFFFFFFLL) {
    w.flag |= kFlagMac0Pos | kFlagIr[0];
    w.ir[0] = 0x1000;
  } else if (s < -0x80000000LL) {
    w.flag |= kFlagMac0Neg | kFlagIr[0];
    w.ir[0] = 0;
  } else {
    int64_t t = s >> 12;
    if (t < 0) {
      w.ir[0] = 0;
      w.flag |= kFlagIr[0];
    } else if (t > 0x1000) {
      w.ir[0] = 0x1000;
      w.flag |= kFlagIr[0];
    } else {
      w.ir[0] = (int16_t)t;
    }
  }
}

// ---- commands ---------------------------------------------------------------------------------
void cmd_rtps(Op& op) { depth_cue(op, perspective(op, op.w.v[0])); }

void cmd_rtpt(Op& op) {
  perspective(op, op.w.v[0]);
  perspective(op, op.w.v[1]);
  // Only the third vertex feeds the depth cue, so MAC0 and IR0 describe that one alone.
  depth_cue(op, perspective(op, op.w.v[2]));
}

void cmd_nclip(Op& op) {
  GteWork& w = op.w;
  const int64_t x0 = lo16(w.sxy[0]), y0 = hi16(w.sxy[0]);
  const int64_t x1 = lo16(w.sxy[1]), y1 = hi16(w.sxy[1]);
  const int64_t x2 = lo16(w.sxy[2]), y2 = hi16(w.sxy[2]);
  // Twice the signed area of the triangle. The points (0,0), (10,0), (0,10) give 100, and swapping
  // the last two gives -100. The overflow flags follow this sum, even where gte_nclip_finish
  // returns another value for MAC0.
  int64_t s = x0 * (y1 - y2) + x1 * (y2 - y0) + x2 * (y0 - y1);
  if (s > 0x7FFFFFFFLL) w.flag |= kFlagMac0Pos;
  else if (s < -0x80000000LL) w.flag |= kFlagMac0Neg;
  // Precise winding: PGXP culling and the widescreen culling latch.
  w.mac[0] = gte_nclip_finish(w.sxy, w.sz, w.h, (int32_t)s);
}

void cmd_op(Op& op) {
  GteWork& w = op.w;
  // The cross product of the diagonal of RT with IR. IR is copied into locals first because the
  // results overwrite it.
  const int64_t d1 = w.rt[0], d2 = w.rt[4], d3 = w.rt[8];
  const int64_t ir1 = w.ir[1], ir2 = w.ir[2], ir3 = w.ir[3];
  const int64_t s1 = acc_sum(op, 1, 0, ir3 * d2, -(ir2 * d3), 0);
  const int64_t s2 = acc_sum(op, 2, 0, ir1 * d3, -(ir3 * d1), 0);
  const int64_t s3 = acc_sum(op, 3, 0, ir2 * d1, -(ir1 * d2), 0);
  set_mac_ir(op, 1, mac_of(op, s1));
  set_mac_ir(op, 2, mac_of(op, s2));
  set_mac_ir(op, 3, mac_of(op, s3));
}

void cmd_dpcs(Op& op) {
  // Shifting by 16 puts a component at the scale of the interpolation: 0xFF << 16 becomes 0xFF0
  // after sf 12 and 0xFF again in color_push, so IR0 = 0 returns the colour unchanged.
  const int64_t in[3] = {(int64_t)rgbc_component(op.w, 0) << 16, (int64_t)rgbc_component(op.w, 1) << 16,
                         (int64_t)rgbc_component(op.w, 2) << 16};
  step_far_color(op, in);
  color_push(op);
}

void cmd_intpl(Op& op) {
  const int64_t in[3] = {(int64_t)op.w.ir[1] << 12, (int64_t)op.w.ir[2] << 12, (int64_t)op.w.ir[3] << 12};
  step_far_color(op, in);
  color_push(op);
}

void cmd_dcpl(Op& op) {
  step_color_product(op);
  step_far_color_from_mac(op);
  color_push(op);
}

void cmd_dpct(Op& op) {
  for (int i = 0; i < 3; i++) {
    // Reads entry 0 on each pass: color_push moves the FIFO on, so the three passes take the old
    // colours in order and leave the three results in their place.
    const uint32_t c = op.w.rgb[0];
    const int64_t in[3] = {(int64_t)(c & 0xFF) << 16, (int64_t)((c >> 8) & 0xFF) << 16,
                           (int64_t)((c >> 16) & 0xFF) << 16};
    step_far_color(op, in);
    color_push(op);
  }
}

void cmd_mvmva(Op& op) {
  GteWork& w = op.w;
  const uint32_t mx = (op.word >> 17) & 3, vi = (op.word >> 15) & 3, cv = (op.word >> 13) & 3;
  int16_t m[9];
  if (mx == 0) {
    for (int i = 0; i < 9; i++) m[i] = w.rt[i];
  } else if (mx == 1) {
    for (int i = 0; i < 9; i++) m[i] = w.l[i];
  } else if (mx == 2) {
    for (int i = 0; i < 9; i++) m[i] = w.lc[i];
  } else {
    // The hardware's "reserved" matrix selection reads these values.
    const int16_t r4 = (int16_t)(rgbc_component(w, 0) << 4);
    const int16_t rt13 = w.rt[2], rt22 = w.rt[4];
    const int16_t g[9] = {(int16_t)-r4, r4, w.ir[0], rt13, rt13, rt13, rt22, rt22, rt22};
    for (int i = 0; i < 9; i++) m[i] = g[i];
  }
  int64_t vx, vy, vz;
  // Selection 3 takes the vector from IR1 to IR3. It is copied now, as the results replace IR at
  // the end.
  if (vi < 3) {
    vx = w.v[vi].x;
    vy = w.v[vi].y;
    vz = w.v[vi].z;
  } else {
    vx = w.ir[1];
    vy = w.ir[2];
    vz = w.ir[3];
  }
  // Selection 3 matches no branch below and so means no translation.
  int64_t t[3] = {0, 0, 0};
  if (cv == 0) {
    t[0] = w.trx; t[1] = w.try_; t[2] = w.trz;
  } else if (cv == 1) {
    t[0] = w.rbk; t[1] = w.gbk; t[2] = w.bbk;
  } else if (cv == 2) {
    t[0] = w.rfc; t[1] = w.gfc; t[2] = w.bfc;
  }
  int32_t mac[3];
  for (int n = 1; n <= 3; n++) {
    const int16_t* r = &m[3 * (n - 1)];
    if (cv == 2) {
      // Hardware fault of the far-colour translation: the first partial sum only flags (MAC
      // overflow and an lm-less IR saturation) and is then dropped from the result.
      int64_t p = acc(op, n, t[n - 1] * 0x1000);
      p = acc(op, n, p + r[0] * vx);
      (void)lm_b(op, n, p >> op.sf, false);
      // What reaches MAC is only the sum of the second and third columns: with a far-colour
      // translation, neither the translation nor the first column's product counts.
      int64_t s = acc_sum(op, n, 0, r[1] * vy, r[2] * vz, 0);
      mac[n - 1] = mac_of(op, s);
    } else {
      int64_t s = acc_sum(op, n, t[n - 1] * 0x1000, r[0] * vx, r[1] * vy, r[2] * vz);
      mac[n - 1] = mac_of(op, s);
    }
  }
  for (int n = 1; n <= 3; n++) set_mac_ir(op, n, mac[n - 1]);
  if (!tracking_suspended) {
    PgxpMvmvaOp rec{};
    rec.word = op.word;
    rec.matrix = mx;
    rec.vector = vi;
    rec.translation = cv;
    for (int i = 0; i < 3; i++) {
      rec.mac[i] = w.mac[i + 1];
      rec.ir[i] = w.ir[i + 1];
    }
    // gte_execute adds the summary bit only after the command returns, so the record has to work
    // it out for itself here.
    rec.flag = flag_with_summary(w.flag);
    for (int i = 0; i < 9; i++) rec.m[i] = m[i];
    rec.v[0] = (int32_t)vx;
    rec.v[1] = (int32_t)vy;
    rec.v[2] = (int32_t)vz;
    // The translation is recorded as the register holds it, before the factor of 0x1000.
    for (int i = 0; i < 3; i++) rec.t[i] = (int32_t)t[i];
    rec.shift = op.sf;
    pgxp_precise_mvmva(&rec);
  }
}

void ncds_one(Op& op, const GteVector& v) {
  // The steps have to run in this order, as each takes its input from registers the previous one
  // wrote: light leaves IR, background colour turns it into a new IR, the product leaves MAC, and
  // the far colour reads that MAC.
  step_light(op, v);
  step_back_color(op);
  step_color_product(op);
  step_far_color_from_mac(op);
  color_push(op);
}
void cmd_ncds(Op& op) { ncds_one(op, op.w.v[0]); }
void cmd_ncdt(Op& op) {
  // The colour FIFO ends up with the results for V0, V1 and V2 in order, while MAC and IR keep
  // those of V2. Flags of all three passes add up, since FLAG is cleared once per command.
  for (int i = 0; i < 3; i++) ncds_one(op, op.w.v[i]);
}

void cmd_cdp(Op& op) {
  // The chain of ncds_one without the light step: IR has to hold the light result already.
  step_back_color(op);
  step_color_product(op);
  step_far_color_from_mac(op);
  color_push(op);
}

void nccs_one(Op& op, const GteVector& v) {
  step_light(op, v);
  step_back_color(op);
  step_color_product(op);
  // Takes the place of the far-colour step in ncds_one, so IR0 and the far colour play no part.
  step_shift(op);
  color_push(op);
}
void cmd_nccs(Op& op) { nccs_one(op, op.w.v[0]); }
void cmd_ncct(Op& op) {
  for (int i = 0; i < 3; i++) nccs_one(op, op.w.v[i]);
}

void cmd_cc(Op& op) {
  step_back_color(op);
  step_color_product(op);
  step_shift(op);
  color_push(op);
}

void ncs_one(Op& op, const GteVector& v) {
  step_light(op, v);
  step_back_color(op);
  // The colour in RGBC is not multiplied in; only its top byte reaches the output, through
  // color_push.
  color_push(op);
}
void cmd_ncs(Op& op) { ncs_one(op, op.w.v[0]); }
void cmd_nct(Op& op) {
  for (int i = 0; i < 3; i++) ncs_one(op, op.w.v[i]);
}

void cmd_sqr(Op& op) {
  for (int n = 1; n <= 3; n++) {
    const int64_t ir = op.w.ir[n];
    // The largest square, 0x8000 * 0x8000 = 0x40000000, fits in MAC, so only IR can saturate. With
    // sf 0 that starts at 182, as 181 squared is 32761 and 182 squared is 33124.
    set_mac_ir(op, n, mac_of(op, ir * ir));
  }
}

void cmd_gpf(Op& op) {
  for (int n = 1; n <= 3; n++) set_mac_ir(op, n, mac_of(op, (int64_t)op.w.ir[0] * op.w.ir[n]));
  color_push(op);
}

// Unlike the documented command (shift MAC left, add in the 44-bit accumulator, flag overflow),
// GPL here adds in 32-bit arithmetic: the sum wraps and no MAC overflow bit is ever set.
void cmd_gpl(Op& op) {
  for (int n = 1; n <= 3; n++) {
    const uint32_t add = (uint32_t)mac_of(op, (int64_t)op.w.ir[0] * op.w.ir[n]);
    // The old MAC is added unshifted to the shifted product. This gives the same low 32 bits as
    // shifting MAC up by sf, adding and shifting down. The addition is unsigned so that the wrap
    // is well defined.
    set_mac_ir(op, n, (int32_t)((uint32_t)op.w.mac[n] + add));
  }
  color_push(op);
}

void average_z(Op& op, int64_t s) {
  GteWork& w = op.w;
  // MAC0 keeps the low 32 bits, while the choice of OTZ rests on the full sum, so an overflowing
  // sum still saturates to the correct end. A ZSF3 of 1365 with three depths of 1000 gives 4095000
  // >> 12 = 999.
  w.mac[0] = (int32_t)s;
  if (s > 0x7FFFFFFFLL) {
    w.otz = 0xFFFF;
    w.flag |= kFlagMac0Pos | kFlagSzOtz;
  } else if (s < -0x80000000LL) {
    w.otz = 0;
    w.flag |= kFlagMac0Neg | kFlagSzOtz;
  } else {
    int64_t t = s >> 12;
    if (t < 0) {
      w.otz = 0;
      w.flag |= kFlagSzOtz;
    } else if (t > 0xFFFF) {
      w.otz = 0xFFFF;
      w.flag |= kFlagSzOtz;
    } else {
      w.otz = (uint16_t)t;
    }
  }
}

void cmd_avsz3(Op& op) {
  const GteWork& w = op.w;
  // The product is formed in 64 bits, as 32767 * 3 * 65535 does not fit in 32.
  average_z(op, (int64_t)w.zsf3 * ((int64_t)w.sz[1] + w.sz[2] + w.sz[3]));
}

void cmd_avsz4(Op& op) {
  const GteWork& w = op.w;
  average_z(op, (int64_t)w.zsf4 * ((int64_t)w.sz[0] + w.sz[1] + w.sz[2] + w.sz[3]));
}

using GteCommandFn = void (*)(Op& op);

// Function field -> command; null entries have no command.
constexpr GteCommandFn kCommands[64] = {
    /* 0x00 */ nullptr,   cmd_rtps,  nullptr,   nullptr,   nullptr,   nullptr,   cmd_nclip, nullptr,
    /* 0x08 */ nullptr,   nullptr,   nullptr,   nullptr,   cmd_op,    nullptr,   nullptr,   nullptr,
    /* 0x10 */ cmd_dpcs,  cmd_intpl, cmd_mvmva, cmd_ncds,  cmd_cdp,   nullptr,   cmd_ncdt,  nullptr,
    /* 0x18 */ nullptr,   nullptr,   nullptr,   cmd_nccs,  cmd_cc,    nullptr,   cmd_ncs,   nullptr,
    /* 0x20 */ cmd_nct,   nullptr,   nullptr,   nullptr,   nullptr,   nullptr,   nullptr,   nullptr,
    /* 0x28 */ cmd_sqr,   cmd_dcpl,  cmd_dpct,  nullptr,   nullptr,   cmd_avsz3, cmd_avsz4, nullptr,
    /* 0x30 */ cmd_rtpt,  nullptr,   nullptr,   nullptr,   nullptr,   nullptr,   nullptr,   nullptr,
    /* 0x38 */ nullptr,   nullptr,   nullptr,   nullptr,   nullptr,   cmd_gpf,   cmd_gpl,   cmd_ncct,
};

}  // namespace

// ---- helpers --------------------------------------------------------------------------------
const uint8_t* gte_unr_table() {
  // Built on first use. The pointer refers to static storage of 257 entries and stays valid.
  if (!g_unr_built) build_unr();
  return g_unr;
}

uint32_t gte_color_conversion(int32_t ir1, int32_t ir2, int32_t ir3) {
  auto comp = [](int32_t v) -> uint32_t {
    v = (int16_t)v;
    // Maps IR to a 5-bit component in units of 0x80: negative values give 0, 0xF80 gives 31, and
    // 0x1000 would give 32 and is capped at 31.
    if (v <= 0) return 0;
    v >>= 7;
    return v > 31 ? 31u : (uint32_t)v;
  };
  return comp(ir1) | comp(ir2) << 5 | comp(ir3) << 10;
}

uint32_t gte_leading_count(uint32_t lzcs) {
  // Both values consist of 32 equal bits, and both would hand 0 to the count, whose result is
  // undefined for 0. Otherwise bits equal to the sign are counted: 0xFFFF0000 is inverted to
  // 0xFFFF and gives 16.
  if (lzcs == 0 || lzcs == 0xFFFFFFFFu) return 32;
  return (uint32_t)__builtin_clz((lzcs & 0x80000000u) ? ~lzcs : lzcs);
}

// ---- transfers --------------------------------------------------------------------------------
uint32_t gte_read_data(CpuContext* ctx, uint32_t n) {
  if (n > 31) return 0;
  const uint32_t* d = ctx->gte_data;
  // Extends and derives values at read time and leaves the arrays untouched, so registers read
  // correctly even before canonicalize has run.
  switch (n) {
    case kVZ0: case kVZ1: case kVZ2:
    case kIR0: case kIR1: case kIR2: case kIR3:
      return sext16(d[n]);
    case kOTZ:
    case kSZ0: case kSZ0 + 1: case kSZ0 + 2: case kSZ3:
      return zext16(d[n]);
    case kSXYP:
      return d[kSXY2];
    case kIRGB: case kORGB:
      return gte_color_conversion((int16_t)d[kIR1], (int16_t)d[kIR2], (int16_t)d[kIR3]);
    case kLZCR:
      return gte_leading_count(d[kLZCS]);
    default:
      return d[n];
  }
}

uint32_t gte_read_control(CpuContext* ctx, uint32_t n) {
  if (n > 31) return 0;
  const uint32_t v = ctx->gte_ctrl[n];
  return (kCtrlSext16Mask & (1u << n)) ? sext16(v) : v;
}

void gte_write_data(CpuContext* ctx, uint32_t n, uint32_t value) {
  if (n > 31) return;
  // Settles the whole file before the new value goes in, so that mirrors left stale by direct
  // changes to the arrays do not survive the write.
  canonicalize(ctx);
  uint32_t* d = ctx->gte_data;
  switch (n) {
    case kVZ0: case kVZ1: case kVZ2: case kIR0:
      d[n] = sext16(value);
      break;
    case kIR1: case kIR2: case kIR3:
      d[n] = sext16(value);
      // IRGB and ORGB are views of IR1 to IR3 and have to follow each change.
      refresh_color(ctx);
      break;
    case kOTZ:
    case kSZ0: case kSZ0 + 1: case kSZ0 + 2: case kSZ3:
      d[n] = zext16(value);
      break;
    case kSXY2:
      // Replaces the newest point without moving the FIFO. A write to SXYP, in the next case, is
      // the one that pushes.
      d[kSXY2] = d[kSXYP] = value;
      break;
    case kSXYP:
      d[kSXY0] = d[kSXY1];
      d[kSXY1] = d[kSXY2];
      d[kSXY2] = d[kSXYP] = value;
      break;
    case kIRGB:
      // Each 5-bit field becomes a multiple of 0x80, the inverse of gte_color_conversion: 31
      // becomes 0xF80 and reads back as 31.
      d[kIR1] = (value & 0x1F) * 0x80;
      d[kIR2] = ((value >> 5) & 0x1F) * 0x80;
      d[kIR3] = ((value >> 10) & 0x1F) * 0x80;
      d[kIRGB] = d[kORGB] = value & 0x7FFF;
      break;
    case kORGB:
      // ORGB cannot be written: the value is dropped and the register recomputed. LZCR below is
      // treated the same way.
      refresh_color(ctx);
      break;
    case kLZCS:
      d[kLZCS] = value;
      d[kLZCR] = gte_leading_count(value);
      break;
    case kLZCR:
      d[kLZCR] = gte_leading_count(d[kLZCS]);
      break;
    default:
      d[n] = value;
      break;
  }
  // The tracker hears of the write after the register file has changed, under the number written,
  // which tells a push through SXYP from a plain write to SXY2.
  if (n >= kSXY0 && n <= kSXYP && !tracking_suspended) pgxp_gte_register_written(n, value);
}

void gte_write_control(CpuContext* ctx, uint32_t n, uint32_t value) {
  if (n > 31) return;
  canonicalize(ctx);
  if (n == kCtrlFlag) {
    // Bits 0 to 11 are dropped and bit 31 is recomputed: writing 0x80000000 stores 0, and writing
    // 0x00002000 stores 0x80002000.
    ctx->gte_ctrl[n] = flag_with_summary(value & kFlagWritableMask);
  } else if (kCtrlSext16Mask & (1u << n)) {
    ctx->gte_ctrl[n] = sext16(value);
  } else {
    ctx->gte_ctrl[n] = value;
  }
}

void gte_canonicalize(CpuContext* ctx) { canonicalize(ctx); }

void gte_state_loaded(CpuContext* ctx) {
  // Loaded registers may not be in canonical form, and the screen table still describes vertices
  // from before the load, so it starts a new frame.
  canonicalize(ctx);
  screen_table_new_frame();
}

void gte_note_sxy_store(uint32_t address, uint32_t n) {
  if (!tracking_suspended && n >= kSXY0 && n <= kSXYP) pgxp_store_gte_register(address, n);
}

namespace {
uint32_t g_saved_call_site = 0;
}

int gte_suspend_tracking() {
  // Suspension does not nest. Only the call that switches tracking off returns 1, so a caller
  // should resume only after getting 1; otherwise it would end a suspension begun further out.
  if (tracking_suspended) return 0;
  g_saved_call_site = gte_call_site;
  tracking_suspended = true;
  pgxp_suspend();
  return 1;
}

void gte_resume_tracking() {
  if (!tracking_suspended) return;
  pgxp_resume();
  tracking_suspended = false;
  // RTPS and RTPT set the call site even while suspended, so the value from before the suspension
  // is put back.
  gte_call_site = g_saved_call_site;
}

// ---- command entry ----------------------------------------------------------------------------
void gte_command(CpuContext* ctx, uint32_t word) { gte_execute(ctx, word, true); }

// Runs one command from the context's registers and back into them. With charge false the results
// are the same, but no busy time is started.
void gte_execute(CpuContext* ctx, uint32_t word, bool charge) {
  const uint32_t f = word & 0x3F;
  // A function number with no command does nothing on the console: no register, flag or timing
  // changes.
  const GteCommandFn fn = kCommands[f];
  if (!fn) return;
  const bool projects = (f == kFnRtps || f == kFnRtpt);

  // 1. Transform hook (RTPS/RTPT only): may replace RT and TR for this one command.
  uint32_t saved_rt_tr[8];
  bool hook_replaced = false;
  if (gte_transform_hook && projects) {
    // Registers 0 to 4 are RT and 5 to 7 are TR. They are saved before the hook runs and the
    // record is loaded after it, so the command sees the replaced matrix.
    for (int i = 0; i < 8; i++) saved_rt_tr[i] = ctx->gte_ctrl[i];
    hook_replaced = gte_transform_hook(ctx, word) != 0;
  }

  // 2. Working record.
  GteWork w;
  work_load(w, ctx);

  // 3. Per-frame GTE activity for the widescreen decision. The caller's return address is the
  // call site the dome exemption and the dome probe look at.
  if (projects) gte_call_site = ctx->gpr[31];
  if (!tracking_suspended && projects) ws_count_gte_vertices(f == kFnRtps ? 1 : 3);

  // 4. Dispatch.
  Op op{w, word, (word & (1u << 19)) ? 12 : 0, (word & (1u << 10)) != 0};
  // Each command starts with a clear FLAG, so the value work_load brought in is dropped. An empty
  // function number has returned earlier and leaves FLAG alone.
  w.flag = 0;
  fn(op);
  w.flag = flag_with_summary(w.flag);

  // 5. Precision tracker.
  pgxp_gte_command_start(f);

  // 6. Vertex capture, keyed by the guest return address.
  if (projects && !tracking_suspended && pgxp_vertex_cache_allocated()) {
    // Removes the top three address bits, so that the mirrored segments of guest memory share one
    // key: 0x80012340 and 0x00012340 are the same site.
    const uint32_t k = ctx->gpr[31] & 0x1FFFFFFF;
    if (f == kFnRtpt) {
      // After three pushes sxy[0] to sxy[2] match V0 to V2. RTPS pushes only once, so its point is
      // sxy[2].
      for (int i = 0; i < 3; i++) pgxp_cache_vertex(w.sxy[i], k, w.v[i].x, w.v[i].y, w.v[i].z, &w);
    } else {
      pgxp_cache_vertex(w.sxy[2], k, w.v[0].x, w.v[0].y, w.v[0].z, &w);
    }
  }

  // 7. Write back in canonical form.
  work_store(w, ctx);

  // 8. The hook's RT and TR do not survive the command.
  if (hook_replaced) {
    // Has to come after work_store, which has just written the hook's matrix into these registers.
    for (int i = 0; i < 8; i++) ctx->gte_ctrl[i] = saved_rt_tr[i];
  }

  // 9. Busy time.
  if (charge) gte_start(ctx, gte_command_cost(word));
}

// ---- diagnostics ------------------------------------------------------------------------------
uint64_t gte_exec_count() { return 0; }
uint64_t gte_ring_total() { return 0; }
uint64_t gte_latch_total() { return 0; }
uint64_t gte_intpl_total() { return 0; }

namespace {
int empty_view(char* buf, size_t size) {
  // Writes the terminator only when the buffer has room for it, so a null pointer or a size of 0
  // is accepted.
  if (buf && size) buf[0] = '\0';
  return 0;
}
}  // namespace

int gte_ring_view(char* buf, size_t size, int) { return empty_view(buf, size); }
int gte_latch_view(char* buf, size_t size, int) { return empty_view(buf, size); }
int gte_intpl_view(char* buf, size_t size, int) { return empty_view(buf, size); }
int gte_frame_stats_view(char* buf, size_t size, int) { return empty_view(buf, size); }

// ---- render passes ----------------------------------------------------------------------------
namespace {
// State of this module that a render pass may change. The coprocessor registers are absent because
// geom_pass_begin saves them from the context. There is a single copy, so a second save before the
// restore would overwrite the first.
struct GtePassCopy {
  uint32_t call_site, saved_call_site;
  bool suspended;
};
GtePassCopy g_gte_pass;
}  // namespace

void gte_pass_save() { g_gte_pass = {gte_call_site, g_saved_call_site, tracking_suspended}; }

void gte_pass_restore() {
  gte_call_site = g_gte_pass.call_site;
  g_saved_call_site = g_gte_pass.saved_call_site;
  tracking_suspended = g_gte_pass.suspended;
}
