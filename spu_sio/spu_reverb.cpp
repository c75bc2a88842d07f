// SPU reverb: a network of delay lines, combs and all-pass filters kept in a ring-shaped work
// area at the top of sound RAM (from mBASE x 8 up to the end), run once every second output
// sample. Every work-area access makes the IRQ check on its 8-byte unit. The cells' places in the
// area are worked out once a batch (the registers cannot change while a batch renders), so a step
// finds each address with one addition and one comparison.
#include <cstring>

#include "spu_sio/spu_internal.h"

namespace {

// Register indices of the reverb configuration block (0x1F801DC0-0x1F801DFE).
enum : uint32_t {
  dAPF1 = kRegReverbFirst, dAPF2, vIIR, vCOMB1, vCOMB2, vCOMB3, vCOMB4, vWALL, vAPF1, vAPF2,
  mLSAME, mRSAME, mLCOMB1, mRCOMB1, mLCOMB2, mRCOMB2, dLSAME, dRSAME, mLDIFF, mRDIFF, mLCOMB3,
  mRCOMB3, mLCOMB4, mRCOMB4, dLDIFF, dRDIFF, mLAPF1, mRAPF1, mLAPF2, mRAPF2, vLIN, vRIN,
};

inline int32_t vol(uint32_t r) { return int16_t(g_spu.regs[r]); }
inline uint32_t reg(uint32_t r) { return g_spu.regs[r]; }
inline int32_t mul(int32_t a, int32_t b) { return int32_t((int64_t(a) * b) >> 15); }

// The work-area cells one step touches, in the order of the step; each is a register's address
// with a byte offset (two bytes back, or an all-pass displacement back).
enum Access : uint32_t {
  kLSameBack, kLSameWall, kLSame, kRSameBack, kRSameWall, kRSame,
  kLDiffBack, kLDiffWall, kLDiff, kRDiffBack, kRDiffWall, kRDiff,
  kLComb1, kLComb2, kLComb3, kLComb4, kRComb1, kRComb2, kRComb3, kRComb4,
  kLApf1Back, kLApf1, kRApf1Back, kRApf1, kLApf2Back, kLApf2, kRApf2Back, kRApf2,
};
static_assert(kRApf2 + 1 == kSpuReverbAccesses);

// Floored remainder: a negative value wraps from the top of the work area downwards.
inline uint32_t wrap(int64_t x, uint32_t size) {
  x %= int64_t(size);
  return uint32_t(x < 0 ? x + size : x);
}

// One step's view of the work area: every cell's address worked out first, then the reads and
// writes; with the IRQ check live (`kIrq`) each access makes it.
template <bool kIrq>
struct Step {
  uint32_t addr[kSpuReverbAccesses];
  uint16_t ctrl;
  bool write;

  Step(const SpuReverbPlan& plan, uint32_t rel, uint16_t c) : ctrl(c), write(c & kCtrlReverbWrite) {
    for (uint32_t k = 0; k < kSpuReverbAccesses; ++k) {
      uint32_t x = rel + plan.off[k];
      if (x >= plan.size) x -= plan.size;
      addr[k] = (plan.base + x) & 0x7FFFE;
    }
  }
  int32_t rd(Access k) const {
    const uint32_t a = addr[k];
    if constexpr (kIrq) spu_irq_touch(ctrl, a, 2);
    int16_t v;
    std::memcpy(&v, g_spu.ram + a, 2);  // little-endian host
    return v;
  }
  // With work-area writes disabled (SPUCNT bit 7 clear) the write is skipped altogether.
  void wr(Access k, int32_t value) const {
    if (!write) return;
    const uint32_t a = addr[k];
    if constexpr (kIrq) spu_irq_touch(ctrl, a, 2);
    const int16_t v = int16_t(spu_clamp16(value));
    std::memcpy(g_spu.ram + a, &v, 2);
  }
};

template <bool kIrq>
void reverb_step(const SpuReverbPlan& plan, int32_t in_l, int32_t in_r, uint16_t ctrl) {
  const uint32_t cur = g_spu.reverb_cur;
  const Step<kIrq> w(plan, cur >= plan.base ? cur - plan.base : wrap(int64_t(cur) - plan.base, plan.size), ctrl);

  const int32_t lin = mul(vol(vLIN), in_l);
  const int32_t rin = mul(vol(vRIN), in_r);
  const int32_t iir = vol(vIIR), wall = vol(vWALL);

  // Same-side reflections.
  int32_t t = w.rd(kLSameBack);
  w.wr(kLSame, t + mul(iir, lin + mul(wall, w.rd(kLSameWall)) - t));
  t = w.rd(kRSameBack);
  w.wr(kRSame, t + mul(iir, rin + mul(wall, w.rd(kRSameWall)) - t));

  // Different-side reflections.
  t = w.rd(kLDiffBack);
  w.wr(kLDiff, t + mul(iir, lin + mul(wall, w.rd(kLDiffWall)) - t));
  t = w.rd(kRDiffBack);
  w.wr(kRDiff, t + mul(iir, rin + mul(wall, w.rd(kRDiffWall)) - t));

  // Combs.
  int32_t cl = mul(vol(vCOMB1), w.rd(kLComb1));
  cl += mul(vol(vCOMB2), w.rd(kLComb2));
  cl += mul(vol(vCOMB3), w.rd(kLComb3));
  cl += mul(vol(vCOMB4), w.rd(kLComb4));
  int32_t cr = mul(vol(vCOMB1), w.rd(kRComb1));
  cr += mul(vol(vCOMB2), w.rd(kRComb2));
  cr += mul(vol(vCOMB3), w.rd(kRComb3));
  cr += mul(vol(vCOMB4), w.rd(kRComb4));

  // All-pass filters: the delayed tap is read again after the write (it may be the same cell).
  const int32_t apf1 = vol(vAPF1), apf2 = vol(vAPF2);
  const int32_t f1l = cl - mul(apf1, w.rd(kLApf1Back));
  w.wr(kLApf1, f1l);
  const int32_t pl = mul(apf1, spu_clamp16(f1l)) + w.rd(kLApf1Back);
  const int32_t f1r = cr - mul(apf1, w.rd(kRApf1Back));
  w.wr(kRApf1, f1r);
  const int32_t pr = w.rd(kRApf1Back) + mul(apf1, spu_clamp16(f1r));

  const int32_t f2l = pl - mul(apf2, w.rd(kLApf2Back));
  w.wr(kLApf2, f2l);
  const int32_t ql = mul(apf2, spu_clamp16(f2l)) + w.rd(kLApf2Back);
  const int32_t f2r = pr - mul(apf2, w.rd(kRApf2Back));
  w.wr(kRApf2, f2r);
  const int32_t qr = w.rd(kRApf2Back) + mul(apf2, spu_clamp16(f2r));

  g_spu.reverb_out_l = mul(vol(kRegReverbOutL), spu_clamp16(ql));
  g_spu.reverb_out_r = mul(vol(kRegReverbOutR), spu_clamp16(qr));

  const uint32_t next = (cur + 2) & 0x7FFFE;
  g_spu.reverb_cur = next < plan.base ? plan.base : next;
}

}  // namespace

void spu_reverb_prepare(SpuReverbPlan* p) {
  p->base = reg(kRegReverbBase) * 8;
  p->size = kSpuRamSize - p->base;
  const int32_t d1 = -int32_t(reg(dAPF1)) * 8, d2 = -int32_t(reg(dAPF2)) * 8;
  const struct {
    Access k;
    uint32_t r;
    int32_t offset;
  } cells[] = {
      {kLSameBack, mLSAME, -2}, {kLSameWall, dLSAME, 0},  {kLSame, mLSAME, 0},
      {kRSameBack, mRSAME, -2}, {kRSameWall, dRSAME, 0},  {kRSame, mRSAME, 0},
      {kLDiffBack, mLDIFF, -2}, {kLDiffWall, dRDIFF, 0},  {kLDiff, mLDIFF, 0},
      {kRDiffBack, mRDIFF, -2}, {kRDiffWall, dLDIFF, 0},  {kRDiff, mRDIFF, 0},
      {kLComb1, mLCOMB1, 0},    {kLComb2, mLCOMB2, 0},    {kLComb3, mLCOMB3, 0},
      {kLComb4, mLCOMB4, 0},    {kRComb1, mRCOMB1, 0},    {kRComb2, mRCOMB2, 0},
      {kRComb3, mRCOMB3, 0},    {kRComb4, mRCOMB4, 0},    {kLApf1Back, mLAPF1, d1},
      {kLApf1, mLAPF1, 0},      {kRApf1Back, mRAPF1, d1}, {kRApf1, mRAPF1, 0},
      {kLApf2Back, mLAPF2, d2}, {kLApf2, mLAPF2, 0},      {kRApf2Back, mRAPF2, d2},
      {kRApf2, mRAPF2, 0},
  };
  for (const auto& c : cells) p->off[c.k] = wrap(int64_t(reg(c.r)) * 8 + c.offset, p->size);
}

void spu_reverb_step(const SpuReverbPlan& plan, int32_t in_l, int32_t in_r, uint16_t ctrl) {
  // The IRQ flag stays set once raised, so a step that starts without a live check needs none.
  if ((ctrl & kCtrlIrqEnable) && !g_spu.irq_flag) reverb_step<true>(plan, in_l, in_r, ctrl);
  else reverb_step<false>(plan, in_l, in_r, ctrl);
}
